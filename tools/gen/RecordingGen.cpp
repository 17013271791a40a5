// kive_gen recordings: a user's recording for tests and the demo. Floor noise,
// then loud speech-like bursts of 0.5 to 1.5 s, each followed by at least 0.6 s of
// floor noise, as raw 16-bit little-endian samples at 16 kHz (not scrambled: the
// host feeds them as they are).
#include <cstdio>
#include <string>
#include <vector>

#include "gen/Args.h"
#include "gen/Commands.h"
#include "gen/Synth.h"

namespace kive_gen {
namespace {

struct Options {
  std::string out;
  long bursts = 5;
  long seed = 1;
  double lead = 1.0;        // seconds of floor noise first
  double floor_rms = 30.0;  // the floor's level
  double burst_rms = 4000.0;
};

int Usage() {
  std::fprintf(stderr,
               "usage: kive_gen recordings --out FILE [options]\n"
               "  --bursts N      bursts, 1..100 (5)\n"
               "  --seed S        (1)\n"
               "  --lead SEC      floor noise before the first burst, 0.3..10 (1.0)\n"
               "  --floor-rms A   floor noise level, 1..1000 (30)\n"
               "  --burst-rms A   burst level, 100..12000 (4000)\n"
               "prints one line per burst: its first and end sample\n");
  return 2;
}

bool Parse(int argc, char** argv, Options* o) {
  ArgWalker a(argc, argv);
  while (a.Next()) {
    if (!(a.Text("--out", &o->out) || a.Int("--bursts", 1, 100, &o->bursts) ||
          a.Int("--seed", 0, 2147483647L, &o->seed) || a.Real("--lead", 0.3, 10.0, &o->lead) ||
          a.Real("--floor-rms", 1.0, 1000.0, &o->floor_rms) ||
          a.Real("--burst-rms", 100.0, 12000.0, &o->burst_rms))) {
      return false;
    }
  }
  return a.ok() && !o->out.empty();
}

}  // namespace

int RunRecordings(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) return Usage();
  Rng rng(static_cast<uint64_t>(o.seed) * 2654435761u + 5u);

  struct Burst {
    size_t start, end;
  };
  std::vector<Burst> bursts;
  size_t t = static_cast<size_t>(o.lead * kRate);
  for (long b = 0; b < o.bursts; ++b) {
    const size_t len = static_cast<size_t>(rng.Between(0.5, 1.5) * kRate);
    bursts.push_back({t, t + len});
    t += len + static_cast<size_t>(rng.Between(0.6, 1.0) * kRate);
  }

  Signal x = White(t, rng);
  for (double& v : x) v *= o.floor_rms;
  for (const Burst& b : bursts) {
    const std::vector<int16_t> burst =
        ToPcm(SpeechLike(b.end - b.start, rng.Between(95.0, 230.0), rng), o.burst_rms);
    for (size_t i = 0; i < burst.size(); ++i) x[b.start + i] += burst[i];
  }
  std::vector<int16_t> pcm(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::clamp(std::lround(x[i]), -32768L, 32767L));
  }
  if (!WriteRaw(o.out, pcm)) {
    std::fprintf(stderr, "kive_gen: cannot write %s\n", o.out.c_str());
    return 1;
  }
  for (const Burst& b : bursts) std::printf("%zu %zu\n", b.start, b.end);
  return 0;
}

}  // namespace kive_gen
