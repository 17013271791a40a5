// The recording lists nl and bkd on arbitrary bytes with the recordings they name,
// read as the training data's init reads them: the first byte picks the list (even:
// nl, odd: bkd), the list text runs to the first NUL byte, and the bytes after it,
// cut at each further NUL byte, are the recordings r0 to r3 of the supplement
// folder. Background recordings are then padded into utterance buffers as the
// init does.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "enroll/TrainData.h"

namespace {

using kiv::fuzz::Require;

constexpr size_t kRecordings = 4;

struct Lists {
  PcmBuffer pcm[kMaxRecordings];
  char paths[kMaxRecordings][kPathCapacity];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  if (size < 1) return 0;
  const bool bkd = (data[0] & 1) != 0;
  const auto parts = kiv::fuzz::SplitInput(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0', 1 + kRecordings);
  const std::string list_path = kiv::fuzz::WriteScratch(bkd ? "bkd" : "nl", parts[0]);
  for (size_t i = 0; i < kRecordings; ++i) {
    const std::string name = "r" + std::to_string(i);
    if (i + 1 < parts.size()) {
      kiv::fuzz::WriteScratch(name, parts[i + 1]);
    } else {
      kiv::fuzz::RemoveScratch(name);
    }
  }

  // Cleared as the init clears the whole store.
  static const auto lists = std::make_unique<Lists>();
  *lists = Lists{};
  const kiv::fuzz::TrackerScope tracker;
  uint32_t count = 0;
  bool read = false;
  try {
    LoadPcmBufferArray(lists->pcm, lists->paths, &count, kMaxRecordings,
                       kiv::fuzz::ScratchDir().c_str(), list_path.c_str());
    read = true;
  } catch (const std::logic_error&) {
  }
  if (read) {
    Require(count <= static_cast<uint32_t>(kMaxRecordings));
    for (uint32_t i = 0; i < count; ++i) {
      const PcmBuffer& p = lists->pcm[i];
      Require(p.pushed_sample_num <= p.size && p.pushed_sample_num <= kMaxRecordingSamples);
    }
  }
  if (read && bkd) {
    PcmBuffer pad{};
    InitPcmBuffer(&pad, kUttSamples);
    for (uint32_t i = 0; i < count; ++i) {
      const PcmBuffer* in = &lists->pcm[i];
      try {
        PadFromLinearPcmBuffer(&pad, in, 0, in->pushed_sample_num, kPadLead, kPadTrail);
      } catch (const std::logic_error&) {
      }
    }
    ReleasePcmBuffer(&pad);
  }
  for (PcmBuffer& p : lists->pcm) ReleasePcmBuffer(&p);
  return 0;
}
