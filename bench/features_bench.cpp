// The acoustic front end's hot paths, with FFTW's real FFT as the yardstick of ours.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <vector>

#include "features/MFCC.h"
#include "kiv_fft.h"
#include "kiv_memcheck.h"

namespace {

// Times feature extraction for a whole utterance and for single 160-sample hops, then 512-point
// transforms on their own. The front-end benchmarks each own a FrontEnd, whose state carries over
// from one iteration to the next, and feed it silence or seeded noise. The transform benchmarks
// share one generated signal and restore their input in every iteration, so that copy is part of
// each measured time.
std::vector<short> Noise(int n, int amplitude, unsigned seed) {
  std::vector<short> pcm(static_cast<size_t>(n));
  for (auto& s : pcm) {
    seed = seed * 1103515245u + 12345u;
    // For amplitude 4000 the remainder modulo 8001 is 0 to 8000, so samples run from -4000 to
    // 4000. The cast to int must come before the subtraction, which would otherwise wrap in
    // unsigned arithmetic.
    s = static_cast<short>(static_cast<int>((seed >> 16) % (2 * amplitude + 1)) - amplitude);
  }
  return pcm;
}

std::vector<float> Signal(int n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[i] = std::sin(0.05f * i) * 1000.0f + static_cast<float>(i % 7);
  return x;
}

// A front end with the tracker on, released at the end of the benchmark.
struct FrontEnd {
  // The tracker starts before the front end is initialised and the destructor undoes the two in
  // reverse, so the front end is set up and released while the tracker is on.
  FrontEnd() {
    memcheck_init_impl(__FILE__, __LINE__, __func__);
    init_MFCC_FE(&fe);
  }
  ~FrontEnd() {
    release_MFCC_FE(&fe);
    memcheck_release_impl(__FILE__, __LINE__, __func__);
  }
  FeatureExtractor fe{};
};

void BM_WholeUtterance(benchmark::State& state) {
  FrontEnd f;
  Feature out;
  InitFloat32Feature(&out, 1, 600, 40);
  const std::vector<short> pcm = Noise(48000, 4000, 1);
  for (auto _ : state) {
    compute_whole_utt_CMVN_MFCC(&f.fe, &out, pcm.data(), 48000, 80, 200);
    benchmark::DoNotOptimize(out.data.float32[0]);
  }
  // Runs before f is destroyed, while the tracker is still on.
  ReleaseFeature(&out);
}
BENCHMARK(BM_WholeUtterance)->Unit(benchmark::kMicrosecond);

// The store's form: the segment's frames of several augmented copies at once, per
// copy (items), as the accepted utterance builds them.
void BM_SegmentOfCopies(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FrontEnd f;
  std::vector<Feature> out(static_cast<size_t>(n));
  std::vector<std::vector<short>> pcm;
  std::vector<Feature*> outs;
  std::vector<const int16_t*> pcms;
  for (int i = 0; i < n; ++i) {
    InitFloat32Feature(&out[i], 1, 600, 40);
    pcm.push_back(Noise(48000, 4000, 1u + static_cast<unsigned>(i)));
  }
  for (int i = 0; i < n; ++i) {
    outs.push_back(&out[i]);
    pcms.push_back(pcm[i].data());
  }
  for (auto _ : state) {
    compute_segment_utts_CMVN_MFCC(&f.fe, outs.data(), pcms.data(), n, 48000, 80, 200);
    benchmark::DoNotOptimize(out[0].data.float32[0]);
  }
  state.SetItemsProcessed(state.iterations() * n);
  for (Feature& o : out) ReleaseFeature(&o);
}
BENCHMARK(BM_SegmentOfCopies)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

// Silent hops keep the energy history empty; noisy ones keep it full.
void BM_HopEmptyHistory(benchmark::State& state) {
  FrontEnd f;
  const std::vector<short> hop(160, 0);
  for (auto _ : state) compute_MFCC_FE(&f.fe, hop.data(), 160);
}
BENCHMARK(BM_HopEmptyHistory);

void BM_HopFullHistory(benchmark::State& state) {
  FrontEnd f;
  const std::vector<short> pcm = Noise(160 * 1000, 4000, 2);
  // Runs 700 noisy hops untimed, so that the measurement starts with the history already filled.
  for (int h = 0; h < 700; ++h) compute_MFCC_FE(&f.fe, &pcm[160 * h], 160);
  size_t h = 0;
  for (auto _ : state) {
    compute_MFCC_FE(&f.fe, &pcm[160 * h], 160);
    // Wraps after hop 999, whose samples 159840 to 159999 are the last in pcm.
    h = (h + 1) % 1000;
  }
}
BENCHMARK(BM_HopFullHistory);

void BM_ToSpectrum512(benchmark::State& state) {
  const std::vector<float> x = Signal(512);
  std::vector<float> buf(512);
  for (auto _ : state) {
    // Restores the input that the previous transform overwrote; the sizes match, so the assignment
    // does not allocate.
    buf = x;
    ToSpectrum(buf.data(), 512, 9);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_ToSpectrum512);

void BM_Fftw512RealForward(benchmark::State& state) {
  float* in = fftwf_alloc_real(512);
  // A real transform of 512 points yields 512 / 2 + 1 = 257 complex bins.
  fftwf_complex* out = fftwf_alloc_complex(257);
  // Planning with FFTW_MEASURE overwrites both arrays, so the input is written only afterwards,
  // inside the loop.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(512, in, out, FFTW_MEASURE);
  const std::vector<float> x = Signal(512);
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), in);
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}
BENCHMARK(BM_Fftw512RealForward);

void BM_Radix2ForwardInverse512(benchmark::State& state) {
  const std::vector<float> x = Signal(512);
  std::vector<Cmplx32> buf(512);
  for (auto _ : state) {
    // Both transforms work on this buffer, so it is reloaded each time, with zero imaginary parts.
    for (int i = 0; i < 512; ++i) buf[i] = Cmplx32{x[i], 0.0f};
    DIF_FFT(buf.data(), 9);
    DIF_FFT_INV(buf.data(), 9);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_Radix2ForwardInverse512);

}  // namespace

BENCHMARK_MAIN();
