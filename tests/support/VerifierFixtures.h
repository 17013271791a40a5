// A fixture that drives one recognizer through the exported test interface as the
// enrollment does: its load values, a reset and 200 hops of its priming block per
// segment, then one push of 160 samples and one recognize per hop. It checks that
// nothing stays allocated or open.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ParamDict.h"
#include "kiv_memcheck.h"
#include "kiv_p25_test.h"
#include "support/OpenFds.h"
#include "support/VerifierFolders.h"
#include "verifier/P25_test.h"

namespace kiv::test {

inline constexpr int kPrimerHops = 200;

inline std::vector<short> Dither() {
  std::vector<short> d(160);
  for (int k = 0; k < 160; ++k)
    d[k] = static_cast<short>(static_cast<int>(2.0 * std::sin(k) - 1.0));
  return d;
}

inline std::vector<short> Noise(int n, int amplitude, unsigned seed) {
  std::vector<short> pcm(static_cast<size_t>(n));
  for (short& s : pcm) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<short>(static_cast<int>((seed >> 16) % (2 * amplitude + 1)) - amplitude);
  }
  return pcm;
}

// The enrollment's load values unless a case changes them.
struct LoadValues {
  int minBuffer = 200, minDecode = 200, maxDecode = INT_MAX, interval = 5;
};

class P25TestInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    fds_ = OpenFdCount();
    ASSERT_EQ(P25_test_init(), 1);
    int size = 0;
    ASSERT_EQ(P25_test_getRecognizerDataSize(&size), 1);
    block_bytes_.assign(static_cast<size_t>(size), 0);
    block_ = {size, block_bytes_.data()};
  }
  void TearDown() override {
    Unload();
    P25_test_release();
    PD_realize();
    EXPECT_EQ(OpenFdCount(), fds_) << "a file stayed open";
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
  }

  void Load(const RecognizerFolder& folder, LoadValues v = {}) { Load(folder.path(), v); }
  // folder ends with '/'.
  void Load(const std::string& folder, LoadValues v = {}) {
    const P25_test_load_recognizer_parameters p{
        1, folder.c_str(), "debug/", v.minBuffer, v.minDecode, v.maxDecode, v.interval, 0};
    ASSERT_EQ(P25_test_loadRecognizer(&block_, &p), 1);
    loaded_ = true;
    const P25_test_start_recognition_parameters start{1, &block_};
    ASSERT_EQ(P25_test_startRecognition(&start), 1);
    started_ = true;
  }
  void Unload() {
    if (started_) P25_test_stopRecognition();
    if (loaded_) P25_test_unloadRecognizer(&block_);
    started_ = loaded_ = false;
  }
  // One push of 160 and its hop; returns the merged status.
  int Hop(const std::vector<short>& block, int firstStage) {
    EXPECT_EQ(P25_test_inputMic(0, block.data(), static_cast<int>(block.size())), 1);
    const RecognitionResults verdict{firstStage, 0.5, {0, 0}};
    return P25_test_recognize(&verdict);
  }
  // A segment as the enrollment runs it: reset, 200 dither hops, then blocks.
  std::vector<int> Segment(const std::vector<std::vector<short>>& blocks, int firstStage) {
    EXPECT_EQ(P25_test_reset(), 1);
    std::vector<int> statuses;
    const std::vector<short> dither = Dither();
    for (int i = 0; i < kPrimerHops; ++i) statuses.push_back(Hop(dither, firstStage));
    for (const std::vector<short>& b : blocks) statuses.push_back(Hop(b, firstStage));
    return statuses;
  }
  static std::vector<std::vector<short>> Speech(int hops, int amplitude = 6000) {
    std::vector<std::vector<short>> blocks;
    for (int i = 0; i < hops; ++i) blocks.push_back(Noise(160, amplitude, 100u + i));
    return blocks;
  }

  std::vector<char> block_bytes_;
  ByteDataSection block_{};
  bool loaded_ = false;
  bool started_ = false;
  int fds_ = 0;
};

// Hop h (1-based) of statuses.
inline int At(const std::vector<int>& statuses, int h) {
  return statuses[static_cast<size_t>(h - 1)];
}

}  // namespace kiv::test
