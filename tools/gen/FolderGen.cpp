// kive_gen folder: a complete p2.3/ and supplement/ input folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "enroll/PcmScramble.h"
#include "gen/Args.h"
#include "gen/Commands.h"
#include "gen/NetworkWriter.h"
#include "gen/Synth.h"

extern char** environ;

namespace kive_gen {
namespace {

constexpr int kMaxSubModels = 10;
constexpr int kMaxListed = 100;
// Augmented slots of the store and the group of the default grids (6 SNRs, 6 speeds).
constexpr int kMaxAugmented = 1111;
constexpr size_t kNoiseSamples = 96000;  // the shortest that never fails a draw
constexpr size_t kMinBkd = 16000;        // 1 s
constexpr size_t kMaxBkd = 48000;        // 3 s

const char* const kNoiseKinds[] = {"white", "pink", "brown", "babble"};

struct Options {
  std::string out;
  long sub_models = 1;
  long noises = 4;
  long bkd = 10;
  std::string network_kind = "default";
  long utterances = 0;  // 0: no pd0, five utterances by default
  bool vad_config = false;
  long seed = 1;
  bool tts = true;
};

int Usage() {
  std::fprintf(
      stderr,
      "usage: kive_gen folder --out DIR [options]\n"
      "  writes DIR/p2.3/ (p0, p1, p1_<i>, model_<i>.bin, nl, bkd, optional pd0, pv0)\n"
      "  and DIR/supplement/ (the listed recordings, scrambled)\n"
      "  --sub-models N     sub-models, 1..10 (1)\n"
      "  --noises N         noise recordings, 0..100 (4): white, pink, brown, babble, ...\n"
      "  --bkd N            background recordings, 0..100 (10)\n"
      "  --network-kind K   passed to the network writer (default)\n"
      "  --utterances N     write pd0 asking for N utterances, 1..10 (no pd0: 5)\n"
      "  --vad-config       write pv0 with the detector's defaults\n"
      "  --seed S           seed of every generated sound and network (1)\n"
      "  --no-tts           background from the synthesiser even where espeak-ng\n"
      "                     and sox are installed\n");
  return 2;
}

bool Parse(int argc, char** argv, Options* o) {
  ArgWalker a(argc, argv);
  while (a.Next()) {
    if (!(a.Text("--out", &o->out) || a.Int("--sub-models", 1, kMaxSubModels, &o->sub_models) ||
          a.Int("--noises", 0, kMaxListed, &o->noises) || a.Int("--bkd", 0, kMaxListed, &o->bkd) ||
          a.Text("--network-kind", &o->network_kind) ||
          a.Int("--utterances", 1, 10, &o->utterances) ||
          a.Flag("--vad-config", true, &o->vad_config) ||
          a.Int("--seed", 0, 2147483647L, &o->seed) || a.Flag("--no-tts", false, &o->tts))) {
      return false;
    }
  }
  return a.ok() && !o->out.empty();
}

// The first line of the configuration files is their version.
std::string P0(const Options& o) {
  std::ostringstream s;
  s << "100\n" << o.sub_models << "\n-6.0 9.2 3.0\n0.6 1.62 0.2\n";
  return s.str();
}

std::string P1(const Options& o) {
  std::ostringstream s;
  // version, sub-models, decode range (start, end, step), flag
  s << "100\n" << o.sub_models << "\n0 100 1\n0\n";
  return s.str();
}

// One threshold set: noise-level breakpoints and one threshold more than them.
void ThresholdSet(std::ostringstream& s, double base) {
  s << "2  8.0 12.0  " << base << " " << base + 0.05 << " " << base + 0.1 << "\n";
}

std::string P1Sub(int i) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(2);
  // version; IAR: enabled, time-out in seconds, history sizes
  s << "2\n1 30.0 3  5 10 20\n";
  for (int mode = 0; mode < 2; ++mode) {
    const double base = 0.5 + 0.05 * mode + 0.01 * i;
    for (int h = 0; h < 3; ++h) ThresholdSet(s, base + 0.02 * h);
    ThresholdSet(s, base + 0.1);   // high median
    ThresholdSet(s, base - 0.05);  // low median
    ThresholdSet(s, base);         // fallback
  }
  return s.str();
}

std::string Pd0(const Options& o) {
  std::ostringstream s;
  s << "1\n" << o.utterances << "\n-100000 100000 -100000 100000\n";
  return s.str();
}

std::string Pv0() { return "2\n10.0\n0 129\n0.95 0.95\n0 0 10\n25 40 500\n"; }

std::string List(const std::vector<std::string>& names) {
  std::ostringstream s;
  s << names.size() << "\n";
  for (const std::string& n : names) s << n << "\n";
  return s.str();
}

std::vector<int16_t> Scrambled(const std::vector<int16_t>& pcm) {
  std::vector<int16_t> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) out[i] = ScramblePcmSample(pcm[i]);
  return out;
}

std::vector<int16_t> Noise(int i, uint64_t seed) {
  Rng rng(seed * 1000003u + 17u * static_cast<uint64_t>(i));
  const size_t n = kNoiseSamples + static_cast<size_t>(rng.Between(0.0, 2.0) * kRate);
  const char* kind = kNoiseKinds[i % 4];
  Signal x;
  if (std::strcmp(kind, "white") == 0) {
    x = White(n, rng);
  } else if (std::strcmp(kind, "pink") == 0) {
    x = Pink(n, rng);
  } else if (std::strcmp(kind, "brown") == 0) {
    x = Brown(n, rng);
  } else {
    x = Babble(n, rng);
  }
  return ToPcm(x, rng.Between(800.0, 2500.0));
}

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a program with its arguments, no shell in between; true when it exits 0.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const uint16_t u = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    pcm[i] = static_cast<int16_t>(u);
  }
  return pcm;
}

const char* const kPhrases[] = {
    "good morning, how are you",
    "please turn on the light",
    "what is the weather today",
    "call my sister tonight",
    "set a timer for ten minutes",
    "play some music",
    "remind me to buy milk",
    "open the front door",
    "how far is the station",
    "read me the latest news",
    "stop the alarm",
    "next song please",
};
const char* const kVoices[] = {"en",       "en+f3", "en+m3", "en-us+f2",
                               "en-us+m5", "en+f4", "en+m7", "en-gb-x-rp+f1"};

// Spoken phrases, resampled to 16 kHz; repeatable through sox's fixed seed.
bool Spoken(int i, const std::string& work, std::vector<int16_t>* pcm) {
  const size_t phrases = sizeof(kPhrases) / sizeof(kPhrases[0]);
  const size_t voices = sizeof(kVoices) / sizeof(kVoices[0]);
  const std::string wav = work + "/phrase.wav";
  const std::string raw = work + "/phrase.raw";
  const std::string speed = std::to_string(140 + 15 * (i % 4));
  if (!Run({"espeak-ng", "-v", kVoices[static_cast<size_t>(i) % voices], "-s", speed, "-w", wav,
            kPhrases[static_cast<size_t>(i) % phrases]})) {
    return false;
  }
  if (!Run({"sox", "-R", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L",
            "-t", "raw", raw})) {
    return false;
  }
  *pcm = ReadRaw(raw);
  return !pcm->empty();
}

// Harmonic bursts of one talker.
std::vector<int16_t> Synthesised(int i, uint64_t seed) {
  Rng rng(seed * 7919u + 31u * static_cast<uint64_t>(i));
  const size_t n = static_cast<size_t>(rng.Between(1.0, 3.0) * kRate);
  return ToPcm(SpeechLike(n, rng.Between(95.0, 230.0), rng), rng.Between(1500.0, 4000.0));
}

// 1 to 3 s: a short phrase gets a quiet tail, a long one is cut.
void FitBackground(std::vector<int16_t>* pcm, int i, uint64_t seed) {
  if (pcm->size() > kMaxBkd) pcm->resize(kMaxBkd);
  Rng rng(seed * 104729u + static_cast<uint64_t>(i));
  while (pcm->size() < kMinBkd) {
    pcm->push_back(static_cast<int16_t>(std::lround(4.0 * rng.Gauss())));
  }
}

}  // namespace

int RunFolder(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) return Usage();
  const std::string root = o.out.back() == '/' ? o.out : o.out + "/";
  const std::string p23 = root + "p2.3/";
  const std::string supplement = root + "supplement/";
  std::error_code ec;
  std::filesystem::create_directories(p23, ec);
  std::filesystem::create_directories(supplement, ec);
  if (ec) {
    std::fprintf(stderr, "kive_gen: cannot create %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  const uint64_t seed = static_cast<uint64_t>(o.seed);
  const long utterances = o.utterances > 0 ? o.utterances : 5;
  if (utterances * (1 + 6 + 6 * o.noises) > kMaxAugmented) {
    std::fprintf(stderr,
                 "kive_gen: warning: %ld utterances with %ld noises need more than %d augmented "
                 "slots; the enrollment will refuse this folder\n",
                 utterances, o.noises, kMaxAugmented);
  }

  bool ok = WriteText(p23 + "p0", P0(o)) && WriteText(p23 + "p1", P1(o));
  for (int i = 0; i < o.sub_models && ok; ++i) {
    ok = WriteText(p23 + "p1_" + std::to_string(i), P1Sub(i));
  }
  if (ok && o.utterances > 0) ok = WriteText(p23 + "pd0", Pd0(o));
  if (ok && o.vad_config) ok = WriteText(p23 + "pv0", Pv0());

  std::vector<std::string> noise_names;
  for (int i = 0; i < o.noises && ok; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "noise_%02d_%s.raw", i, kNoiseKinds[i % 4]);
    noise_names.push_back(name);
    ok = WriteRaw(supplement + name, Scrambled(Noise(i, seed)));
  }

  const bool tts = o.tts && OnPath("espeak-ng") && OnPath("sox");
  std::string work;
  if (tts) {
    char pattern[] = "/tmp/kive_gen_XXXXXX";
    if (mkdtemp(pattern) != nullptr) work = pattern;
  }
  std::vector<std::string> bkd_names;
  int spoken = 0;
  for (int i = 0; i < o.bkd && ok; ++i) {
    std::vector<int16_t> pcm;
    if (!work.empty() && Spoken(i, work, &pcm)) {
      ++spoken;
    } else {
      pcm = Synthesised(i, seed);
    }
    FitBackground(&pcm, i, seed);
    char name[64];
    std::snprintf(name, sizeof(name), "bkd_%02d.raw", i);
    bkd_names.push_back(name);
    ok = WriteRaw(supplement + name, Scrambled(pcm));
  }
  if (!work.empty()) std::filesystem::remove_all(work, ec);

  if (ok) ok = WriteText(p23 + "nl", List(noise_names)) && WriteText(p23 + "bkd", List(bkd_names));
  if (!ok) {
    std::fprintf(stderr, "kive_gen: cannot write into %s\n", root.c_str());
    return 1;
  }

  int missing = 0;
  for (int i = 0; i < o.sub_models; ++i) {
    const std::string path = p23 + "model_" + std::to_string(i) + ".bin";
    if (!WriteNetworkFile(path, o.network_kind,
                          static_cast<unsigned>(seed) + static_cast<unsigned>(i))) {
      ++missing;
    }
  }
  std::printf("%s: %ld sub-models, %ld noises, %ld background recordings (%d spoken)\n",
              root.c_str(), o.sub_models, o.noises, o.bkd, spoken);
  if (missing > 0) {
    std::fprintf(stderr,
                 "kive_gen: warning: %d of %ld network files not written; the folder is complete "
                 "otherwise\n",
                 missing, o.sub_models);
  }
  return 0;
}

}  // namespace kive_gen
