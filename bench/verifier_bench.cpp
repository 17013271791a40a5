// One hop of the keyword verifier as the enrollment drives it (push 160 samples,
// recognize) with the generator's convolutional preset, loaded with the
// enrollment's values and primed with 200 hops. With a decode every fifth hop,
// "plain" is a hop that only moves the window, "decoded" one that runs the
// network once. The input is floor noise, which the preset never accepts, so
// every decoded hop evaluates. Counters: the hop's thread CPU time; allocations
// per hop, counted at malloc (every tracked block and every C++ allocation
// reaches it); and what one tracked block costs there. Beside it, the verifier's
// log-mel front end alone per hop, float and fixed point.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gen/Synth.h"
#include "gen/VerifierGen.h"
#include "kiv_memcheck.h"
#include "kiv_p25_test.h"
#include "verifier/P25_RegMfccExtractor.h"
#include "verifier/P25_test.h"

#if defined(__SANITIZE_ADDRESS__)
#define KIVE_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVE_COUNT_MALLOC 0
#endif
#endif
#ifndef KIVE_COUNT_MALLOC
#define KIVE_COUNT_MALLOC 1
#endif

namespace {
std::atomic<long> g_mallocs{0};
}

#if KIVE_COUNT_MALLOC
// glibc's own entry points; the sanitizers bring their own allocator instead.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* malloc(size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
#endif

namespace {

constexpr int kInterval = 5;

class Verifier {
 public:
  bool Start(std::string* error) {
    dir_ = "/tmp/kive_bench_p25_" + std::to_string(getpid()) + "/";
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    kive_gen::VerifierOptions o;
    o.preset = "conv";
    if (ec || !kive_gen::WriteVerifierFolder(dir_, o)) {
      *error = "cannot write the verifier folder";
      return false;
    }
    memcheck_init_impl(__FILE__, __LINE__, __func__);
    P25_test_init();
    int size = 0;
    P25_test_getRecognizerDataSize(&size);
    bytes_.assign(static_cast<size_t>(size), 0);
    block_ = {size, bytes_.data()};
    // The enrollment's load values.
    P25_test_load_recognizer_parameters load{};
    load.keywordId = 1;
    load.baseFolder = dir_.c_str();
    load.debugFolder = dir_.c_str();
    load.minBufferFrameNum = 200;
    load.minDecodeFrameNum = 200;
    load.maxDecodeFrameNum = INT_MAX;
    load.segmentBasedDecodeInterval = kInterval;
    P25_test_loadRecognizer(&block_, &load);
    const P25_test_start_recognition_parameters start{1, &block_};
    P25_test_startRecognition(&start);
    P25_test_reset();
    std::vector<short> dither(160);
    for (int k = 0; k < 160; ++k)
      dither[static_cast<size_t>(k)] =
          static_cast<short>(static_cast<int>(2.0 * std::sin(k) - 1.0));
    for (int i = 0; i < 200; ++i) Hop(dither.data());
    // One second of floor noise, replayed.
    kive_gen::Rng rng(1);
    floor_.resize(16000);
    for (short& s : floor_) s = static_cast<short>(std::lround(30.0 * rng.Gauss()));
    return true;
  }
  void Stop() {
    P25_test_stopRecognition();
    P25_test_unloadRecognizer(&block_);
    P25_test_release();
    memcheck_release_impl(__FILE__, __LINE__, __func__);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Hop(const short* pcm) {
    P25_test_inputMic(0, pcm, 160);
    ++hop_;
    return P25_test_recognize(&verdict_);
  }
  // The next block of the replayed noise.
  const short* Next() {
    const short* p = floor_.data() + offset_;
    offset_ = (offset_ + 160) % floor_.size();
    return p;
  }
  bool NextIsDecoded() const { return (hop_ + 1 - 200) % kInterval == 0; }

 private:
  std::string dir_;
  std::vector<char> bytes_;
  ByteDataSection block_{};
  std::vector<short> floor_;
  size_t offset_ = 0;
  long hop_ = 0;
  const RecognitionResults verdict_{20002, 1.0, {-1, -1}};
};

// What one tracked block (allocated and freed) costs in mallocs: the block and the
// tracker's own record of it.
double TrackedBlockMallocs() {
  memcheck_init_impl(__FILE__, __LINE__, __func__);
  void* p = nullptr;
  const long before = g_mallocs.load(std::memory_order_relaxed);
  memcheck_malloc_impl(__FILE__, __LINE__, __func__, &p, 3200);
  memcheck_free_impl(__FILE__, __LINE__, __func__, &p);
  const long n = g_mallocs.load(std::memory_order_relaxed) - before;
  memcheck_release_impl(__FILE__, __LINE__, __func__);
  return static_cast<double>(n);
}

// On a shared machine the wall time of one hop includes preemption; the thread's
// own CPU time does not.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Times the hops of one kind only; the others run untimed in between.
void BM_Hop(benchmark::State& state, bool decoded) {
  Verifier v;
  std::string error;
  if (!v.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  long hops = 0, mallocs = 0;
  double cpu = 0.0;
  bool detected = false;
  for (auto _ : state) {
    while (v.NextIsDecoded() != decoded) detected |= v.Hop(v.Next()) != 20001;
    const short* pcm = v.Next();
    const long before = g_mallocs.load(std::memory_order_relaxed);
    const double c0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int status = v.Hop(pcm);
    const auto t1 = std::chrono::steady_clock::now();
    cpu += ThreadCpuSeconds() - c0;
    mallocs += g_mallocs.load(std::memory_order_relaxed) - before;
    detected |= status != 20001;
    ++hops;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  v.Stop();
  // A detection would stop the network runs that the decoded figure is about.
  if (detected) state.SkipWithError("the floor noise was accepted");
  state.counters["thread_cpu_us"] = hops > 0 ? 1e6 * cpu / static_cast<double>(hops) : 0.0;
  state.counters["allocs_per_hop"] =
      KIVE_COUNT_MALLOC && hops > 0 ? static_cast<double>(mallocs) / hops : -1.0;
  state.counters["allocs_per_tracked_block"] = KIVE_COUNT_MALLOC ? TrackedBlockMallocs() : -1.0;
}

BENCHMARK_CAPTURE(BM_Hop, plain, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hop, decoded, true)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One log-mel extractor fed 160-sample hops of speech-level noise, past the 21
// calls after which the reverberation statistics run too.
class FrontEnd {
 public:
  explicit FrontEnd(int32_t mode) {
    memcheck_init_impl(__FILE__, __LINE__, __func__);
    RegMfccExtractor_v2_init(&ex_);
    RegMfccExtractor_v2_reset(&ex_);
    ex_.fixedMode = mode;
    kive_gen::Rng rng(2);
    pcm_.resize(16000);
    for (short& s : pcm_)
      s = static_cast<short>(std::clamp(std::lround(3000.0 * rng.Gauss()), -32768L, 32767L));
    for (int i = 0; i < 30; ++i) Apply();
  }
  ~FrontEnd() {
    RegMfccExtractor_release(&ex_);
    memcheck_release_impl(__FILE__, __LINE__, __func__);
  }
  void Apply() {
    int voiced = 0;
    RegMfccExtractor_v2_apply(&ex_, Next(), 160, &feature_, &voiced);
    benchmark::DoNotOptimize(feature_.logMel);
  }
  // The fixed-point step by itself, as the apply runs it before the float path.
  void FixedStep() {
    RegMfccExtractor_fixedPointStep(&ex_, Next(), &feature_);
    benchmark::DoNotOptimize(ex_.fxFrame);
  }

 private:
  const short* Next() {
    const short* p = pcm_.data() + offset_;
    offset_ = (offset_ + 160) % pcm_.size();
    return p;
  }
  RegMfccExtractor ex_{};
  RegFeature feature_{};
  std::vector<short> pcm_;
  size_t offset_ = 0;
};

// The CPU column is the thread's own time, the figure to compare on a shared
// machine. A front end that allocates per hop would show here.
void CountAllocs(benchmark::State& state, long before) {
  const long n = g_mallocs.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_hop"] =
      KIVE_COUNT_MALLOC && state.iterations() > 0
          ? static_cast<double>(n) / static_cast<double>(state.iterations())
          : -1.0;
}

// "float": the float path with its mel windows (fixedMode 0). "fixed": what the
// loader's USE_P2_FEAT selects, the fixed-point step and then the float path,
// which still runs for its side effects but without mel windows.
void BM_FrontEndHop(benchmark::State& state, int32_t mode) {
  FrontEnd f(mode);
  const long before = g_mallocs.load(std::memory_order_relaxed);
  for (auto _ : state) f.Apply();
  CountAllocs(state, before);
}
BENCHMARK_CAPTURE(BM_FrontEndHop, float, kRegFloatMel)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FrontEndHop, fixed, kRegFixedMel)->Unit(benchmark::kMicrosecond);

// The fixed-point log-mel of one hop alone: DC filter, pre-emphasis, window, the
// Q31 real FFT, integer roots, mel sums and logs.
void BM_FixedPointStep(benchmark::State& state) {
  FrontEnd f(kRegFixedMel);
  const long before = g_mallocs.load(std::memory_order_relaxed);
  for (auto _ : state) f.FixedStep();
  CountAllocs(state, before);
}
BENCHMARK(BM_FixedPointStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
