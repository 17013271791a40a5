// kive_gen recordings: a user's recording for tests and the demo at 16 kHz, as a
// WAV file or as raw 16-bit little-endian samples (not scrambled: the host feeds
// them as they are). Spoken utterances of a phrase when asked and espeak-ng and
// sox are installed, speech-like bursts otherwise.
#include <cstdio>
#include <string>

#include "gen/Args.h"
#include "gen/Commands.h"
#include "gen/Files.h"
#include "gen/Recording.h"
#include "gen/Synth.h"

namespace kive_gen {
namespace {

// The plan's defaults stand for any option not given, so --out alone is enough.
struct Options {
  std::string out;
  RecordingPlan plan;
};

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: kive_gen recordings --out FILE [options]\n"
               "  FILE ending in .wav: 16 kHz mono 16-bit WAV; any other name (.raw, .pcm):\n"
               "  headerless 16-bit little-endian samples\n"
               "  --spoken          utterances of a phrase spoken by espeak-ng (several voices\n"
               "                    and speeds); bursts when espeak-ng or sox is missing\n"
               "  --phrase TEXT     the spoken phrase (\"hello lantern\")\n"
               "  --utterances N    utterances or bursts, 1..100 (5); --bursts N is an alias\n"
               "  --seed S          (1)\n"
               "  --lead SEC        floor noise before the first, 0.3..10 (1.0)\n"
               "  --gap SEC         least floor noise after each, 0.6..3 (1.0; up to 0.4 more)\n"
               "  --floor-level A   floor noise level (RMS), 1..1000 (30); --floor-rms A is an\n"
               "                    alias\n"
               "  --level A         utterance level (RMS), 100..12000 (bursts 4000, spoken 3000)\n"
               "prints one line per utterance: its first and end sample\n");
}

void Parse(ArgWalker& a, Options* o) {
  RecordingPlan& s = o->plan;
  while (a.Next()) {
    if (!(a.Text("--out", &o->out) || a.Flag("--spoken", true, &s.spoken) ||
          a.Text("--phrase", &s.phrase) ||
          a.Int({"--utterances", "--bursts"}, 1, 100, &s.utterances) ||
          a.Int("--seed", 0, 2147483647L, &s.seed) || a.Real("--lead", 0.3, 10.0, &s.lead) ||
          a.Real("--gap", kMinGap, 3.0, &s.gap) ||
          a.Real({"--floor-level", "--floor-rms"}, 1.0, 1000.0, &s.floor_rms) ||
          a.Real("--level", 100.0, 12000.0, &s.level))) {
      a.Unknown();
    }
  }
  a.Require("--out", !o->out.empty());
  if (s.phrase.empty()) a.Fail("--phrase: empty");
}

}  // namespace

int RunRecordings(int argc, char** argv) {
  Options o;
  ArgWalker a("kive_gen", argc, argv);
  Parse(a, &o);
  if (!a.Proceed()) return a.Stop(PrintUsage);
  Recording rec;
  std::string error;
  if (!MakeRecording(o.plan, &rec, &error)) {
    std::fprintf(stderr, "kive_gen: %s\n", error.c_str());
    return 1;
  }
  if (!WriteBytes(o.out, IsWavName(o.out) ? WavBytes(rec.pcm) : PcmBytes(rec.pcm), &error)) {
    std::fprintf(stderr, "kive_gen: %s\n", error.c_str());
    return 1;
  }
  for (const UtteranceRange& u : rec.utterances) std::printf("%zu %zu\n", u.start, u.end);
  return 0;
}

}  // namespace kive_gen
