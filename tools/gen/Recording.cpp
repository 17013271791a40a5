/*
 * Turns a plan into 16-bit samples: utterances laid over a white noise floor, with the sample
 * range of each one recorded beside them. MakeRecording takes the utterances from the speech
 * synthesiser when the plan asks for it and the tools are installed, and otherwise from synthetic
 * bursts. One generator, seeded from the plan, feeds the utterances, then the gaps, then the
 * noise, so changing the order or number of draws changes the whole recording. Missing tools only
 * cause the fallback, while a failed synthesis makes the call return false.
 */
#include "gen/Recording.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gen/ScratchDir.h"
#include "gen/Synth.h"
#include "gen/Tts.h"

namespace kive_gen {
namespace {

// This and kSpokenLevel apply only when the plan's level is not above zero.
constexpr double kBurstLevel = 4000.0;
// espeak-ng's peaks run about 7 times its RMS; 3000 keeps them below full scale.
constexpr double kSpokenLevel = 3000.0;
// Words per minute across the utterances.
constexpr int kMinWpm = 125;
constexpr int kMaxWpm = 195;

// The audible part: from the first to the last sample above 2 % of the peak.
std::vector<int16_t> Trimmed(const std::vector<int16_t>& pcm) {
  int peak = 0;
  for (int16_t v : pcm) peak = std::max(peak, std::abs(static_cast<int>(v)));
  // A peak of 10000 gives a threshold of 200. The minimum of 1 makes silent input trim to nothing,
  // which SpokenUtterances reports as an error.
  const int threshold = std::max(1, peak / 50);
  size_t first = 0, last = pcm.size();
  while (first < last && std::abs(static_cast<int>(pcm[first])) <= threshold) ++first;
  while (last > first && std::abs(static_cast<int>(pcm[last - 1])) <= threshold) --last;
  return std::vector<int16_t>(pcm.begin() + static_cast<long>(first),
                              pcm.begin() + static_cast<long>(last));
}

Signal Scaled(const std::vector<int16_t>& pcm, double rms) {
  double power = 0.0;
  for (int16_t v : pcm) power += static_cast<double>(v) * v;
  const double have = pcm.empty() ? 0.0 : std::sqrt(power / static_cast<double>(pcm.size()));
  // Empty or silent input gets a scale of 0 instead of a division by zero.
  const double scale = have > 0.0 ? rms / have : 0.0;
  Signal x(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) x[i] = pcm[i] * scale;
  return x;
}


// Each utterance with its own voice (in turn from a seeded start) and speed.
bool SpokenUtterances(const RecordingPlan& plan, Rng& rng, std::vector<Signal>* out,
                      std::string* error) {
  ScratchDir work{"kive_gen"};
  if (work.path().empty()) {
    *error = std::string("cannot create a scratch folder under /tmp: ") + std::strerror(errno);
    return false;
  }
  const double level = plan.level > 0.0 ? plan.level : kSpokenLevel;
  // Later utterances step on from here and wrap around the table, so voices repeat only after
  // kVoiceCount utterances.
  const size_t first_voice = static_cast<size_t>(rng.Next() % kVoiceCount);
  for (long u = 0; u < plan.utterances; ++u) {
    const char* voice = kVoices[(first_voice + static_cast<size_t>(u)) % kVoiceCount];
    const int wpm = static_cast<int>(std::lround(rng.Between(kMinWpm, kMaxWpm)));
    std::vector<int16_t> pcm;
    std::string why;
    if (!Speak(plan.phrase, voice, wpm, work.path(), &pcm, &why)) {
      *error = why + " for voice " + voice;
      return false;
    }
    pcm = Trimmed(pcm);
    if (pcm.empty()) {
      *error = "the phrase gives no sound";
      return false;
    }
    out->push_back(Scaled(pcm, level));
  }
  return true;
}

// The synthesiser's fricatives are far louder than its vowels; scaled as a whole,
// the vowels fall near the floor and the detector ends a segment inside a burst.
// Evening out the 20 ms envelope keeps every syllable well above the floor.
Signal EvenedOut(const Signal& x) {
  constexpr size_t kWindow = 320;
  // Running sums of the squares: the energy of any window is one subtraction, whatever its length.
  std::vector<double> power(x.size() + 1, 0.0);
  for (size_t i = 0; i < x.size(); ++i) power[i + 1] = power[i] + x[i] * x[i];
  std::vector<double> env(x.size());
  double peak = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    // The window is clipped at both ends of the signal but always contains sample i, so hi - lo is
    // at least 1.
    const size_t lo = i >= kWindow / 2 ? i - kWindow / 2 : 0;
    const size_t hi = std::min(x.size(), i + kWindow / 2);
    env[i] = std::sqrt((power[hi] - power[lo]) / static_cast<double>(hi - lo));
    peak = std::max(peak, env[i]);
  }
  Signal y(x.size());
  // The 5 % limit caps the gain. With a peak of 1000, a stretch at 10 is divided by 50 and stays
  // quiet instead of being raised to full level.
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] / std::max(env[i], 0.05 * peak);
  return y;
}

std::vector<Signal> Bursts(const RecordingPlan& plan, Rng& rng) {
  std::vector<Signal> out;
  const double level = plan.level > 0.0 ? plan.level : kBurstLevel;
  for (long b = 0; b < plan.utterances; ++b) {
    const size_t len = static_cast<size_t>(rng.Between(0.6, 1.5) * kRate);
    const Signal burst = EvenedOut(SpeechLike(len, rng.Between(95.0, 230.0), rng));
    const std::vector<int16_t> pcm = ToPcm(burst, level);
    out.emplace_back(pcm.begin(), pcm.end());
  }
  return out;
}

}  // namespace

bool MakeRecording(const RecordingPlan& plan, Recording* out, std::string* error) {
  Rng rng(static_cast<uint64_t>(plan.seed) * 2654435761u + 5u);
  std::vector<Signal> utterances;
  out->spoken = false;
  if (plan.spoken) {
    if (!TtsAvailable()) {
      std::fprintf(stderr,
                   "kive_gen: espeak-ng or sox is not installed; writing synthetic bursts "
                   "instead of spoken utterances\n");
    } else if (!SpokenUtterances(plan, rng, &utterances, error)) {
      return false;
    } else {
      out->spoken = true;
    }
  }
  if (!out->spoken) utterances = Bursts(plan, rng);

  out->utterances.clear();
  size_t t = static_cast<size_t>(plan.lead * kRate);
  for (const Signal& u : utterances) {
    out->utterances.push_back({t, t + u.size()});
    // A gap follows the last utterance too, so the recording ends in bare floor and t is its full
    // length.
    t += u.size() + static_cast<size_t>(rng.Between(plan.gap, plan.gap + 0.4) * kRate);
  }

  Signal x = White(t, rng);
  for (double& v : x) v *= plan.floor_rms;
  for (size_t k = 0; k < utterances.size(); ++k) {
    const Signal& u = utterances[k];
    // Added to the noise, not written over it, so the floor continues beneath the speech.
    for (size_t i = 0; i < u.size(); ++i) x[out->utterances[k].start + i] += u[i];
  }
  out->pcm.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // Clamping comes before the narrowing cast: a sum of 40000 becomes 32767 and does not wrap to
    // a negative sample.
    out->pcm[i] = static_cast<int16_t>(std::clamp(std::lround(x[i]), -32768L, 32767L));
  }
  return true;
}

}  // namespace kive_gen
