// The diagnosis replay script of the Enroller's offline update on arbitrary bytes:
// the input is the script file, replayed over a fixed short recording of floor
// noise. The Enroller is initialised once per process on a small folder in the
// scratch folder. An input that leaves utterances collected (or a trained model)
// gets the Enroller released, checked for leaks and initialised again, so that
// every input starts from the same state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "enroll/P23_enroll.h"
#include "enroll/PcmScramble.h"
#include "gen/NetworkWriter.h"
#include "gen/Synth.h"
#include "kive_trainer.h"

namespace {

using kiv::fuzz::Require;

constexpr int kBlock = 160;
constexpr int kRecordingBlocks = 50;
constexpr int kTailFrames = 3;
constexpr int kCollectedArg = 90001;

std::string_view Bytes(const std::vector<int16_t>& pcm) {
  return {reinterpret_cast<const char*>(pcm.data()), pcm.size() * sizeof(int16_t)};
}

std::vector<int16_t> Noise(size_t n, double rms, uint64_t seed) {
  kive_gen::Rng rng(seed);
  return kive_gen::ToPcm(kive_gen::White(n, rng), rms);
}

// Noise and background recordings are stored scrambled.
void WriteScrambled(const std::string& name, std::vector<int16_t> pcm) {
  for (int16_t& s : pcm) s = ScramblePcmSample(s);
  kiv::fuzz::WriteScratch(name, Bytes(pcm));
}

// The smallest folder the Enroller takes: one tiny network, one noise, three
// background recordings; and the debug folder.
void WriteInputFolder() {
  const std::string& dir = kiv::fuzz::ScratchDir();
  std::filesystem::create_directories(dir + "in/p2.3");
  std::filesystem::create_directories(dir + "in/supplement");
  std::filesystem::create_directories(dir + "debug");
  // No noise or speed grid: a script that completes an enrollment trains in about
  // a second instead of the time limit's ten.
  kiv::fuzz::WriteScratch("in/p2.3/p0", "100 1 1.0 0.0 1.0 1.0 0.0 0.1\n");
  kiv::fuzz::WriteScratch("in/p2.3/p1", "100 1 0 100 1 0\n");
  kiv::fuzz::WriteScratch(
      "in/p2.3/p1_0", "2\n1 10.0 1 5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n");
  Require(kive_gen::WriteNetworkFile(dir + "in/p2.3/model_0.bin", "tiny", 3));
  kiv::fuzz::WriteScratch("in/p2.3/nl", "1\nnoise_0.raw\n");
  WriteScrambled("in/supplement/noise_0.raw", Noise(96000, 800.0, 1000));
  kiv::fuzz::WriteScratch("in/p2.3/bkd", "3\nbkd_0.raw\nbkd_1.raw\nbkd_2.raw\n");
  for (int i = 0; i < 3; ++i) {
    kive_gen::Rng rng(2000 + static_cast<uint64_t>(i));
    const size_t n = 16000 + 8000 * static_cast<size_t>(i);
    WriteScrambled("in/supplement/bkd_" + std::to_string(i) + ".raw",
                   kive_gen::ToPcm(kive_gen::SpeechLike(n, 120.0 + 30.0 * i, rng), 2500.0));
  }
  // The recording the scripts are replayed over: quiet enough that the live
  // detector never ends a segment itself.
  kiv::fuzz::WriteScratch("user.raw", Bytes(Noise(kRecordingBlocks * kBlock, 30.0, 500)));
}

const P23_enroll_init_parameters& Parameters() {
  static const std::string input = kiv::fuzz::ScratchDir() + "in/";
  static const std::string debug = kiv::fuzz::ScratchDir() + "debug/";
  static const P23_enroll_init_parameters parameters = {
      kive_mode_pdk_fullRecognizer, 1, 400, 160, input.c_str(), debug.c_str()};
  return parameters;
}

// The tracker runs as long as the Enroller holds its blocks, as it does for one
// init of the interface.
void InitEnroller() {
  memcheck_init_impl(__FILE__, __LINE__, __func__);
  Require(P23_enroll_init(&Parameters()) == 1);
}

// Whatever an input took, the release gives back.
void ReleaseEnroller() {
  Require(P23_enroll_release() == 1);
  Require(memcheck_release_impl(__FILE__, __LINE__, __func__) == 1);
}

int Collected() {
  int n = -1;
  Require(P23_enroll_getIntValueArg(kCollectedArg, &n) == 1);
  return n;
}

bool SameFile(int fd, const struct stat& file) {
  struct stat now;
  return fstat(fd, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  static const bool ready = [] {
    WriteInputFolder();
    InitEnroller();
    return true;
  }();
  (void)ready;
  const std::string script = kiv::fuzz::WriteScratch(
      "script.cfg", std::string_view(reinterpret_cast<const char*>(data), size));
  static const std::string recording = kiv::fuzz::ScratchDir() + "user.raw";
  static const std::string output = kiv::fuzz::ScratchDir() + "model.out";

  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Require(fd >= 0);
  struct stat opened;
  Require(fstat(fd, &opened) == 0);
  int confidence = -1;
  int written = 0;
  try {
    written = P23_enroll_backgroundUpdate(&Parameters(), recording.c_str(), &confidence, fd, true,
                                          kTailFrames, script.c_str());
  } catch (const std::logic_error&) {
  }
  // The enrollment takes the descriptor once it writes; otherwise it is still ours.
  if (SameFile(fd, opened)) ::close(fd);
  if (written == 1) {
    Require(confidence == 100);
    struct stat model;
    Require(stat(output.c_str(), &model) == 0 && model.st_size > 0);
  }
  if (Collected() != 0) {
    ReleaseEnroller();
    InitEnroller();
  }
  return 0;
}
