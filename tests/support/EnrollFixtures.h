// Fixtures of the enrollment suites: a seeded generator of test audio, the tracker
// switched on for a test's lifetime, and small p2.3/ + supplement/ input folders.
// Header-only so that the suites need no extra library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "enroll/PcmScramble.h"
#include "enroll/TrainData.h"
#include "support/TempDir.h"

namespace kiv::test {

// splitmix64: the same numbers on every platform, independent of rand().
class TestRng {
 public:
  explicit TestRng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Standard normal (Box-Muller).
  double Gauss() {
    const double u = 1.0 - Uniform();
    const double v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  uint64_t state_;
};

inline short ClampSample(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<short>(std::lround(v));
}

// White Gaussian noise of the given RMS.
inline std::vector<short> WhiteNoise(size_t n, double rms, uint64_t seed) {
  TestRng rng(seed);
  std::vector<short> pcm(n);
  for (short& s : pcm) s = ClampSample(rms * rng.Gauss());
  return pcm;
}

// Adds a voiced, speech-like burst (harmonics of 150 Hz with 10 ms ramps) of the
// given RMS over samples [begin, end).
inline void AddBurst(std::vector<short>& pcm, size_t begin, size_t end, double rms, uint64_t seed) {
  TestRng rng(seed);
  constexpr int kHarmonics = 20;
  double phase[kHarmonics];
  for (double& p : phase) p = 6.283185307179586 * rng.Uniform();
  // Harmonic amplitudes 1/h: the sum's RMS is sqrt(sum 1/(2h^2)).
  double power = 0.0;
  for (int h = 1; h <= kHarmonics; ++h) power += 0.5 / (h * h);
  const double scale = rms / std::sqrt(power);
  const double ramp = 160.0;
  for (size_t t = begin; t < end && t < pcm.size(); ++t) {
    const double since = static_cast<double>(t - begin);
    const double until = static_cast<double>(end - 1 - t);
    const double env = std::min(1.0, std::min(since, until) / ramp);
    double v = 0.0;
    for (int h = 1; h <= kHarmonics; ++h) {
      v += std::sin(6.283185307179586 * 150.0 * h * static_cast<double>(t) / 16000.0 +
                    phase[h - 1]) /
           h;
    }
    pcm[t] = ClampSample(pcm[t] + env * scale * v);
  }
}

// A seed whose first rand() is 2^31 - 12 in glibc: among the 64 largest draws, all
// of which put a noise piece at the latest start, half the recording. Other C
// libraries give other sequences; LatestNoiseStartSeeded() says which holds.
inline constexpr unsigned kLatestNoiseStartSeed = 22100322;
inline bool LatestNoiseStartSeeded() {
  std::srand(kLatestNoiseStartSeed);
  const bool latest = std::rand() >= 2147483647 - 63;
  std::srand(kLatestNoiseStartSeed);
  return latest;
}

// The stored form of a noise or background recording.
inline void WriteScrambled(const std::string& path, const std::vector<short>& samples) {
  std::vector<short> stored(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) stored[i] = ScramblePcmSample(samples[i]);
  WriteSamples(path, stored);
}

// The tracker on for the test; on the way out it must find nothing left behind.
class TrackerOn {
 public:
  TrackerOn() { memcheck_init_impl(KIV_SITE); }
  ~TrackerOn() { memcheck_release_impl(KIV_SITE); }
  TrackerOn(const TrackerOn&) = delete;
  TrackerOn& operator=(const TrackerOn&) = delete;
  // Stops the tracker; true when nothing was still registered.
  bool ReleaseClean() { return memcheck_release_impl(KIV_SITE) == 1; }
};

// Linear buffers of given samples, alive for the test, with the tracker on.
class PcmBufferTest : public ::testing::Test {
 protected:
  PcmBuffer* Buffer(const std::vector<short>& samples, uint32_t size = 96000) {
    bufs_.push_back(std::make_unique<PcmBuffer>());
    PcmBuffer* buf = bufs_.back().get();
    InitPcmBuffer(buf, size);
    ResetPcmBuffer(buf);
    PushLinearPcmBuffer(buf, samples.data(), static_cast<uint32_t>(samples.size()));
    return buf;
  }

  TrackerOn tracker_;
  std::vector<std::unique_ptr<PcmBuffer>> bufs_;
};

// A row of an augmentation grid's table: (start, end, step), the values the
// grid holds, and the thrown check text (empty: accepted).
template <class T>
struct GridRow {
  const char* name;
  float start, end, step;
  std::vector<T> values;
  const char* thrown;

  // The defaults with this row's start, end and step in the given fields.
  EnrollCommonConfigs Config(float EnrollCommonConfigs::*start_field,
                             float EnrollCommonConfigs::*end_field,
                             float EnrollCommonConfigs::*step_field) const {
    EnrollCommonConfigs cfg;
    InitEnrollCommonConfigs(&cfg);
    cfg.*start_field = start;
    cfg.*end_field = end;
    cfg.*step_field = step;
    return cfg;
  }
};

template <class T>
void PrintTo(const GridRow<T>& row, std::ostream* os) {
  *os << row.name;
}

// A p2.3/ and supplement/ pair under a scratch folder: p0 and the two lists with
// their recordings. Noises are white noise of distinct seeds, 96000 samples each;
// background recordings are bursts on a quiet floor.
struct EnrollFolder {
  TempDir root;
  std::string p23;
  std::string supplement;

  EnrollFolder() : p23(root.path() + "p2.3/"), supplement(root.path() + "supplement/") {
    std::filesystem::create_directories(p23);
    std::filesystem::create_directories(supplement);
  }

  void WriteText(const std::string& name, const std::string& text) const {
    WriteBytes(p23 + name, text);
  }

  void WriteP0(const std::string& grid = "-6.0 9.2 3.0 0.6 1.62 0.2", int sub_models = 1) const {
    WriteText("p0", "100 " + std::to_string(sub_models) + " " + grid + "\n");
  }

  // A list of the given names; the recordings are written by the caller.
  void WriteList(const std::string& list, const std::vector<std::string>& names) const {
    std::ostringstream text;
    text << names.size() << "\n";
    for (const std::string& name : names) text << name << "\n";
    WriteText(list, text.str());
  }

  static std::vector<short> NoiseRecording(int i) {
    return WhiteNoise(96000, 800.0 + 100.0 * i, 1000 + static_cast<uint64_t>(i));
  }
  static std::vector<short> BkdRecording(int i) {
    std::vector<short> pcm = WhiteNoise(16000 + 8000 * static_cast<size_t>(i % 3), 20.0,
                                        2000 + static_cast<uint64_t>(i));
    AddBurst(pcm, 3200, pcm.size() - 3200, 2500.0, 3000 + static_cast<uint64_t>(i));
    return pcm;
  }

  void WriteNoises(int n) const {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back("noise_" + std::to_string(i) + ".raw");
      WriteScrambled(supplement + names.back(), NoiseRecording(i));
    }
    WriteList("nl", names);
  }

  void WriteBkd(int n) const {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back("bkd_" + std::to_string(i) + ".raw");
      WriteScrambled(supplement + names.back(), BkdRecording(i));
    }
    WriteList("bkd", names);
  }
};

// An initialised store with the tracker and front end around it; the folder's
// lists are written by the test before Init.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { init_MFCC_FE(&fe_); }
  void TearDown() override {
    ReleaseTrainData(td_.get());
    release_MFCC_FE(&fe_);
    EXPECT_TRUE(tracker_.ReleaseClean()) << "blocks left behind";
  }
  void Init(uint32_t num_raw, const EnrollCommonConfigs* cfg = nullptr) {
    EnrollCommonConfigs defaults;
    InitEnrollCommonConfigs(&defaults);
    InitTrainData(td_.get(), cfg != nullptr ? cfg : &defaults, num_raw, folder_.p23.c_str(),
                  folder_.supplement.c_str(), &fe_);
  }

  TrackerOn tracker_;
  EnrollFolder folder_;
  FeatureExtractor fe_{};
  std::unique_ptr<TrainData> td_ = std::make_unique<TrainData>();
};

// A user recording: floor noise with one burst over the blocks [first, first + len).
inline std::vector<short> UserRecording(int blocks, int first, int len, uint64_t seed) {
  std::vector<short> pcm = WhiteNoise(160 * static_cast<size_t>(blocks), 30.0, seed);
  AddBurst(pcm, 160 * static_cast<size_t>(first), 160 * static_cast<size_t>(first + len), 6000.0,
           seed + 1);
  return pcm;
}

// The steps an accepted utterance takes through the store, up to its padded form:
// the recording into the cyclic input, its copy into the next raw slot, the
// segment [first, end) blocks cut and padded.
inline void PushAcceptedUtterance(TrainData* td, const std::vector<short>& recording, int first,
                                  int end) {
  ResetCyclicPcmBuffer(td);
  for (size_t i = 0; i + 160 <= recording.size(); i += 160) {
    PushToCyclicPcmBuffer(td, &recording[i], 160);
  }
  CyclicToRawPcmBuffer(td, -2);
  NextRawPcmBuffer(td);
  uint32_t start = 0;
  uint32_t stop = 0;
  SaveCyclicToRawVad(td, -1, &start, &stop, 160u * static_cast<uint32_t>(first),
                     160u * static_cast<uint32_t>(end));
  RawToVadPcmBuffer(td, -1, start, stop);
  RawToPadPcmBuffer(td, -1, start, stop, kPadLead, kPadTrail);
  NextValidVad(td);
}

}  // namespace kiv::test
