// What a host sees of the exported interface, driven through the shared library.
// Input folders (two sub-models of the small CNN, 20 background recordings, the
// energy-gate verifier unless said otherwise) and spoken recordings are written
// once by kive_gen into a temporary folder (bursts stand in for speech where
// espeak-ng or sox is missing).
//
// BM_Block/<verifier>: KIVE_Trainer_inputSignal + KIVE_Trainer_diagnose per 10 ms
// block over 60 s of floor noise with 15 utterances, counting only the blocks that
// end nothing (diagnose says "continue"). After ten utterances the enrollment is
// released and started again, untimed. Percentiles pool every iteration; push_ms
// is the host's pushToTalk after each attempt (it primes the verifier again).
// BM_EndOfUtterance/<noises>: one enrollment of five utterances per iteration. The
// diagnose that accepts an utterance builds its augmented copies inside (the
// construction runs under it), so it is timed alone; the getCurUtterance and
// pushToTalk the host calls next are timed beside it.
// BM_BackgroundUpdate/<noises>: KIVE_Trainer_backgroundUpdate over five utterances,
// each iteration in a freshly started copy of this program, so that its VmHWM is
// the peak resident memory of the update itself.
// BM_RepeatedEnrollments/<noises>: ten whole enrollments one after another (init,
// the five utterances, enroll to a file, release) in a freshly started copy of
// this program, with the heavy network; the resident memory after each release
// shows what a release fails to give back (the label lists it, in MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gen/ScratchDir.h"
#include "gen/Tts.h"
#include "kive_trainer.h"

namespace {

using kive_gen::ReadRaw;
using kive_gen::Run;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 160;
constexpr double kBlockSeconds = 0.01;
constexpr int kStreamBlocks = 6000;  // 60 s
constexpr int kSubModels = 2;
constexpr int kBkd = 20;
constexpr int kStreamNoises = 3;  // the stream's cost does not depend on them
constexpr int kMaxRequired = 10;
constexpr const char* kChildFlag = "--background-update-child";
constexpr const char* kEnrollmentsChildFlag = "--repeated-enrollments-child";
constexpr int kEnrollments = 10;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// CPU time of the calling thread: on a shared machine, wall time minus the waits
// for a core. The calls timed here run on the caller alone.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The generated inputs, each made the first time it is asked for; the folder goes
// when the program ends.
class Inputs {
 public:
  Inputs() = default;
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;

  // An input folder ending with '/', or empty when it could not be made.
  std::string Folder(int noises, const std::string& verifier,
                     const std::string& network_kind = "default") {
    const std::string dir = root_ + "in_" + verifier + "_" + std::to_string(noises) +
                            (network_kind == "default" ? "" : "_" + network_kind) + "/";
    std::vector<std::string> command = {KIVE_GEN_PATH,  "folder",
                                        "--out",        dir,
                                        "--sub-models", std::to_string(kSubModels),
                                        "--noises",     std::to_string(noises),
                                        "--bkd",        std::to_string(kBkd),
                                        "--verifier",   verifier};
    if (network_kind != "default") {
      command.push_back("--network-kind");
      command.push_back(network_kind);
    }
    return Made(dir, command) ? dir : std::string();
  }
  // Five utterances, as in the end-to-end tests.
  std::string FiveUtterances() {
    const std::string file = root_ + "five.raw";
    return Made(file, {KIVE_GEN_PATH, "recordings", "--out", file, "--spoken", "--utterances", "5"})
               ? file
               : std::string();
  }
  // At least 60 s: 15 utterances, each followed by 3 to 3.4 s of floor noise.
  std::string Stream() {
    const std::string file = root_ + "stream.raw";
    return Made(file, {KIVE_GEN_PATH, "recordings", "--out", file, "--spoken", "--utterances", "15",
                       "--gap", "3", "--seed", "7"})
               ? file
               : std::string();
  }
  std::string Scratch(const std::string& name) {
    const std::string dir = root_ + name + "/";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
  }

 private:
  bool Made(const std::string& path, const std::vector<std::string>& command) {
    if (root_.empty()) return false;
    auto it = made_.find(path);
    if (it == made_.end()) it = made_.emplace(path, Run(command)).first;
    return it->second;
  }

  kive_gen::ScratchDir scratch_{"bench_service"};
  const std::string root_ = scratch_.path();
  std::map<std::string, bool> made_;
};

Inputs& TheInputs() {
  static Inputs inputs;
  return inputs;
}

// The energy-gate folder with that many noises and the five utterances; false (the
// benchmark skipped) when kive_gen failed.
bool FiveUtteranceInputs(benchmark::State& state, std::string* folder, std::string* file) {
  *folder = TheInputs().Folder(static_cast<int>(state.range(0)), "energy-gate");
  *file = TheInputs().FiveUtterances();
  if (folder->empty() || file->empty()) state.SkipWithError("kive_gen failed");
  return !folder->empty() && !file->empty();
}

// The parameters borrow the two texts.
KIVE_Trainer_init_parameters Params(const std::string& input, const std::string& debug) {
  KIVE_Trainer_init_parameters p{};
  p.mode = kive_mode_pdk_fullRecognizer;
  p.micNumber = 1;
  p.inputFolder = input.c_str();
  p.debugFolder = debug.c_str();
  return p;
}

bool Init(const KIVE_Trainer_init_parameters& p, int required) {
  if (!KIVE_Trainer_init(&p)) return false;
  KIVE_Trainer_ArgValue v{};
  v.intValue = required;
  return KIVE_Trainer_setArg(KIVE_ARG_REQUIRED_UTTERANCES, v, 1) != 0;
}

// Init at the top of an iteration; a failure skips the benchmark.
bool Started(benchmark::State& state, const KIVE_Trainer_init_parameters& p, int required) {
  if (Init(p, required)) return true;
  KIVE_Trainer_release();
  state.SkipWithError("init failed");
  return false;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  const size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

benchmark::Counter Avg(double v) {
  return benchmark::Counter(v, benchmark::Counter::kAvgIterations);
}

// ---------------------------------------------------------------------------

void BM_Block(benchmark::State& state, const char* verifier) {
  Inputs& in = TheInputs();
  const std::string folder = in.Folder(kStreamNoises, verifier);
  const std::string file = in.Stream();
  if (folder.empty() || file.empty()) {
    state.SkipWithError("kive_gen failed");
    return;
  }
  const std::vector<short> pcm = ReadRaw(file);
  const int blocks = std::min(kStreamBlocks, static_cast<int>(pcm.size() / kBlock));
  const std::string debug = in.Scratch("debug_block");
  const KIVE_Trainer_init_parameters p = Params(folder, debug);
  std::vector<double> steady;  // seconds per block
  std::vector<double> steady_cpu;
  double ends = 0.0, pushes = 0.0, push = 0.0;
  for (auto _ : state) {
    if (!Started(state, p, kMaxRequired)) return;
    double timed = 0.0;
    for (int b = 0; b < blocks; ++b) {
      int confidence = 0;
      const double c0 = ThreadCpuSeconds();
      const auto t0 = Clock::now();
      const int fed = KIVE_Trainer_inputSignal(0, &pcm[static_cast<size_t>(b) * kBlock], kBlock);
      const int status = fed ? KIVE_Trainer_diagnose(&confidence) : 0;
      const auto t1 = Clock::now();
      const double c1 = ThreadCpuSeconds();
      if (status == kive_continue) {
        steady.push_back(Seconds(t0, t1));
        steady_cpu.push_back(c1 - c0);
        timed += steady.back();
        continue;
      }
      ends += 1.0;
      short* utt = nullptr;
      int n = 0;
      bool ok = status != 0;
      if (status == kive_ready_to_enroll) {
        ok = KIVE_Trainer_release() && Init(p, kMaxRequired);
      } else if (ok) {
        if (status == kive_utterance_accepted) ok = KIVE_Trainer_getCurUtterance(&utt, &n);
        const auto t2 = Clock::now();
        ok = ok && KIVE_Trainer_pushToTalk();
        push += Seconds(t2, Clock::now());
        pushes += 1.0;
      }
      if (!ok) {
        KIVE_Trainer_release();
        state.SkipWithError("a call of the stream failed");
        return;
      }
    }
    KIVE_Trainer_release();
    state.SetIterationTime(timed);
  }
  const double mean = [&] {
    double s = 0.0;
    for (double v : steady) s += v;
    return steady.empty() ? 0.0 : s / static_cast<double>(steady.size());
  }();
  state.counters["blocks"] = Avg(static_cast<double>(steady.size()));
  state.counters["ends"] = Avg(ends);
  state.counters["mean_us"] = 1e6 * mean;
  state.counters["p50_us"] = 1e6 * Percentile(steady, 0.50);
  state.counters["p90_us"] = 1e6 * Percentile(steady, 0.90);
  state.counters["p99_us"] = 1e6 * Percentile(steady, 0.99);
  state.counters["max_us"] = 1e6 * Percentile(steady, 1.0);
  state.counters["rtf"] = mean / kBlockSeconds;
  state.counters["rtf_p99"] = Percentile(steady, 0.99) / kBlockSeconds;
  state.counters["cpu_p50_us"] = 1e6 * Percentile(steady_cpu, 0.50);
  state.counters["cpu_p99_us"] = 1e6 * Percentile(steady_cpu, 0.99);
  state.counters["push_ms"] = pushes > 0 ? 1e3 * push / pushes : 0.0;
}
BENCHMARK_CAPTURE(BM_Block, energy_gate, "energy-gate")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Block, conv, "conv")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_EndOfUtterance(benchmark::State& state) {
  std::string folder, file;
  if (!FiveUtteranceInputs(state, &folder, &file)) return;
  const std::vector<short> pcm = ReadRaw(file);
  const std::string debug = TheInputs().Scratch("debug_end");
  const KIVE_Trainer_init_parameters p = Params(folder, debug);
  constexpr int kRequired = 5;
  double accepted = 0.0, other_ends = 0.0;
  double diagnose = 0.0, diagnose_max = 0.0, first = 0.0, get = 0.0, push = 0.0, cpu = 0.0;
  for (auto _ : state) {
    if (!Started(state, p, kRequired)) return;
    double timed = 0.0;
    int here = 0;
    bool ready = false;
    for (size_t at = 0; at + kBlock <= pcm.size() && !ready; at += kBlock) {
      int confidence = 0;
      if (!KIVE_Trainer_inputSignal(0, &pcm[at], kBlock)) break;
      const double c0 = ThreadCpuSeconds();
      const auto t0 = Clock::now();
      const int status = KIVE_Trainer_diagnose(&confidence);
      const auto t1 = Clock::now();
      const double c1 = ThreadCpuSeconds();
      if (status == kive_continue) continue;
      if (status != kive_utterance_accepted && status != kive_ready_to_enroll) {
        other_ends += 1.0;
        if (status == 0 || !KIVE_Trainer_pushToTalk()) break;
        continue;
      }
      const double d = Seconds(t0, t1);
      if (here++ == 0) first += d;
      timed += d;
      diagnose += d;
      cpu += c1 - c0;
      diagnose_max = std::max(diagnose_max, d);
      accepted += 1.0;
      short* utt = nullptr;
      int n = 0;
      const auto t2 = Clock::now();
      if (!KIVE_Trainer_getCurUtterance(&utt, &n)) break;
      const auto t3 = Clock::now();
      get += Seconds(t2, t3);
      ready = status == kive_ready_to_enroll;
      if (ready) break;
      if (!KIVE_Trainer_pushToTalk()) break;
      push += Seconds(t3, Clock::now());
    }
    KIVE_Trainer_release();
    if (!ready) {
      state.SkipWithError("the enrollment did not complete");
      return;
    }
    state.SetIterationTime(timed / here);
  }
  const double iters = static_cast<double>(state.iterations());
  const double pushes = accepted - iters;  // none after the last
  state.counters["accepted"] = Avg(accepted);
  state.counters["other_ends"] = Avg(other_ends);
  state.counters["diagnose_ms"] = 1e3 * diagnose / accepted;
  state.counters["diagnose_max_ms"] = 1e3 * diagnose_max;
  state.counters["cpu_ms"] = 1e3 * cpu / accepted;
  state.counters["first_ms"] = 1e3 * first / iters;
  state.counters["getCur_us"] = 1e6 * get / accepted;
  state.counters["push_ms"] = pushes > 0 ? 1e3 * push / pushes : 0.0;
}
BENCHMARK(BM_EndOfUtterance)
    ->ArgName("noises")
    ->Arg(0)
    ->Arg(10)
    ->Arg(35)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---------------------------------------------------------------------------
// KIVE_Trainer_backgroundUpdate in a fresh process

long VmKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, len, field) == 0) return std::stol(line.substr(len));
  }
  return -1;
}

// The child: writes "name value" lines to the result file, status 0 on success.
int RunBackgroundUpdateChild(const char* input, const char* debug, const char* recording,
                             const char* model, const char* result) {
  const std::string input_folder = input, debug_folder = debug;  // outlive the parameters
  const KIVE_Trainer_init_parameters p = Params(input_folder, debug_folder);
  const int fd = open(model, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const long hwm_before = VmKb("VmHWM:");
  int confidence = 0;
  const double c0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  const int ok = KIVE_Trainer_backgroundUpdate(&p, recording, fd, &confidence);
  const auto t1 = Clock::now();
  const double c1 = ProcessCpuSeconds();
  const long hwm = VmKb("VmHWM:");
  FILE* out = std::fopen(result, "w");
  if (out == nullptr) return 1;
  std::fprintf(out,
               "ok %d\nconfidence %d\nwall_s %.9g\ncpu_s %.9g\nhwm_before_kb %ld\nhwm_kb %ld\n", ok,
               confidence, Seconds(t0, t1), c1 - c0, hwm_before, hwm);
  return std::fclose(out) == 0 && ok == 1 ? 0 : 1;
}

// Runs this program as a child with flag and the four paths, then the result
// file; its "name value" lines, empty when the child failed.
std::map<std::string, double> FiguresOfFreshProcess(const char* flag, const std::string& input,
                                                    const std::string& debug,
                                                    const std::string& recording,
                                                    const std::string& scratch) {
  const std::string model = scratch + "model.bin";
  const std::string result = scratch + "result.txt";
  std::remove(result.c_str());
  std::map<std::string, double> figures;
  if (!Run({"/proc/self/exe", flag, input, debug, recording, model, result})) return figures;
  std::ifstream in(result);
  std::string name;
  double value = 0.0;
  while (in >> name >> value) figures[name] = value;
  return figures;
}

void BM_BackgroundUpdate(benchmark::State& state) {
  std::string folder, file;
  if (!FiveUtteranceInputs(state, &folder, &file)) return;
  const std::string scratch = TheInputs().Scratch("update");
  const std::string debug = TheInputs().Scratch("debug_update");
  std::map<std::string, double> sum;
  double hwm_max = 0.0;
  for (auto _ : state) {
    const std::map<std::string, double> f =
        FiguresOfFreshProcess(kChildFlag, folder, debug, file, scratch);
    if (f.empty() || f.at("confidence") != 100) {
      state.SkipWithError("the background update failed");
      return;
    }
    state.SetIterationTime(f.at("wall_s"));
    for (const auto& [name, value] : f) sum[name] += value;
    hwm_max = std::max(hwm_max, f.at("hwm_kb"));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["VmHWM_MiB"] = sum["hwm_kb"] / 1024.0 / n;
  state.counters["VmHWM_max_MiB"] = hwm_max / 1024.0;
  state.counters["before_MiB"] = sum["hwm_before_kb"] / 1024.0 / n;
  state.counters["cpu_s"] = sum["cpu_s"] / n;
}
BENCHMARK(BM_BackgroundUpdate)
    ->ArgName("noises")
    ->Arg(0)
    ->Arg(3)
    ->Arg(10)
    ->Arg(35)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---------------------------------------------------------------------------
// Enrollments one after another in a fresh process

// init, the recording until the enrollment is ready, the model to model, release.
bool OneEnrollment(const KIVE_Trainer_init_parameters& p, const std::vector<short>& pcm,
                   const char* model) {
  constexpr int kRequired = 5;
  bool ready = false;
  if (Init(p, kRequired)) {
    for (size_t at = 0; at + kBlock <= pcm.size(); at += kBlock) {
      int confidence = 0;
      if (!KIVE_Trainer_inputSignal(0, &pcm[at], kBlock)) break;
      const int status = KIVE_Trainer_diagnose(&confidence);
      if (status == kive_continue) continue;
      if (status == kive_ready_to_enroll) {
        ready = true;
        break;
      }
      if (status == 0) break;
      short* utt = nullptr;
      int n = 0;
      if (status == kive_utterance_accepted && !KIVE_Trainer_getCurUtterance(&utt, &n)) break;
      if (!KIVE_Trainer_pushToTalk()) break;
    }
  }
  bool enrolled = false;
  if (ready) {
    const int fd = open(model, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    enrolled = fd >= 0 && KIVE_Trainer_enroll(fd) == 1;
  }
  return KIVE_Trainer_release() != 0 && enrolled;
}

// The child: "rss_kb_<i>" after each release, the peak and the time, status 0
// when every enrollment completed.
int RunRepeatedEnrollmentsChild(const char* input, const char* debug, const char* recording,
                                const char* model, const char* result) {
  const std::string input_folder = input, debug_folder = debug;
  const KIVE_Trainer_init_parameters p = Params(input_folder, debug_folder);
  const std::vector<short> pcm = ReadRaw(recording);
  std::vector<long> rss;
  bool ok = !pcm.empty();
  const auto t0 = Clock::now();
  for (int i = 0; i < kEnrollments && ok; ++i) {
    ok = OneEnrollment(p, pcm, model);
    rss.push_back(VmKb("VmRSS:"));
  }
  const auto t1 = Clock::now();
  FILE* out = std::fopen(result, "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "ok %d\nenrollments %zu\nwall_s %.9g\nhwm_kb %ld\n", ok ? 1 : 0, rss.size(),
               Seconds(t0, t1), VmKb("VmHWM:"));
  for (size_t i = 0; i < rss.size(); ++i) std::fprintf(out, "rss_kb_%zu %ld\n", i, rss[i]);
  return std::fclose(out) == 0 && ok ? 0 : 1;
}

void BM_RepeatedEnrollments(benchmark::State& state) {
  const std::string folder =
      TheInputs().Folder(static_cast<int>(state.range(0)), "energy-gate", "heavy");
  const std::string file = TheInputs().FiveUtterances();
  if (folder.empty() || file.empty()) {
    state.SkipWithError("kive_gen failed");
    return;
  }
  const std::string scratch = TheInputs().Scratch("enrollments");
  const std::string debug = TheInputs().Scratch("debug_enrollments");
  constexpr double kMiB = 1024.0;  // kB per MiB
  double first = 0.0, last = 0.0, growth = 0.0, hwm = 0.0;
  std::string series;
  for (auto _ : state) {
    const std::map<std::string, double> f =
        FiguresOfFreshProcess(kEnrollmentsChildFlag, folder, debug, file, scratch);
    if (f.empty() || f.at("ok") != 1 || f.at("enrollments") != kEnrollments) {
      state.SkipWithError("an enrollment failed");
      return;
    }
    state.SetIterationTime(f.at("wall_s"));
    const double rss_first = f.at("rss_kb_0");
    double max_growth = 0.0;
    series.clear();
    for (int i = 0; i < kEnrollments; ++i) {
      const double rss = f.at("rss_kb_" + std::to_string(i));
      max_growth = std::max(max_growth, rss - rss_first);
      series += (i ? " " : "rss_MiB ") + std::to_string(static_cast<long>(rss / kMiB + 0.5));
    }
    first += rss_first;
    last += f.at("rss_kb_" + std::to_string(kEnrollments - 1));
    growth = std::max(growth, max_growth);
    hwm = std::max(hwm, f.at("hwm_kb"));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rss_first_MB"] = first / kMiB / n;
  state.counters["rss_last_MB"] = last / kMiB / n;
  state.counters["rss_max_growth_MB"] = growth / kMiB;
  state.counters["VmHWM_MB"] = hwm / kMiB;
  state.SetLabel(series);  // the last iteration's
}
BENCHMARK(BM_RepeatedEnrollments)
    ->ArgName("noises")
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], kChildFlag) == 0) {
    return RunBackgroundUpdateChild(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  if (argc == 7 && std::strcmp(argv[1], kEnrollmentsChildFlag) == 0) {
    return RunRepeatedEnrollmentsChild(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
