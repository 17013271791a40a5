// The Kaldi text statistics reader on arbitrary bytes, from a file as it reads
// them, into statistics of the front end's 40 values per frame. Accepted
// statistics must write back to a file that reads to the same counts.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "features/CMVN.h"

namespace {

using kiv::fuzz::Require;

constexpr int kDim = 40;

struct Stats {
  Stats() { init_CMVN_stats_no_history(&s, kDim); }
  ~Stats() { release_CMVN_stats(&s); }
  CMVN_stats_struct s;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  const std::string path =
      kiv::fuzz::WriteScratch("cmvn", std::string_view(reinterpret_cast<const char*>(data), size));
  const kiv::fuzz::TrackerScope tracker;
  Stats stats;
  try {
    loadKaldiCMVN(&stats.s, path.c_str());
  } catch (const std::logic_error&) {
    return 0;
  }
  const std::string again_path = kiv::fuzz::ScratchDir() + "cmvn_again";
  writeKaldiCMVN(&stats.s, again_path.c_str(), "cmvn");
  Stats again;
  loadKaldiCMVN(&again.s, again_path.c_str());
  Require(again.s.frame_count == stats.s.frame_count);
  return 0;
}
