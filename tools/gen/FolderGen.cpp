// kive_gen folder: a complete p2.3/, p2.5/ and supplement/ input folder.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "enroll/PcmScramble.h"
#include "gen/Args.h"
#include "gen/Commands.h"
#include "gen/NetworkWriter.h"
#include "gen/Synth.h"
#include "gen/Tts.h"
#include "gen/VerifierGen.h"

namespace kive_gen {
namespace {

// Builds an enrollment input folder from command-line options and a seed. RunFolder has Parse fill
// Options and stops there if the walk failed or asked for help; then it writes the verifier
// folder, the configuration texts, the recordings, the lists that name them and finally the
// network files. The text builders only return strings and the sound builders only return samples,
// so file output stays in RunFolder. Up to the lists a failed write ends the run with 1, while a
// network file that can't be written is only counted and warned about.
constexpr int kMaxSubModels = 10;
// Recordings are numbered from 0, so this limit also keeps every index within the two digits of
// the file names. PrintUsage repeats the limits as text and has to change with them.
constexpr int kMaxListed = 100;
// Augmented slots of the store and the group of the default grids (6 SNRs, 6 speeds).
constexpr int kMaxAugmented = 1111;
constexpr size_t kNoiseSamples = 96000;  // 6 s; no draw fails from 95997 on
constexpr size_t kMinBkd = 16000;        // 1 s
constexpr size_t kMaxBkd = 48000;        // 3 s

// The position is the kind: both Noise and the file name in RunFolder pick an entry with i % 4, so
// recording 6 is brown in content and in name. A further entry needs both divisors changed.
const char* const kNoiseKinds[] = {"white", "pink", "brown", "babble"};

// Counts and the seed are long because ArgWalker::Int stores through a long pointer.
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
  VerifierOptions verifier;
};

void PrintUsage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: kive_gen folder --out DIR [options]\n"
      "  writes DIR/p2.3/ (p0, p1, p1_<i>, model_<i>.bin, nl, bkd, optional pd0, pv0)\n"
      "  DIR/p2.5/ (the keyword verifier: format.txt, KerasModel, optional pn1)\n"
      "  and DIR/supplement/ (the listed recordings, scrambled)\n"
      "  --sub-models N     sub-models, 1..10 (1)\n"
      "  --noises N         noise recordings, 0..100 (4): white, pink, brown, babble, ...\n"
      "  --bkd N            background recordings, 0..100 (10)\n"
      "  --network-kind K   the sub-models' network, a kind of kive_gen networks (small)\n"
      "  --utterances N     write pd0 asking for N utterances, 1..10 (no pd0: 5)\n"
      "  --vad-config       write pv0 with the detector's defaults\n"
      "  --seed S           seed of every generated sound and network (1)\n"
      "  --no-tts           background from the synthesiser even where espeak-ng\n"
      "                     and sox are installed\n"
      "  --verifier P       verifier preset (energy-gate): energy-gate detects a newest\n"
      "                     frame of mean log-mel above L; accept-all-default (no pn1),\n"
      "                     accept-all and reject-all decide alike on every frame;\n"
      "                     conv gates the mean of a convolution over 20 frames at L\n"
      "  --energy-level L   L of energy-gate and conv (8.0)\n"
      "  --pn1-scrambled    write pn1 scrambled by 12 swap steps instead of plain\n");
}

// Fills the options and leaves any failure in the walker, so the caller has to ask Proceed()
// before using them.
void Parse(ArgWalker& a, Options* o) {
  while (a.Next()) {
    // The chain stops at the first matcher that takes the word. A matcher also returns true for a
    // bad value, so Unknown() runs only for words that nobody recognised.
    if (!(a.Text("--out", &o->out) || a.Int("--sub-models", 1, kMaxSubModels, &o->sub_models) ||
          a.Int("--noises", 0, kMaxListed, &o->noises) || a.Int("--bkd", 0, kMaxListed, &o->bkd) ||
          a.Text("--network-kind", &o->network_kind) ||
          a.Int("--utterances", 1, 10, &o->utterances) ||
          a.Flag("--vad-config", true, &o->vad_config) ||
          a.Int("--seed", 0, 2147483647L, &o->seed) || a.Flag("--no-tts", false, &o->tts) ||
          a.Text("--verifier", &o->verifier.preset) ||
          a.Real("--energy-level", -1000.0, 1000.0, &o->verifier.energy_level) ||
          a.Flag("--pn1-scrambled", true, &o->verifier.pn1_scrambled))) {
      a.Unknown();
    }
  }
  // These checks run even after a failed walk. That is harmless to the message, since Fail keeps
  // the first reason and ignores later ones, and ignores them all after --help.
  a.Require("--out", !o->out.empty());
  if (!KnownNetworkKind(o->network_kind)) {
    a.Fail("--network-kind: unknown kind '" + o->network_kind + "'");
  }
  // The preset is built once into a throwaway object just to learn whether its name is known,
  // before any directory is created.
  VerifierFiles probe;
  if (!VerifierPreset(o->verifier, &probe)) {
    a.Fail("--verifier: unknown preset '" + o->verifier.preset + "'");
  }
  // Copied after the walk, so --seed counts wherever it stands among the options.
  o->verifier.seed = static_cast<unsigned>(o->seed);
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
  // The leading 2 counts the breakpoints and three thresholds follow: a base of 0.50 gives 0.50,
  // 0.55 and 0.60. The number format is whatever the caller set on the stream.
  s << "2  8.0 12.0  " << base << " " << base + 0.05 << " " << base + 0.1 << "\n";
}

// Two modes of six sets each make twelve threshold lines. The base shifts with mode and sub-model:
// i = 2 in mode 1 gives 0.5 + 0.05 + 0.02 = 0.57, and its third history set starts at 0.61.
std::string P1Sub(int i) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  // All offsets are multiples of 0.01, so two decimals lose nothing.
  s.precision(2);
  // version; IAR: enabled, time-out in seconds, history sizes
  s << "2\n1 30.0 3  5 10 20\n";
  for (int mode = 0; mode < 2; ++mode) {
    const double base = 0.5 + 0.05 * mode + 0.01 * i;
    // One set for each of the three history sizes in the header line; the two counts have to
    // agree.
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

// An empty list still gives the line "0", so nl and bkd are written even when no recordings are
// asked for.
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
  // Each recording has its own generator, seeded from the run's seed and its index (seed 1, i = 2:
  // 1000003 + 34 = 1000037), so asking for more noises leaves the earlier ones unchanged. Length,
  // signal and the final ToPcm value are drawn in that order; reordering the draws changes the
  // output.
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

// Spoken phrases, resampled to 16 kHz; repeatable through sox's fixed seed.
bool Spoken(int i, const std::string& work, std::vector<int16_t>* pcm) {
  const size_t phrases = sizeof(kPhrases) / sizeof(kPhrases[0]);
  const size_t k = static_cast<size_t>(i);
  // Phrases repeat after twelve recordings, and as twelve is a multiple of four a phrase keeps its
  // rate: recordings 1 and 13 both use the second phrase and 155. Only the voice can differ.
  return Speak(kPhrases[k % phrases], kVoices[k % kVoiceCount], 140 + 15 * (i % 4), work, pcm);
}

// Harmonic bursts of one talker.
std::vector<int16_t> Synthesised(int i, uint64_t seed) {
  Rng rng(seed * 7919u + 31u * static_cast<uint64_t>(i));
  const size_t n = static_cast<size_t>(rng.Between(1.0, 3.0) * kRate);
  return ToPcm(SpeechLike(n, rng.Between(95.0, 230.0), rng), rng.Between(1500.0, 4000.0));
}

// 1 to 3 s: a short phrase gets a quiet tail, a long one is cut.
void FitBackground(std::vector<int16_t>* pcm, int i, uint64_t seed) {
  // Cutting comes first and padding second; at most one applies. 12000 samples gain 4000 of faint
  // noise, and an empty recording becomes 16000 samples of it.
  if (pcm->size() > kMaxBkd) pcm->resize(kMaxBkd);
  Rng rng(seed * 104729u + static_cast<uint64_t>(i));
  while (pcm->size() < kMinBkd) {
    pcm->push_back(static_cast<int16_t>(std::lround(4.0 * rng.Gauss())));
  }
}

}  // namespace

int RunFolder(int argc, char** argv) {
  Options o;
  ArgWalker a("kive_gen", argc, argv);
  Parse(a, &o);
  if (!a.Proceed()) return a.Stop(PrintUsage);
  // back() needs a non-empty string, which Require("--out") has ensured by now.
  const std::string root = o.out.back() == '/' ? o.out : o.out + "/";
  const std::string p23 = root + "p2.3/";
  const std::string p25 = root + "p2.5/";
  const std::string supplement = root + "supplement/";
  std::error_code ec;
  std::filesystem::create_directories(p23, ec);
  if (!ec) std::filesystem::create_directories(p25, ec);
  std::filesystem::create_directories(supplement, ec);
  if (ec) {
    std::fprintf(stderr, "kive_gen: cannot create %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  const uint64_t seed = static_cast<uint64_t>(o.seed);
  // Without --utterances no pd0 is written, so the default of five is used here only to estimate
  // the slots.
  const long utterances = o.utterances > 0 ? o.utterances : 5;
  // With five utterances, 35 noises need 5 * (1 + 6 + 210) = 1085 slots and fit, while 36 need
  // 1115. Exceeding the limit only warns; the folder is still written.
  if (utterances * (1 + 6 + 6 * o.noises) > kMaxAugmented) {
    std::fprintf(stderr,
                 "kive_gen: warning: %ld utterances with %ld noises need more than %d augmented "
                 "slots; the enrollment will refuse this folder\n",
                 utterances, o.noises, kMaxAugmented);
  }

  // The verifier's writer reports its own failure.
  if (!WriteVerifierFolder(p25, o.verifier)) return 1;
  // Shared by the writes below. Each later step up to the lists is guarded by ok, so nothing runs
  // after the first failure that could replace its reason.
  std::string error;
  bool ok = WriteText(p23 + "p0", P0(o), &error) && WriteText(p23 + "p1", P1(o), &error);
  for (int i = 0; i < o.sub_models && ok; ++i) {
    ok = WriteText(p23 + "p1_" + std::to_string(i), P1Sub(i), &error);
  }
  if (ok && o.utterances > 0) ok = WriteText(p23 + "pd0", Pd0(o), &error);
  if (ok && o.vad_config) ok = WriteText(p23 + "pv0", Pv0(), &error);

  std::vector<std::string> noise_names;
  for (int i = 0; i < o.noises && ok; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "noise_%02d_%s.raw", i, kNoiseKinds[i % 4]);
    noise_names.push_back(name);
    ok = WriteRaw(supplement + name, Scrambled(Noise(i, seed)), &error);
  }

  // With --no-tts the tools aren't even looked for.
  const bool tts = o.tts && TtsAvailable();
  std::string work;
  if (tts) {
    // mkdtemp replaces the X's in place, so this must be a writable array. If it fails, work stays
    // empty and every background recording is synthesised.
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
    // Fitting precedes scrambling, so the added noise is scrambled along with the rest.
    FitBackground(&pcm, i, seed);
    char name[64];
    std::snprintf(name, sizeof(name), "bkd_%02d.raw", i);
    bkd_names.push_back(name);
    ok = WriteRaw(supplement + name, Scrambled(pcm), &error);
  }
  // Runs whether or not the writes succeeded, so the scratch directory doesn't outlive a failed
  // run. With ec passed, a failed removal doesn't throw and is ignored.
  if (!work.empty()) std::filesystem::remove_all(work, ec);

  // The lists come last, so this run writes them only after every recording they name.
  if (ok) {
    ok = WriteText(p23 + "nl", List(noise_names), &error) &&
         WriteText(p23 + "bkd", List(bkd_names), &error);
  }
  if (!ok) {
    std::fprintf(stderr, "kive_gen: %s\n", error.c_str());
    return 1;
  }

  int missing = 0;
  for (int i = 0; i < o.sub_models; ++i) {
    const std::string path = p23 + "model_" + std::to_string(i) + ".bin";
    // Sub-model i gets seed + i, so seed 1 with three sub-models uses 1, 2 and 3. Adding as
    // unsigned keeps the largest accepted seed from overflowing.
    if (!WriteNetworkFile(path, o.network_kind,
                          static_cast<unsigned>(seed) + static_cast<unsigned>(i))) {
      ++missing;
    }
  }
  std::printf("%s: %ld sub-models, %ld noises, %ld background recordings (%d spoken), verifier %s\n",
              root.c_str(), o.sub_models, o.noises, o.bkd, spoken, o.verifier.preset.c_str());
  if (missing > 0) {
    std::fprintf(stderr,
                 "kive_gen: warning: %d of %ld network files not written; the folder is complete "
                 "otherwise\n",
                 missing, o.sub_models);
  }
  return 0;
}

}  // namespace kive_gen
