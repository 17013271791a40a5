// The enrollment's output path on two sub-models of the heavy generated network:
// 5 utterances x (7 + 6 * 10) augmented copies against 100 background utterances.
//
// BM_EnrollAndWrite/<threads>: Model_EnrollAndWriteSpkModel as a whole. It always
// asks for kEnrollThreads parts; with 1 the thread starter refuses every worker, so
// that all parts run one after another on the caller.
// BM_Enroll/<threads>: Model_Enroll with that many parts (no container), and the
// loading of the copies timed beside it as the parts do it: parts 1..threads-1
// each on a thread of its own (load_copies_ms), and one part alone
// (load_one_part_ms); parallel_and_merge_ms is the rest of Model_Enroll.
// BM_Speedup8v1: both BM_EnrollAndWrite cases in each iteration, the same
// container asked from both; t1_ms, t8_ms and their ratio speedup_8v1.
// BM_ForwardCeiling8v1: the forward pass alone on 1 thread and, with 8 times the
// work, on 8; forward_8v1 is the most that 8 threads can give on the machine.
// BM_ArithmeticCeiling8v1: arithmetic alone, in registers, on 1 thread and on 8:
// scalar_8v1 for dependent scalar steps, vector_8v1 for independent eight-lane
// multiply-adds (the forward pass's kind of work). A host whose virtual CPUs share
// vector units gives a vector_8v1 well below scalar_8v1.
// Each enrollment reports VmHWM (peak resident memory of the process so far) in kB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "enroll/Model.h"
#include "gen/NetworkWriter.h"
#include "support/EnrollFixtures.h"

namespace {

using kiv::test::EnrollFolder;
using kiv::test::TestRng;
using Clock = std::chrono::steady_clock;

constexpr int kSubModels = 2;
constexpr int kUtterances = 5;
constexpr int kPerUtterance = 7 + 6 * 10;
constexpr int kUser = kUtterances * kPerUtterance;
constexpr int kBkd = 100;
constexpr int kFrames = 120;
constexpr int kBins = 40;

const char kP1i[] =
    "2\n1 10.0 2 3 5\n"
    "0 0.5\n1 -20 0.4 0.6\n0 0.5\n0 0.5\n0 0.5\n"
    "0 0.7\n0 0.7\n0 0.7\n0 0.7\n2 -30 -10 0.1 0.2 0.3\n";

long VmHwmKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int RefuseAllWorkers(pthread_t*, void* (*)(void*), void*) { return 11; }

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The input folder, the model loaded from it and a store with the sets; built once.
struct Setup {
  kiv::test::TrackerOn tracker;
  EnrollFolder folder;
  std::string debug = folder.root.path() + "debug/";
  std::unique_ptr<Model> model = std::make_unique<Model>();
  std::unique_ptr<TrainData> td = std::make_unique<TrainData>();

  Setup() {
    folder.WriteP0("-6.0 9.2 3.0 0.6 1.62 0.2", kSubModels);
    folder.WriteText("p1", "100 " + std::to_string(kSubModels) + " 0 100 1 0\n");
    for (int i = 0; i < kSubModels; ++i) {
      folder.WriteText("p1_" + std::to_string(i), kP1i);
      if (!kive_gen::WriteNetworkFile(folder.p23 + "model_" + std::to_string(i) + ".bin", "heavy",
                                      7u + static_cast<unsigned>(i))) {
        std::fprintf(stderr, "cannot write the network\n");
        std::abort();
      }
    }
    std::filesystem::create_directories(debug);
    std::memset(model.get(), 0, sizeof(Model));
    if (Model_InitAndLoadSi(model.get(), -1, folder.root.path().c_str(), debug.c_str()) != 1) {
      std::fprintf(stderr, "cannot load the model\n");
      std::abort();
    }
    std::memset(td.get(), 0, sizeof(TrainData));
    TestRng rng(11);
    auto fill = [&](Feature* f) {
      InitFloat32Feature(f, 1, kFrames, kBins);
      for (int v = 0; v < kFrames * kBins; ++v) {
        f->data.float32[v] = static_cast<float>(rng.Uniform() * 2 - 1);
      }
    };
    for (int i = 0; i < kUser; ++i) fill(&td->feat[i]);
    for (int i = 0; i < kBkd; ++i) fill(&td->bkd_feat[i]);
    td->pushed_feature_num = kUser;
    td->num_bkd = kBkd;
  }
  ~Setup() {
    for (int i = 0; i < kUser; ++i) ReleaseFloat32Feature(&td->feat[i]);
    for (int i = 0; i < kBkd; ++i) ReleaseFloat32Feature(&td->bkd_feat[i]);
    Model_Release(model.get());
  }
  FeatureArk User() { return {td->pushed_feature_num, td->feat}; }
  FeatureArk Bkd() { return {td->num_bkd, td->bkd_feat}; }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_EnrollAndWrite(benchmark::State& state) {
  Setup& s = TheSetup();
  const int threads = static_cast<int>(state.range(0));
  const std::string out = s.folder.root.file("out.bin");
  EnrollThreadStarter previous = nullptr;
  if (threads == 1) previous = SetEnrollThreadStarter(&RefuseAllWorkers);
  for (auto _ : state) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto t0 = Clock::now();
    const int ok = Model_EnrollAndWriteSpkModel(s.model.get(), s.td.get(), fd);
    const auto t1 = Clock::now();
    if (ok != 1) state.SkipWithError("enrollment failed");
    state.SetIterationTime(Seconds(t0, t1));
  }
  if (threads == 1) SetEnrollThreadStarter(previous);
  state.counters["VmHWM_kB"] = static_cast<double>(VmHwmKb());
}

// The copies of parts 1..threads-1, each loaded on a thread of its own.
void LoadCopies(Model_P23* p, int threads) {
  EnrollModelInit(p, threads);
  std::vector<std::thread> parts;
  for (int t = 1; t < threads; ++t) parts.emplace_back([p, t] { EnrollModelLoadPart(p, t); });
  for (std::thread& part : parts) part.join();
}

void BM_Enroll(benchmark::State& state) {
  Setup& s = TheSetup();
  const int threads = static_cast<int>(state.range(0));
  FeatureArk user = s.User();
  FeatureArk bkd = s.Bkd();
  double load = 0;
  double load_one = 0;
  double enroll = 0;
  for (auto _ : state) {
    if (threads > 1) {
      EnrollModelInit(&s.model->p23, threads);
      const auto a = Clock::now();
      EnrollModelLoadPart(&s.model->p23, 1);
      load_one += Seconds(a, Clock::now());
    }
    const auto t0 = Clock::now();
    LoadCopies(&s.model->p23, threads);
    const auto t1 = Clock::now();
    FILE* f = std::tmpfile();
    const auto t2 = Clock::now();
    const int ok = Model_Enroll(s.model.get(), f, &user, &bkd, threads);
    const auto t3 = Clock::now();
    std::fclose(f);
    if (ok != 1) state.SkipWithError("enrollment failed");
    load += Seconds(t0, t1);
    enroll += Seconds(t2, t3);
    state.SetIterationTime(Seconds(t2, t3));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_copies_ms"] = 1e3 * load / n;
  state.counters["load_one_part_ms"] = 1e3 * load_one / n;
  state.counters["parallel_and_merge_ms"] = 1e3 * (enroll - load) / n;
  state.counters["VmHWM_kB"] = static_cast<double>(VmHwmKb());
}

// One container; empty when the enrollment fails.
std::string EnrollAndWrite(Setup& s, const std::string& out, double* seconds) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto t0 = Clock::now();
  const int ok = Model_EnrollAndWriteSpkModel(s.model.get(), s.td.get(), fd);
  *seconds += Seconds(t0, Clock::now());
  if (ok != 1) return std::string();
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_Speedup8v1(benchmark::State& state) {
  Setup& s = TheSetup();
  const std::string out = s.folder.root.file("out.bin");
  double t1 = 0;
  double t8 = 0;
  for (auto _ : state) {
    const double before = t1 + t8;
    const EnrollThreadStarter previous = SetEnrollThreadStarter(&RefuseAllWorkers);
    const std::string one = EnrollAndWrite(s, out, &t1);
    SetEnrollThreadStarter(previous);
    const std::string eight = EnrollAndWrite(s, out, &t8);
    if (one.empty() || eight.empty()) state.SkipWithError("enrollment failed");
    if (one != eight) state.SkipWithError("1 and 8 threads wrote different containers");
    state.SetIterationTime(t1 + t8 - before);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["t1_ms"] = 1e3 * t1 / n;
  state.counters["t8_ms"] = 1e3 * t8 / n;
  state.counters["speedup_8v1"] = t1 / t8;
  state.counters["VmHWM_kB"] = static_cast<double>(VmHwmKb());
}

constexpr int kCeilingThreads = 8;

// Times one() on this thread, then each(t) on kCeilingThreads threads at once, and
// adds the two times; answers their sum.
template <typename One, typename Each>
double OneThenEight(One one, Each each, double* t1_total, double* t8_total) {
  const auto a = Clock::now();
  one();
  const auto b = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kCeilingThreads; ++t) threads.emplace_back(each, t);
  for (std::thread& thread : threads) thread.join();
  const auto c = Clock::now();
  *t1_total += Seconds(a, b);
  *t8_total += Seconds(b, c);
  return Seconds(a, c);
}

// The ceiling that this machine sets on any split of the work: the enrollment's
// own forward pass, kEach utterances on one thread, then eight times as many on
// eight threads at once, each with a copy of its own and nothing else shared.
// forward_8v1 = 8 x t1 / t8 is the most that eight threads can give here.
void BM_ForwardCeiling8v1(benchmark::State& state) {
  Setup& s = TheSetup();
  constexpr int kEach = 40;
  nnet_EnrollModelStruct copies[kCeilingThreads];
  for (nnet_EnrollModelStruct& copy : copies) {
    nnet_init_enrollModel(&copy);
    FILE* f = std::fopen((s.folder.p23 + "model_0.bin").c_str(), "rb");
    if (f == nullptr || nnet_load_enrollModel(&copy, f, true) != 1) {
      state.SkipWithError("cannot load the network");
      return;
    }
    std::fclose(f);
    nnet_set_training_mode_enrollModel(&copy, false);
  }
  // Utterances up to `end` are taken one at a time by whichever thread is free, as
  // the enrollment takes them.
  auto run = [&](int t, int end, std::atomic<int>* next) {
    Feature embed;
    InitFloat32Feature(&embed, 1, 1, static_cast<uint32_t>(copies[t].embed_dim));
    for (int u = next->fetch_add(1); u < end; u = next->fetch_add(1)) {
      Feature flat = s.td->feat[u % kUser];
      SetSizeFloat32Feature(&flat, 1, 1, kFrames * kBins);
      nnet_get_utt_embed(&copies[t], &flat, &embed);
    }
    ReleaseFloat32Feature(&embed);
  };
  double t1 = 0;
  double t8 = 0;
  for (auto _ : state) {
    std::atomic<int> alone{0};
    std::atomic<int> shared{0};
    state.SetIterationTime(OneThenEight([&] { run(0, kEach, &alone); },
                                        [&](int t) { run(t, kCeilingThreads * kEach, &shared); },
                                        &t1, &t8));
  }
  for (nnet_EnrollModelStruct& copy : copies) nnet_release_enrollModel(&copy);
  const double n = static_cast<double>(state.iterations());
  state.counters["t1_ms"] = 1e3 * t1 / n;
  state.counters["t8_ms"] = 1e3 * t8 / n;
  state.counters["forward_8v1"] = kCeilingThreads * t1 / t8;
}

// One dependent chain of scalar steps: latency-bound, it leaves the vector units idle.
__attribute__((noinline)) float ScalarWork(long rounds) {
  float b = 0.0f;
  for (long r = 0; r < rounds; ++r) b = b * 0.9999f + 1e-4f;
  return b;
}

// Twelve independent chains of eight-lane multiply-adds: throughput-bound. Both
// kinds converge to 1, so that no step meets an infinity or a subnormal.
__attribute__((noinline)) float VectorWork(long rounds) {
  typedef float F8 __attribute__((vector_size(32)));
  constexpr int kChains = 12;
  F8 acc[kChains];
  for (int c = 0; c < kChains; ++c) {
    for (int l = 0; l < 8; ++l) acc[c][l] = 1.0f + 1e-3f * static_cast<float>(c * 8 + l);
  }
  const F8 scale = F8{} + 0.9999f;
  const F8 step = F8{} + 1e-4f;
  for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (F8& a : acc) a = a * scale + step;
  }
  F8 sum = F8{};
  for (const F8& a : acc) sum += a;
  return sum[0] + sum[7];
}

// work(rounds) alone, then once on each of the threads at once.
double EightVersusOne(float (*work)(long), long rounds, double* t1_total, double* t8_total) {
  const auto once = [&] { benchmark::DoNotOptimize(work(rounds)); };
  return OneThenEight(once, [&](int) { once(); }, t1_total, t8_total);
}

void BM_ArithmeticCeiling8v1(benchmark::State& state) {
  double scalar[2] = {0, 0};
  double vector[2] = {0, 0};
  for (auto _ : state) {
    const double seconds = EightVersusOne(&ScalarWork, 50'000'000, &scalar[0], &scalar[1]) +
                           EightVersusOne(&VectorWork, 10'000'000, &vector[0], &vector[1]);
    state.SetIterationTime(seconds);
  }
  state.counters["scalar_8v1"] = kCeilingThreads * scalar[0] / scalar[1];
  state.counters["vector_8v1"] = kCeilingThreads * vector[0] / vector[1];
}

BENCHMARK(BM_Enroll)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EnrollAndWrite)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_Speedup8v1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ForwardCeiling8v1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArithmeticCeiling8v1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
