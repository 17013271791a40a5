// Test audio of the generators: a seeded generator of our own (not rand(), so the
// files are the same on every platform), coloured noises, babble and speech-like
// sound, all at 16 kHz.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gen/Files.h"

namespace kive_gen {

inline constexpr double kRate = 16000.0;
inline constexpr double kTwoPi = 6.283185307179586;

// splitmix64.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Between(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  // Standard normal (Box-Muller).
  double Gauss() {
    const double u = 1.0 - Uniform();
    const double v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(kTwoPi * v);
  }

 private:
  uint64_t state_;
};

using Signal = std::vector<double>;

inline Signal White(size_t n, Rng& rng) {
  Signal x(n);
  for (double& v : x) v = rng.Gauss();
  return x;
}

// 1/f: Kellet's three-pole approximation of pink noise.
inline Signal Pink(size_t n, Rng& rng) {
  Signal x(n);
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  for (double& v : x) {
    const double w = rng.Gauss();
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    v = b0 + b1 + b2 + w * 0.1848;
  }
  return x;
}

// 1/f^2: leaky integration of white noise, with the DC taken out.
inline Signal Brown(size_t n, Rng& rng) {
  Signal x(n);
  double y = 0.0;
  for (double& v : x) {
    y = 0.995 * y + rng.Gauss();
    v = y;
  }
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(n);
  for (double& v : x) v -= mean;
  return x;
}

// A two-pole resonator at f Hz with bandwidth bw Hz.
class Resonator {
 public:
  void Set(double f, double bw) {
    const double r = std::exp(-M_PI * bw / kRate);
    a1_ = 2.0 * r * std::cos(kTwoPi * f / kRate);
    a2_ = -r * r;
    gain_ = 1.0 - r;
  }
  double Step(double x) {
    const double y = gain_ * x + a1_ * y1_ + a2_ * y2_;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double a1_ = 0.0, a2_ = 0.0, gain_ = 1.0, y1_ = 0.0, y2_ = 0.0;
};

struct Vowel {
  double f1, f2, f3;
};
inline constexpr Vowel kVowels[] = {
    {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}};

// Speech-like sound: syllables of a glottal pulse train through three formants,
// gliding from one vowel to the next, with breathy onsets and short pauses.
// f0 is the speaker's mean pitch in Hz.
inline Signal SpeechLike(size_t n, double f0, Rng& rng) {
  Signal x(n, 0.0);
  size_t t = static_cast<size_t>(rng.Between(0.0, 0.05) * kRate);
  double phase = 0.0;
  while (t < n) {
    const size_t len = static_cast<size_t>(rng.Between(0.12, 0.30) * kRate);
    const Vowel& from = kVowels[rng.Next() % 5];
    const Vowel& to = kVowels[rng.Next() % 5];
    const double pitch = f0 * rng.Between(0.85, 1.15);
    const double fricative = rng.Uniform() < 0.4 ? rng.Between(0.03, 0.08) * kRate : 0.0;
    Resonator r1, r2, r3, hiss;
    hiss.Set(4500.0, 2000.0);
    for (size_t k = 0; k < len && t + k < n; ++k) {
      const double a = static_cast<double>(k) / static_cast<double>(len);
      r1.Set(from.f1 + (to.f1 - from.f1) * a, 80.0);
      r2.Set(from.f2 + (to.f2 - from.f2) * a, 100.0);
      r3.Set(from.f3 + (to.f3 - from.f3) * a, 140.0);
      // Pitch falls a little over the syllable, with a slow vibrato.
      const double f = pitch * (1.05 - 0.1 * a) * (1.0 + 0.02 * std::sin(kTwoPi * 5.0 * k / kRate));
      phase += f / kRate;
      double source = 0.0;
      if (phase >= 1.0) {
        phase -= 1.0;
        source = 1.0;
      }
      const double env = std::sin(M_PI * a);
      double v = r3.Step(r2.Step(r1.Step(source * 30.0))) * env;
      if (static_cast<double>(k) < fricative) v += 0.3 * hiss.Step(rng.Gauss());
      x[t + k] = v;
    }
    t += len + static_cast<size_t>(rng.Between(0.03, 0.12) * kRate);
  }
  return x;
}

// Several talkers at once.
inline Signal Babble(size_t n, Rng& rng) {
  Signal x(n, 0.0);
  for (int talker = 0; talker < 6; ++talker) {
    const Signal s = SpeechLike(n, rng.Between(95.0, 230.0), rng);
    double power = 0.0;
    for (double v : s) power += v * v;
    const double scale = power > 0.0 ? 1.0 / std::sqrt(power / static_cast<double>(n)) : 0.0;
    for (size_t i = 0; i < n; ++i) x[i] += s[i] * scale;
  }
  return x;
}

// Scaled to the RMS, rounded and clipped to 16 bits.
inline std::vector<int16_t> ToPcm(const Signal& x, double rms) {
  double power = 0.0;
  for (double v : x) power += v * v;
  const double have = x.empty() ? 0.0 : std::sqrt(power / static_cast<double>(x.size()));
  const double scale = have > 0.0 ? rms / have : 0.0;
  std::vector<int16_t> pcm(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::clamp(std::lround(x[i] * scale), -32768L, 32767L));
  }
  return pcm;
}

// Raw 16-bit little-endian samples, whatever the host's byte order.
inline bool WriteRaw(const std::string& path, const std::vector<int16_t>& pcm,
                     std::string* error = nullptr) {
  return WriteBytes(path, PcmBytes(pcm), error);
}

inline bool WriteText(const std::string& path, const std::string& text,
                      std::string* error = nullptr) {
  return WriteBytes(path, text, error);
}

}  // namespace kive_gen
