// The configuration files of the p2.3 folder on arbitrary bytes, read by the
// model's init from a folder: the first byte picks the file (p0, p1, p1_0, pd0 or
// pv0) that takes the rest of the input; the other files are valid. The folder has
// no network, so an init that gets past every file stops at opening model_0.bin.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "FuzzSupport.h"
#include "enroll/Model_P23.h"

namespace {

struct ConfigFile {
  const char* name;
  const char* valid;
};

// As kive_gen folder writes them.
constexpr ConfigFile kFiles[] = {
    {"p0", "100\n1\n-6.0 9.2 3.0\n0.6 1.62 0.2\n"},
    {"p1", "100\n1\n0 100 1\n0\n"},
    {"p1_0",
     "2\n1 30.0 3  5 10 20\n"
     "2  8.0 12.0  0.50 0.55 0.60\n2  8.0 12.0  0.52 0.57 0.62\n2  8.0 12.0  0.54 0.59 0.64\n"
     "2  8.0 12.0  0.60 0.65 0.70\n2  8.0 12.0  0.45 0.50 0.55\n2  8.0 12.0  0.50 0.55 0.60\n"
     "2  8.0 12.0  0.55 0.60 0.65\n2  8.0 12.0  0.57 0.62 0.67\n2  8.0 12.0  0.59 0.64 0.69\n"
     "2  8.0 12.0  0.65 0.70 0.75\n2  8.0 12.0  0.50 0.55 0.60\n2  8.0 12.0  0.55 0.60 0.65\n"},
    {"pd0", "1\n5\n-100000 100000 -100000 100000\n"},
    {"pv0", "2\n10.0\n0 129\n0.95 0.95\n0 0 10\n25 40 500\n"},
};
constexpr size_t kNumFiles = sizeof(kFiles) / sizeof(kFiles[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  if (size < 1) return 0;
  const size_t chosen = data[0] % kNumFiles;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t i = 0; i < kNumFiles; ++i) {
    kiv::fuzz::WriteScratch(kFiles[i].name, i == chosen ? rest : std::string_view(kFiles[i].valid));
  }

  // Zeroed as the host's model record is before its first init.
  static const auto model = std::make_unique<Model_P23>();
  std::memset(static_cast<void*>(model.get()), 0, sizeof(Model_P23));
  const kiv::fuzz::TrackerScope tracker;
  bool loaded = false;
  try {
    loaded = Model_P23_InitAndLoadSi(model.get(), -1, kiv::fuzz::ScratchDir().c_str(), nullptr) == 1;
  } catch (const std::logic_error&) {
  }
  // Without model_0.bin no init can succeed.
  kiv::fuzz::Require(!loaded);
  Model_P23_Release(model.get());
  return 0;
}
