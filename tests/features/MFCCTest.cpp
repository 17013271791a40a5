// The log-mel front end against a numpy reference, and its timing, dither, noise
// level and wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "features/MFCC.h"
#include "kiv_memcheck.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/SlidingCmvnRecipe.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Feeds 16-bit PCM to the log-mel extractor and checks its mel windows, dither, frames, noise
// level and normalised segments, then tests the spectrum and DC blocker routines on their own. The
// fixture owns one extractor, set up afresh for each test, and its helpers push hops in and copy
// frames out. The expected values come from stored reference files, from formulas worked out in
// the test, or from a second route through the same code. A hop is 160 samples, and the first one
// after a reset yields no frame, so N hops give N - 1 frames. The fixture also checks for leftover
// blocks, so a test has to release the Feature objects it initialises.
class FrontEndTest : public ::testing::Test {
 protected:
  // Block tracking starts before the extractor is initialised and is checked after its release, so
  // the extractor's own buffers fall within the tracked span. Swapping either pair would upset the
  // count in TearDown.
  void SetUp() override {
    memcheck_init_impl(__FILE__, __LINE__, __func__);
    init_MFCC_FE(&fe_);
  }
  void TearDown() override {
    release_MFCC_FE(&fe_);
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1) << "blocks left behind";
  }

  void Feed(const std::vector<short>& pcm) {
    // A tail shorter than 160 samples is dropped. There is no reset here, so consecutive calls
    // continue the same stream.
    for (size_t i = 0; i + 160 <= pcm.size(); i += 160) compute_MFCC_FE(&fe_, &pcm[i], 160);
  }
  // The side-by-side form for one utterance.
  void SideBySide(Feature* out, const short* pcm, int samples, int first, int end) {
    // Wraps the single output and input in one-element arrays, since the function takes arrays of
    // pointers plus a count, here 1.
    Feature* outs[] = {out};
    const int16_t* pcms[] = {pcm};
    compute_segment_utts_CMVN_MFCC(&fe_, outs, pcms, 1, samples, first, end);
  }
  std::vector<float> Frame(uint32_t k) const {
    // k is the absolute frame number since the last reset, not a slot in the ring. The frame must
    // already be pushed and still be held, as the pointer is used unchecked. The 40 values are
    // copied, so the result outlives later pushes.
    const float* f = GetExistDataFromFeatureBuffer(&fe_.results.raw_feat_buf, k);
    return std::vector<float>(f, f + 40);
  }

  FeatureExtractor fe_{};
};

std::vector<short> Noise(int n, int amplitude, unsigned seed) {
  std::vector<short> pcm(static_cast<size_t>(n));
  for (auto& s : pcm) {
    // A linear congruential step that relies on unsigned wraparound, so the same seed gives the
    // same samples on every run.
    seed = seed * 1103515245u + 12345u;
    // The remainder lies in 0 .. 2 * amplitude, and the cast to int comes before the subtraction
    // so that the result can go negative. With amplitude 32767 the divisor is 65535 and the
    // samples span -32767 .. 32767, which still fits a short.
    s = static_cast<short>(static_cast<int>((seed >> 16) % (2 * amplitude + 1)) - amplitude);
  }
  return pcm;
}

TEST_F(FrontEndTest, MelWindowsCoverTheEdgeBins) {
  // Filter i rises from edges[i] to its peak at edges[i + 1] and falls to edges[i + 2], so 40
  // filters need 42 edges. Both outer bins belong to the filter: the first one covers bins 1 to 4
  // and has length 4 - 1 + 1 = 4.
  const int edges[42] = {1,   2,   4,   5,   7,   9,   11,  13,  15,  17,  20,  23,  25,  28,
                         32,  35,  39,  42,  46,  51,  55,  60,  65,  71,  77,  83,  89,  96,
                         104, 112, 120, 129, 139, 149, 160, 171, 183, 196, 210, 224, 240, 256};
  int i = 0;
  for (const MelWindowStruct* w = &fe_.states.mel_window; w != nullptr; w = w->next, ++i) {
    // Stops a list that is too long before edges[i + 2] would be read past the array.
    ASSERT_LT(i, 40);
    EXPECT_EQ(w->start, edges[i]);
    EXPECT_EQ(w->len, edges[i + 2] - edges[i] + 1);
  }
  EXPECT_EQ(i, 40);

  const MelWindowStruct* first = &fe_.states.mel_window;
  // The slopes reach zero one bin outside the window, not on its edge bins. With edges 1, 2, 4 the
  // rise is 1/2, 2/2 and the fall from the peak is 3/3, 2/3, 1/3, so bins 1 and 4 still carry
  // weight.
  EXPECT_EQ(std::vector<float>(first->coef, first->coef + 4),
            (std::vector<float>{1.0f / 2, 1.0f, 2.0f / 3, 1.0f / 3}));
  const MelWindowStruct* last = first;
  while (last->next) last = last->next;
  // The last filter has edges 224, 240, 256, hence 33 coefficients with the peak at index 16. The
  // length is asserted first because the loops below read up to index 32.
  ASSERT_EQ(last->len, 33);
  for (int j = 0; j < 17; ++j) EXPECT_EQ(last->coef[j], static_cast<float>(j + 1) / 17.0f) << j;
  for (int k = 1; k < 17; ++k) EXPECT_EQ(last->coef[16 + k], static_cast<float>(17 - k) / 17.0f);
}

TEST_F(FrontEndTest, HammingWindowAndDither) {
  // At n = 0 the cosine is 1, which leaves 0.54 - 0.46 = 0.08.
  EXPECT_EQ(fe_.states.hamming_half[0], 0.08f);
  for (int n : {1, 57, 199}) {
    EXPECT_EQ(fe_.states.hamming_half[n],
              static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * n / 399.0)));
  }
  // The window has 400 points and is symmetric, so its centre falls between samples 199 and 200.
  // The last stored value therefore comes close to 1 without reaching it.
  EXPECT_GT(fe_.states.hamming_half[199], 0.99998f);

  std::vector<int16_t> block(160, 0);
  EXPECT_TRUE(DitherSilentBlock(block.data(), 160));
  // The dither is a fixed sequence, so exact values can be expected. Changing its generator alters
  // what silent input produces.
  EXPECT_EQ(std::vector<int16_t>(block.begin(), block.begin() + 8),
            (std::vector<int16_t>{-1, 0, 0, 0, -2, -2, -1, 0}));
  for (int16_t s : block) EXPECT_TRUE(s == -2 || s == -1 || s == 0) << s;

  std::vector<int16_t> one(160, 0);
  // The non-zero sample sits at the very end, so the silence check has to scan the whole block. A
  // block that is not silent must come back unchanged, with its 159 zeros intact.
  one[159] = 1;
  EXPECT_FALSE(DitherSilentBlock(one.data(), 160));
  EXPECT_EQ(std::count(one.begin(), one.end(), 0), 159);
}

TEST_F(FrontEndTest, FirstHopEmitsNoFrame) {
  const std::vector<short> pcm = Noise(48000, 3000, 7);
  compute_MFCC_FE(&fe_, pcm.data(), 160);
  EXPECT_EQ(fe_.results.has_feature, 0);
  // frame_num counts hops, while pushed_frame_num counts the frames that came out, so the two
  // differ by one from here on: 300 against 299 after the full feed below.
  EXPECT_EQ(fe_.results.frame_num, 1);
  EXPECT_EQ(fe_.results.raw_feat_buf.pushed_frame_num, 0u);
  EXPECT_EQ(fe_.results.noise_level, 0.0f);

  compute_MFCC_FE(&fe_, pcm.data() + 160, 160);
  EXPECT_EQ(fe_.results.has_feature, 1);
  EXPECT_EQ(fe_.results.raw_feat_buf.pushed_frame_num, 1u);
  EXPECT_EQ(
      std::vector<float>(fe_.results.feature.data.float32, fe_.results.feature.data.float32 + 40),
      Frame(0));

  // Without the reset, the two hops above would count towards the totals that follow.
  reset_MFCC_FE(&fe_);
  Feed(pcm);
  EXPECT_EQ(fe_.results.frame_num, 300);
  EXPECT_EQ(fe_.results.raw_feat_buf.pushed_frame_num, 299u);
}

TEST_F(FrontEndTest, RawFramesAndNoiseLevelMatchTheReference) {
  const std::vector<short> pcm = ReadShorts("features/mfcc_input.pcm");
  const std::vector<float> golden = ReadFloats("features/mfcc_raw_frames.f32");
  const std::vector<float> noise = ReadFloats("features/mfcc_noise_level.f32");
  ASSERT_EQ(pcm.size(), 48000u);
  ASSERT_EQ(golden.size(), 299u * 40);
  // Primes the extractor with the hop that yields no frame. In the loop, hop k + 1 then completes
  // frame k, which keeps the index in step with the reference files.
  compute_MFCC_FE(&fe_, pcm.data(), 160);
  double worst = 0;
  for (uint32_t k = 0; k < 299; ++k) {
    compute_MFCC_FE(&fe_, pcm.data() + 160 * (k + 1), 160);
    const std::vector<float> frame = Frame(k);
    for (int d = 0; d < 40; ++d) {
      worst = std::max(worst, std::fabs(static_cast<double>(frame[d]) - golden[k * 40 + d]));
    }
    ASSERT_NEAR(fe_.results.noise_level, noise[k], 1e-4) << "frame " << k;
  }
  EXPECT_LT(worst, 1e-4);
}

TEST_F(FrontEndTest, WholeUtteranceMatchesTheReference) {
  const std::vector<short> pcm = ReadShorts("features/mfcc_input.pcm");
  const std::vector<float> golden = ReadFloats("features/mfcc_whole_utt.f32");
  ASSERT_EQ(golden.size(), 120u * 40);
  Feature out;
  InitFloat32Feature(&out, 1, 600, 40);
  // The non-zero fill makes any value that the call fails to write or clear stand out in the
  // checks below.
  FillFloat32Feature(&out, 9.0f);
  SetSizeFloat32Feature(&out, 1, 600, 40);
  // The segment is half open: frames 80 up to but not including 200, hence 120 frames out of the
  // 299 that 48000 samples give.
  compute_whole_utt_CMVN_MFCC(&fe_, &out, pcm.data(), 48000, 80, 200);
  EXPECT_EQ(out.batch_size, 1u);
  EXPECT_EQ(out.frame_num, 120u);
  EXPECT_EQ(out.dim, 40u);
  for (size_t i = 0; i < golden.size(); ++i) {
    ASSERT_NEAR(out.data.float32[i], golden[i], 1e-2) << "value " << i;
  }
  // The rest of the capacity is cleared.
  for (size_t i = golden.size(); i < 600u * 40; ++i) ASSERT_EQ(out.data.float32[i], 0.0f) << i;
  ReleaseFeature(&out);
}

// Longer than the CMVN window, so that the window and its left context show: the
// segment is the recipe with 121 and 90 applied to the ring's raw frames.
TEST_F(FrontEndTest, LongUtteranceSlidesA121FrameWindowWith90Before) {
  const std::vector<short> pcm = ReadShorts("features/mfcc_input.pcm");
  constexpr uint32_t kFirst = 10;
  constexpr uint32_t kEnd = 299;
  constexpr int kFrames = static_cast<int>(kEnd - kFirst);
  Feature out;
  InitFloat32Feature(&out, 1, 600, 40);
  compute_whole_utt_CMVN_MFCC(&fe_, &out, pcm.data(), 48000, kFirst, kEnd);
  ASSERT_EQ(out.frame_num, static_cast<uint32_t>(kFrames));
  // The raw frames can be read after the call because 299 frames fit in the ring. The recipe sees
  // frames 10 to 298 only, so the window's left context must not reach back before the segment's
  // start.
  std::vector<float> raw;
  for (uint32_t k = kFirst; k < kEnd; ++k) {
    const std::vector<float> f = Frame(k);
    raw.insert(raw.end(), f.begin(), f.end());
  }
  const std::vector<float> want = SlidingCmvnRecipe(raw, 40, kFrames, 121, 90);
  // Compares bit for bit. The spot checks that follow add nothing to the strictness, but they name
  // a frame and dimension when the outputs differ.
  EXPECT_EQ(0, std::memcmp(out.data.float32, want.data(), want.size() * sizeof(float)));
  for (int k : {0, 30, 120, 200, kFrames - 1}) {
    for (int d : {0, 17, 39}) {
      EXPECT_EQ(out.data.float32[k * 40 + d], want[static_cast<size_t>(k) * 40 + d])
          << "frame " << k << " dim " << d;
    }
  }
  ReleaseFeature(&out);
}

// Nothing pushed yet: the normalisation succeeds and leaves nothing with the tracker.
TEST_F(FrontEndTest, CmvnOfNoFramesDoesNothing) {
  EXPECT_EQ(compute_CMVN_MFCC(&fe_), 1);
  EXPECT_EQ(fe_.results.cmvn_feat_buf.pushed_frame_num, 0u);
  compute_MFCC_FE(&fe_, Noise(160, 3000, 5).data(), 160);  // the first hop emits no frame
  EXPECT_EQ(compute_CMVN_MFCC(&fe_), 1);
  EXPECT_EQ(fe_.results.cmvn_feat_buf.pushed_frame_num, 0u);
}

// After 1000 hops the 600-frame ring holds frames 399 .. 998; older ones are gone.
TEST_F(FrontEndTest, RefusesASegmentTheRingNoLongerHolds) {
  Feed(Noise(160 * 1000, 3000, 11));
  Feature out;
  InitFloat32Feature(&out, 1, 600, 40);
  FillFloat32Feature(&out, 9.0f);
  LogCapture log;
  EXPECT_EQ(LogicErrorText([&] { compute_segment_CMVN_MFCC(&fe_, &out, 80, 200); }),
            "(RingStillHolds(in, seg_start_frame))");
  // The refusal has to come before anything is written, so the fill value is still there.
  EXPECT_EQ(out.data.float32[0], 9.0f);
  // Frame 399 is the oldest one held: 1000 hops push 999 frames, and 999 - 600 = 399. A segment
  // may start exactly there.
  EXPECT_EQ(compute_segment_CMVN_MFCC(&fe_, &out, 399, 519), 1);
  EXPECT_EQ(out.frame_num, 120u);
  ReleaseFeature(&out);
}

TEST_F(FrontEndTest, AnUtteranceAfterAnotherEqualsOneAfterInit) {
  // A louder utterance goes first, so that filter state, energy history or ring content carried
  // over from it would show up in the second result.
  const std::vector<short> first = Noise(48000, 8000, 1);
  const std::vector<short> second = ReadShorts("features/mfcc_input.pcm");
  Feature a;
  Feature b;
  InitFloat32Feature(&a, 1, 600, 40);
  InitFloat32Feature(&b, 1, 600, 40);
  compute_whole_utt_CMVN_MFCC(&fe_, &a, first.data(), 48000, 80, 200);
  compute_whole_utt_CMVN_MFCC(&fe_, &a, second.data(), 48000, 80, 200);
  const float noise_after_two = fe_.results.noise_level;

  FeatureExtractor fresh{};
  init_MFCC_FE(&fresh);
  compute_whole_utt_CMVN_MFCC(&fresh, &b, second.data(), 48000, 80, 200);
  EXPECT_EQ(noise_after_two, fresh.results.noise_level);
  release_MFCC_FE(&fresh);
  // Covers the full capacity of 600 frames, so the cleared part after the 120 output frames is
  // compared too.
  EXPECT_EQ(0, std::memcmp(a.data.float32, b.data.float32, 600 * 40 * sizeof(float)));
  ReleaseFeature(&a);
  ReleaseFeature(&b);
}

TEST_F(FrontEndTest, SilenceKeepsTheNoiseLevelAtTheFloor) {
  Feed(std::vector<short>(160 * 50, 0));
  EXPECT_EQ(fe_.results.noise_level, -50.0f);
  // Silent hops still produce frames, 49 from 50 hops, but their energies stay out of the history.
  // Pauses therefore do not pull the percentile down.
  EXPECT_EQ(fe_.states.energy_hist.pushed_frame_num, 0u);
  EXPECT_EQ(fe_.results.raw_feat_buf.pushed_frame_num, 49u);
}

TEST_F(FrontEndTest, NoiseLevelIsThe10thPercentileOfTheLast600Energies) {
  // Hops of rising and falling loudness, so that the history order matters.
  const struct {
    // The index is the energy count times 0.1, cut to an integer, and the count is one less than
    // the hops. So 10 hops give 9 energies and index 0, 11 give 10 and index 1, and 900 give 899,
    // capped at 600, and index 60.
    int hops;
    uint32_t expected_index;
  } cases[] = {{6, 0}, {10, 0}, {11, 1}, {200, 19}, {601, 60}, {900, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hops);
    reset_MFCC_FE(&fe_);
    for (int h = 0; h < c.hops; ++h) {
      const int amplitude = 100 + (h * 37) % 5000;
      const std::vector<short> hop = Noise(160, amplitude, static_cast<unsigned>(h));
      compute_MFCC_FE(&fe_, hop.data(), 160);
    }
    const FeatureBuffer& hist = fe_.states.energy_hist;
    const uint32_t count = std::min(hist.pushed_frame_num, hist.size_in_frame_num);
    // Once the history has wrapped, its slots are no longer in time order. That does not matter
    // here, since the values are sorted before use.
    std::vector<float> energies(hist.data, hist.data + count);
    std::sort(energies.begin(), energies.end());
    ASSERT_EQ(static_cast<uint32_t>(count * 0.1), c.expected_index);
    EXPECT_EQ(fe_.results.noise_level, energies[c.expected_index]);
    EXPECT_EQ(
        std::vector<float>(fe_.states.energy_sorted.data, fe_.states.energy_sorted.data + count),
        energies);
  }
}

TEST_F(FrontEndTest, RefusesBadHopsAndSegments) {
  const std::vector<short> pcm = Noise(48160, 3000, 3);
  Feature out;
  InitFloat32Feature(&out, 1, 600, 40);
  const struct {
    const char* what;
    std::function<void()> call;
    const char* cond;
  } cases[] = {
      {"hop of 100", [&] { compute_MFCC_FE(&fe_, pcm.data(), 100); },
       "((sampleNum == (400-160)) || (sampleNum == 160))"},
      {"hop of 240", [&] { compute_MFCC_FE(&fe_, pcm.data(), 240); }, "(sampleNum == 160)"},
      {"partial hop", [&] { compute_whole_utt_CMVN_MFCC(&fe_, &out, pcm.data(), 48001, 80, 200); },
       "(sampleNum >= 0 && sampleNum % 160 == 0)"},
      {"segment past the frames",
       [&] { compute_whole_utt_CMVN_MFCC(&fe_, &out, pcm.data(), 32000, 80, 200); },
       "(EligibleToReadDataFromFeatureBuffer(in, seg_end_frame) || seg_end_frame == "
       "in->pushed_frame_num)"},
      {"partial hop, side by side",
       [&] { SideBySide(&out, pcm.data(), 48001, 80, 200); },
       "(sampleNum >= 0 && sampleNum % 160 == 0)"},
      {"segment past the frames, side by side",
       [&] { SideBySide(&out, pcm.data(), 32000, 80, 200); },
       "(EligibleToReadDataFromFeatureBuffer(in, seg_end_frame) || seg_end_frame == "
       "in->pushed_frame_num)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused call may already have taken in hops, so each case starts from a reset.
    reset_MFCC_FE(&fe_);
    LogCapture log;
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.cond);
    }
  }
  // 201 hops give the 200 frames that the segment needs.
  compute_whole_utt_CMVN_MFCC(&fe_, &out, pcm.data(), 32160, 80, 200);
  EXPECT_EQ(out.frame_num, 120u);
  ReleaseFeature(&out);
}

// The side-by-side form skips the spectra outside the segment and the noise level
// and runs the DC blockers of several utterances together; what it hands out must
// be the hop-by-hop form's, bit for bit, zeros past the segment too, whichever
// lane an utterance takes.
TEST_F(FrontEndTest, SideBySideGivesTheWholeFormsOutput) {
  const struct {
    const char* what;
    // The counts fall below, on and just above multiples of eight, so that full and partly filled
    // groups are both run. The segments vary where the skipped spectra begin and end.
    int count, samples, first, end, amplitude;
  } cases[] = {
      {"one, the store's segment", 1, 48000, 80, 200, 8000},
      {"a partial group", 3, 48000, 80, 200, 8000},
      {"one whole group", 8, 48000, 80, 200, 8000},
      {"a group and one more", 9, 48000, 0, 120, 8000},
      {"two groups and one more, full scale", 17, 48000, 80, 200, 32767},
      {"longer than the CMVN window", 2, 48000, 10, 290, 8000},
      {"the last frame", 2, 48000, 297, 298, 8000},
      {"just enough hops", 2, 32160, 80, 200, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<short>> pcm;
    // Both vectors get their final size here, because outs keeps pointers to the elements of side.
    std::vector<Feature> whole(static_cast<size_t>(c.count)), side(whole.size());
    std::vector<Feature*> outs;
    std::vector<const int16_t*> pcms;
    for (int i = 0; i < c.count; ++i) {
      pcm.push_back(Noise(c.samples, c.amplitude, 5u + static_cast<unsigned>(i)));
      // Silent hops are dithered before the DC blocker, also where no frame is
      // wanted; each lane has its own.
      std::fill(pcm.back().begin() + 4000 + 160 * i, pcm.back().begin() + 16000, 0);
      std::fill(pcm.back().begin() + 30080, pcm.back().begin() + 30400 + 160 * i, 0);
    }
    for (int i = 0; i < c.count; ++i) {
      InitFloat32Feature(&whole[i], 1, 600, 40);
      InitFloat32Feature(&side[i], 1, 600, 40);
      compute_whole_utt_CMVN_MFCC(&fe_, &whole[i], pcm[i].data(), c.samples, c.first, c.end);
      outs.push_back(&side[i]);
      pcms.push_back(pcm[i].data());
    }
    // Over the state the whole form left behind.
    compute_segment_utts_CMVN_MFCC(&fe_, outs.data(), pcms.data(), c.count, c.samples, c.first,
                                   c.end);
    for (int i = 0; i < c.count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(side[i].frame_num, static_cast<uint32_t>(c.end - c.first));
      EXPECT_EQ(
          std::memcmp(whole[i].data.float32, side[i].data.float32, 600u * 40 * sizeof(float)), 0);
      ReleaseFeature(&whole[i]);
      ReleaseFeature(&side[i]);
    }
  }
}

// --- spectrum and DC blocker ----------------------------------------------------

TEST(SpectrumTest, HalfComplexLayoutAgainstADoubleDft) {
  // Each m gives a transform length of 1 << m, with odd and even exponents and the smallest
  // length, 2, where the loop over inner bins is empty.
  for (int m : {1, 2, 3, 5, 9, 10}) {
    SCOPED_TRACE(m);
    const int n = 1 << m;
    std::vector<float> x(static_cast<size_t>(n));
    unsigned seed = 99u + static_cast<unsigned>(m);
    for (float& v : x) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<int>(seed >> 8) % 20001 - 10000);
    }
    std::vector<float> buf = x;
    ToSpectrum(buf.data(), n, m);
    double peak = 0;
    std::vector<std::complex<double>> ref(static_cast<size_t>(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k) {
      std::complex<double> sum = 0;
      for (int t = 0; t < n; ++t)
        sum += static_cast<double>(x[t]) * std::polar(1.0, -2 * M_PI * k * t / n);
      ref[k] = sum;
      peak = std::max(peak, std::abs(sum));
    }
    // The allowed error grows with the largest bin and with m, since rounding errors add up over
    // the stages of the transform.
    const double tol = 2e-6 * peak * m;
    EXPECT_NEAR(buf[0], ref[0].real(), tol);
    EXPECT_NEAR(buf[n / 2], ref[n / 2].real(), tol);
    // Real parts sit at k and imaginary parts mirrored at n - k. For n = 8, bin 1 is buf[1] and
    // buf[7]. Bins 0 and n / 2 of a real signal have no imaginary part, so they take one slot
    // each.
    for (int k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(buf[k], ref[k].real(), tol) << k;
      EXPECT_NEAR(buf[n - k], ref[k].imag(), tol) << k;
    }
  }
}

TEST(SpectrumTest, RefusesLengthsItCannotTransform) {
  float buf[4096] = {};
  LogCapture log;
  // The length must be 1 << m, and 1 << 8 is 256. The other two calls have matching arguments but
  // lie outside the supported sizes. The buffer holds 4096 values, enough for the largest length
  // passed.
  EXPECT_THROW(ToSpectrum(buf, 512, 8), std::logic_error);
  EXPECT_THROW(ToSpectrum(buf, 1, 0), std::logic_error);
  EXPECT_THROW(ToSpectrum(buf, 4096, 12), std::logic_error);
}

// Pythagorean pairs, exact in float, at the ends of its range: squares in float
// would flush the small ones to denormals and the large ones to infinity.
TEST(SpectrumTest, MagnitudesKeepTheirPrecisionAcrossTheFloatRange) {
  const struct {
    float re, im, mag;
  } cases[] = {
      {3.0f, 4.0f, 5.0f},
      {-3.0f * 0x1p-76f, 4.0f * 0x1p-76f, 5.0f * 0x1p-76f},
      {5.0f * 0x1p-78f, -12.0f * 0x1p-78f, 13.0f * 0x1p-78f},
      {3.0f * 0x1p64f, 4.0f * 0x1p64f, 5.0f * 0x1p64f},
      {0.0f, -7.5f, 7.5f},
  };
  constexpr int kN = 16;
  float spectrum[kN] = {};
  spectrum[0] = -2.0f;    // Re X[0]
  spectrum[kN / 2] = -1.0f;  // Re X[n/2]
  // Case k - 1 goes into bin k, with its imaginary part at kN - k, so bin 5 uses slots 5 and 11.
  // Bins 6 and 7 stay zero.
  for (int k = 1; k <= 5; ++k) {
    spectrum[k] = cases[k - 1].re;
    spectrum[kN - k] = cases[k - 1].im;
  }
  // n / 2 + 1 = 9 bins are written. The tenth element keeps its -1 and reveals a write past the
  // end.
  float mag[kN / 2 + 2];
  std::fill(std::begin(mag), std::end(mag), -1.0f);
  SpectrumMagnitudes(spectrum, mag, kN);
  EXPECT_EQ(mag[0], 2.0f);
  for (int k = 1; k <= 5; ++k) EXPECT_EQ(mag[k], cases[k - 1].mag) << "bin " << k;
  EXPECT_EQ(mag[6], 0.0f);
  EXPECT_EQ(mag[7], 0.0f);
  EXPECT_EQ(mag[kN / 2], 1.0f);
  EXPECT_EQ(mag[kN / 2 + 1], -1.0f) << "written past the last bin";
}

TEST(DcBlockerTest, RefusesAPositionOutsideTheRing) {
  const struct {
    int ring_size;
    int pos;
    const char* thrown;
  } cases[] = {
      {10, 10, "(*pos >= 0 && *pos < ring_size)"},
      {10, -1, "(*pos >= 0 && *pos < ring_size)"},
      {10, 1 << 30, "(*pos >= 0 && *pos < ring_size)"},
      {1, 0, "(ring_size >= 2)"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    float ring[12];
    std::fill(std::begin(ring), std::end(ring), 5.0f);
    int pos = c.pos;
    // Passing ring + 1 leaves a guard value on either side of the ten slots. After a refusal, the
    // position, the ring and both guards must be as they were.
    EXPECT_EQ(LogicErrorText([&] { RemoveDC(ring + 1, c.ring_size, &pos, 3); }), c.thrown);
    EXPECT_EQ(pos, c.pos);
    for (float v : ring) EXPECT_EQ(v, 5.0f);
  }
}

TEST(DcBlockerTest, FollowsTheRecurrenceAcrossTheRingEnd) {
  constexpr int kSize = 10;
  float ring[kSize] = {};
  int pos = 6;
  double z = 0;
  double x_prev = 0;
  const float input[] = {100, -50, 25, 3000, -3000, 7, 8, 9, 10, 11, 12, -1};
  size_t next = 0;
  for (int n : {3, 5, 4}) {
    // On entry ring[pos] holds the last output and ring[pos + 1] the last input, so new samples
    // start at pos + 2. From position 6, the first three go to slots 8, 9 and 0.
    for (int i = 0; i < n; ++i) ring[(pos + 2 + i) % kSize] = input[next + i];
    const int start = pos;
    RemoveDC(ring, kSize, &pos, n);
    EXPECT_EQ(pos, (start + n) % kSize);
    for (int i = 0; i < n; ++i) {
      const double x = input[next + i];
      // The output is 0.999 times the previous output plus the change in input: 100 first, then
      // 0.999 * 100 - 150 = -50.1. Rounding to float at each step matches the precision at which
      // the ring keeps its state.
      z = static_cast<float>(0.999 * z + static_cast<float>(x - x_prev));
      x_prev = x;
      // Outputs land one slot before the inputs they come from, here in slots 7, 8 and 9 for the
      // first block.
      EXPECT_FLOAT_EQ(ring[(start + 1 + i) % kSize], static_cast<float>(z)) << next + i;
    }
    next += static_cast<size_t>(n);
    // The last output and last input are left where the next call looks for them. This is what
    // carries the filter across calls: after the first block pos is 9, and the last input, 25,
    // sits in slot 0.
    EXPECT_EQ(ring[pos], static_cast<float>(z));
    EXPECT_EQ(ring[(pos + 1) % kSize], input[next - 1]);
  }
}

}  // namespace
}  // namespace kiv::test
