// spk_model_mload on arbitrary bytes. A refused image must fail a check; an
// accepted one must point only into the image and must write back into a
// container that loads to the same segments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "FuzzSupport.h"
#include "kiv_speaker_model.h"

namespace {

using kiv::fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  const auto image = kiv::fuzz::ExactCopy(data, size);
  spk_model_t model;
  spk_model_init(&model);
  try {
    spk_model_mload(&model, image.get(), size);
  } catch (const std::logic_error&) {
    return 0;
  }

  volatile unsigned sink = 0;
  int present = 0;
  for (int slot = 0; slot < SPK_MODEL_MAX_SEGMENTS; ++slot) {
    const char* content = model.content_p_a[slot];
    if (content == nullptr) continue;
    ++present;
    const uint32_t n = model.info_a[slot].content_size;
    Require(n > 0 && n % SPK_MODEL_ALIGNMENT == 0);
    Require(content >= image.get() && static_cast<size_t>(content - image.get()) + n <= size);
    sink = sink + kiv::fuzz::Touch(content, n);
  }
  Require(present > 0);

  // Written back with a header, the container loads to the same segments.
  size_t written_size = 0;
  spk_model_getWriteSize(&model, &written_size, true);
  std::vector<char> written(written_size);
  spk_model_mwrite(&model, written.data(), written.size(), true);
  spk_model_t again;
  spk_model_init(&again);
  spk_model_mload(&again, written.data(), written.size());
  Require(again.has_header);
  for (int slot = 0; slot < SPK_MODEL_MAX_SEGMENTS; ++slot) {
    Require((model.content_p_a[slot] == nullptr) == (again.content_p_a[slot] == nullptr));
    if (model.content_p_a[slot] == nullptr) continue;
    Require(std::memcmp(&model.info_a[slot], &again.info_a[slot], sizeof(spk_model_info_t)) == 0);
    Require(std::memcmp(model.content_p_a[slot], again.content_p_a[slot],
                        model.info_a[slot].content_size) == 0);
  }
  spk_model_release(&again);
  spk_model_release(&model);
  return 0;
}
