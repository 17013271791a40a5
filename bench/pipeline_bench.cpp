// The enrollment store's pipeline for one accepted utterance, and the memory the
// store holds once initialised.
//
// BM_Utterance: padding, noisy copies, speed copies and features of one utterance's
// augmented group, timed stage by stage (manual time: the sum of the stages). Every
// iteration rebuilds the group in slot 0, so its pages are warm.
// BM_UtteranceUnsplit: the same construction through the library's own sequence
// (PadToAugmentPcmBuffer makes noisy and speed copies in one call), to set beside
// the sum of the stages.
// BM_InitAndFirstTouch: InitTrainData in a freshly started copy of this program (so
// that the allocator has served nothing before), the tracked bytes and VmRSS around
// it, then one group per slot the store is sized for, every one into untouched
// pages as in a real enrollment.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "enroll/TimeStretch.h"
#include "support/EnrollFixtures.h"

namespace {

using kiv::test::EnrollFolder;
using kiv::test::TrackerOn;
using Clock = std::chrono::steady_clock;

// Background recordings of the input folder; they shape only InitTrainData.
constexpr int kBkdRecordings = 10;

// The accepted utterance of the enrollment suites: 3 s of floor noise with a burst
// over blocks 60 .. 139, cut at blocks 55 .. 144.
constexpr int kRecordingBlocks = 300;
constexpr int kBurstFirstBlock = 60;
constexpr int kBurstBlocks = 80;
constexpr int kCutFirstBlock = 55;
constexpr int kCutEndBlock = 145;
constexpr uint64_t kRecordingSeed = 40;

constexpr const char* kChildFlag = "--init-child";

std::vector<short> AcceptedRecording() {
  return kiv::test::UserRecording(kRecordingBlocks, kBurstFirstBlock, kBurstBlocks, kRecordingSeed);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// VmRSS of this process in bytes, read without touching the heap; -1 if absent.
double VmRssBytes() {
  char text[8192];
  const int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1.0;
  size_t len = 0;
  for (ssize_t got = 0; len + 1 < sizeof(text); len += static_cast<size_t>(got)) {
    got = read(fd, text + len, sizeof(text) - 1 - len);
    if (got <= 0) break;
  }
  close(fd);
  text[len] = '\0';
  const char* at = std::strstr(text, "VmRSS:");
  if (at == nullptr) return -1.0;
  return 1024.0 * std::strtod(at + 6, nullptr);  // the figure is in kB
}

// Bytes the allocator has handed out and not taken back (arena and mmap blocks).
double MallocInUseBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// The input folder of one configuration: the given number of noises, kBkdRecordings
// background recordings.
std::unique_ptr<EnrollFolder> MakeFolder(int noises) {
  auto folder = std::make_unique<EnrollFolder>();
  folder->WriteNoises(noises);
  folder->WriteBkd(kBkdRecordings);
  return folder;
}

// A store with the tracker and front end around it, initialised from a folder with
// the default grids (6 SNRs, 6 speeds) and sized for as many utterances as its slots
// hold (at most 10).
class Store {
 public:
  Store() { init_MFCC_FE(&fe_); }
  ~Store() {
    if (initialised_) ReleaseTrainData(td_.get());
    release_MFCC_FE(&fe_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Init(const char* p23, const char* supplement) {
    EnrollCommonConfigs cfg;
    InitEnrollCommonConfigs(&cfg);
    initialised_ = true;
    InitTrainData(td_.get(), &cfg, 1, p23, supplement, &fe_);
    const uint32_t group = td_->num_aug_per_raw + 1;
    const uint32_t fit = static_cast<uint32_t>(kMaxAugmentedUtt) / group;
    SetNumRawPcmInTrainData(td_.get(), static_cast<int>(fit < 10 ? fit : 10));
  }

  TrainData* td() { return td_.get(); }
  FeatureExtractor* fe() { return &fe_; }

 private:
  TrackerOn tracker_;  // first in, last out
  FeatureExtractor fe_{};
  std::unique_ptr<TrainData> td_ = std::make_unique<TrainData>();
  bool initialised_ = false;
};

struct StageTimes {
  double pad = 0.0;      // cyclic input, raw copy, voice-activity segment, padded form
  double noise = 0.0;    // clean copy and noisy copies
  double stretch = 0.0;  // speed copies
  double features = 0.0;
  double total() const { return pad + noise + stretch + features; }
  StageTimes& operator+=(const StageTimes& o) {
    pad += o.pad;
    noise += o.noise;
    stretch += o.stretch;
    features += o.features;
    return *this;
  }
};

// One accepted utterance into the next free slot, timed stage by stage. The noisy
// copies are PadToAugmentPcmBuffer with the speed grid emptied for the call; the
// speed copies are then the AppendSpeedCopies it would have ended with.
StageTimes ConstructUtterance(TrainData* td, FeatureExtractor* fe,
                              const std::vector<short>& recording) {
  const Clock::time_point t0 = Clock::now();
  kiv::test::PushAcceptedUtterance(td, recording, kCutFirstBlock, kCutEndBlock);
  const Clock::time_point t1 = Clock::now();
  const uint32_t num_speed = td->num_speed;
  td->num_speed = 0;
  try {
    PadToAugmentPcmBuffer(td, -1);
  } catch (...) {
    td->num_speed = num_speed;
    throw;
  }
  td->num_speed = num_speed;
  const Clock::time_point t2 = Clock::now();
  const uint32_t first = static_cast<uint32_t>(GetPadPcmIdx(td, -1)) * (td->num_aug_per_raw + 1);
  AppendSpeedCopies(td, first, GetVadPcmIdx(td, -1));
  const Clock::time_point t3 = Clock::now();
  ExtractFeature(td, -1, fe);
  const Clock::time_point t4 = Clock::now();
  StageTimes t;
  t.pad = Seconds(t0, t1);
  t.noise = Seconds(t1, t2);
  t.stretch = Seconds(t2, t3);
  t.features = Seconds(t3, t4);
  return t;
}

// Slot 0 the next free one again, as in a fresh store: the counters back to zero,
// the clean copy empty (it is appended to) and rand() reseeded, so that every
// construction draws the same noise positions.
void RewindToFirstSlot(TrainData* td) {
  td->pushed_raw_pcm_num = 0;
  td->pushed_vad_pcm_num = 0;
  td->pushed_pad_pcm_num = 0;
  td->pushed_augmented_pcm_num = 0;
  td->pushed_feature_num = 0;
  td->num_valid_vad = 0;
  td->aug_pcm[0].pushed_sample_num = 0;
  SetRandSeed();
}

// FNV-1a over the copies and features of the slot's group, so that two builds can
// be seen to compute the same store.
double GroupHash(TrainData* td) {
  uint32_t h = 2166136261u;
  auto mix = [&h](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  };
  for (uint32_t i = 0; i < td->num_aug_per_raw + 1; ++i) {
    const PcmBuffer* pcm = GetAugPcm(td, static_cast<int>(i));
    mix(pcm->data, sizeof(int16_t) * pcm->pushed_sample_num);
    const Feature* f = GetFeat(td, static_cast<int>(i));
    mix(f->data.float32, sizeof(float) * f->batch_size * f->frame_num * f->dim);
  }
  return static_cast<double>(h);
}

benchmark::Counter Ms(double seconds) {
  return benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
}

benchmark::Counter Bytes(double bytes) {
  return benchmark::Counter(bytes, benchmark::Counter::kAvgIterations,
                            benchmark::Counter::OneK::kIs1024);
}

void BM_Utterance(benchmark::State& state) {
  const int noises = static_cast<int>(state.range(0));
  try {
    const std::unique_ptr<EnrollFolder> folder = MakeFolder(noises);
    Store store;
    store.Init(folder->p23.c_str(), folder->supplement.c_str());
    const std::vector<short> recording = AcceptedRecording();
    StageTimes sum;
    for (auto _ : state) {
      RewindToFirstSlot(store.td());
      const StageTimes t = ConstructUtterance(store.td(), store.fe(), recording);
      state.SetIterationTime(t.total());
      sum += t;
    }
    state.counters["copies"] = store.td()->num_aug_per_raw + 1;
    state.counters["hash"] = GroupHash(store.td());
    state.counters["pad_ms"] = Ms(sum.pad);
    state.counters["noise_ms"] = Ms(sum.noise);
    state.counters["stretch_ms"] = Ms(sum.stretch);
    state.counters["features_ms"] = Ms(sum.features);
    state.counters["total_ms"] = Ms(sum.total());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Utterance)
    ->ArgName("noises")
    ->Arg(0)
    ->Arg(10)
    ->Arg(35)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_UtteranceUnsplit(benchmark::State& state) {
  const int noises = static_cast<int>(state.range(0));
  try {
    const std::unique_ptr<EnrollFolder> folder = MakeFolder(noises);
    Store store;
    store.Init(folder->p23.c_str(), folder->supplement.c_str());
    TrainData* td = store.td();
    const std::vector<short> recording = AcceptedRecording();
    for (auto _ : state) {
      RewindToFirstSlot(td);
      const Clock::time_point t0 = Clock::now();
      kiv::test::PushAcceptedUtterance(td, recording, kCutFirstBlock, kCutEndBlock);
      PadToAugmentPcmBuffer(td, -1);
      ExtractFeature(td, -1, store.fe());
      state.SetIterationTime(Seconds(t0, Clock::now()));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_UtteranceUnsplit)
    ->ArgName("noises")
    ->Arg(0)
    ->Arg(10)
    ->Arg(35)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// InitTrainData in a fresh process

// The bytes the store registers with the tracker, from the buffer counts and sizes
// of TrainData.h and the recordings of the folder.
double ExpectedStoreBytes(int noises) {
  const double pcm_bytes = sizeof(int16_t) * static_cast<double>(kUttSamples);
  const double feat_bytes = sizeof(float) * static_cast<double>(kFeatureFrames) * kFeatureDim;
  // stretch, input; raw, voice-activity and padded per slot; augmented; padded background.
  const int pcm_blocks = 2 + 3 * kRawSlots + kMaxAugmentedUtt + kMaxRecordings;
  const int feat_blocks = kMaxAugmentedUtt + kMaxRecordings;  // augmented, background
  double recordings = 0.0;
  for (int i = 0; i < noises; ++i) {
    recordings += sizeof(int16_t) * static_cast<double>(EnrollFolder::NoiseRecording(i).size());
  }
  for (int i = 0; i < kBkdRecordings; ++i) {
    recordings += sizeof(int16_t) * static_cast<double>(EnrollFolder::BkdRecording(i).size());
  }
  return pcm_blocks * pcm_bytes + feat_blocks * feat_bytes + recordings;
}

struct BlockSum {
  double bytes = 0.0;
  double blocks = 0.0;
  void Add(const PcmBuffer& b) {
    if (b.data == nullptr) return;
    bytes += sizeof(int16_t) * static_cast<double>(b.size);
    blocks += 1.0;
  }
  void Add(const Feature& f) {
    if (f.data.float32 == nullptr && f.data.int16 == nullptr) return;
    bytes += f._alloc_mem_size;
    blocks += 1.0;
  }
  void Add(const FeatureBuffer& b) {
    if (b.data == nullptr) return;
    bytes += sizeof(float) * static_cast<double>(b.size_in_frame_num) * b.dim;
    blocks += 1.0;
  }
};

// The store's blocks as its headers describe them.
BlockSum SumStoreBlocks(const TrainData& td) {
  BlockSum s;
  s.Add(td.stretch_pcm);
  s.Add(td.input_pcm);
  for (int i = 0; i < kRawSlots; ++i) {
    s.Add(td.raw_pcm[i]);
    s.Add(td.vad_pcm[i]);
    s.Add(td.pad_pcm[i]);
  }
  for (int i = 0; i < kMaxAugmentedUtt; ++i) {
    s.Add(td.aug_pcm[i]);
    s.Add(td.feat[i]);
  }
  for (int i = 0; i < kMaxRecordings; ++i) {
    s.Add(td.noise_pcm[i]);
    s.Add(td.bkd_pcm[i]);
    s.Add(td.bkd_pad[i]);
    s.Add(td.bkd_feat[i]);
  }
  return s;
}

// The front end's blocks, registered before InitTrainData.
BlockSum SumFrontEndBlocks(const FeatureExtractor& fe) {
  BlockSum s;
  for (const MelWindowStruct* w = &fe.states.mel_window; w != nullptr; w = w->next) {
    if (w != &fe.states.mel_window) {
      s.bytes += sizeof(MelWindowStruct);
      s.blocks += 1.0;
    }
    if (w->coef != nullptr) {
      s.bytes += sizeof(float) * static_cast<double>(w->len);
      s.blocks += 1.0;
    }
  }
  s.Add(fe.states.energy_hist);
  s.Add(fe.states.energy_sorted);
  s.Add(fe.results.feature);
  s.Add(fe.results.raw_feat_buf);
  s.Add(fe.results.cmvn_feat_buf);
  return s;
}

// Bytes InitTrainData writes into the store's blocks: every recording it loads, and
// per background recording its padded copy and its feature block (both cleared whole).
double WrittenAtInit(const TrainData& td) {
  double bytes = 0.0;
  for (uint32_t i = 0; i < td.num_noise; ++i) bytes += 2.0 * td.noise_pcm[i].size;
  for (uint32_t i = 0; i < td.num_bkd; ++i) {
    bytes += 2.0 * td.bkd_pcm[i].size + 2.0 * td.bkd_pad[i].size + td.bkd_feat[i]._alloc_mem_size;
  }
  return bytes;
}

// The child: one line "name value" per figure on stdout, status 0 on success.
int RunInitChild(const char* p23, const char* supplement) {
  try {
    std::map<std::string, double> out;
    Store store;
    const double rss_before = VmRssBytes();
    const double malloc_before = MallocInUseBytes();
    const Clock::time_point t0 = Clock::now();
    store.Init(p23, supplement);
    const Clock::time_point t1 = Clock::now();
    const double malloc_after = MallocInUseBytes();
    const double rss_after = VmRssBytes();
    TrainData* td = store.td();
    const BlockSum blocks = SumStoreBlocks(*td);
    const BlockSum fe_blocks = SumFrontEndBlocks(*store.fe());
    out["init_s"] = Seconds(t0, t1);
    out["store_bytes"] = blocks.bytes;
    out["store_blocks"] = blocks.blocks;
    out["fe_bytes"] = fe_blocks.bytes;
    out["malloc_delta"] = malloc_after - malloc_before;
    out["rss_before"] = rss_before;
    out["rss_after"] = rss_after;
    out["written"] = WrittenAtInit(*td);

    // Every slot the store is sized for, each group into pages never touched.
    const std::vector<short> recording = AcceptedRecording();
    StageTimes sum;
    for (uint32_t u = 0; u < td->num_raw_pcm; ++u) {
      sum += ConstructUtterance(td, store.fe(), recording);
    }
    out["utterances"] = td->num_raw_pcm;
    out["cold_pad_s"] = sum.pad;
    out["cold_noise_s"] = sum.noise;
    out["cold_stretch_s"] = sum.stretch;
    out["cold_features_s"] = sum.features;
    out["rss_after_groups"] = VmRssBytes();
    for (const auto& [name, value] : out) std::printf("%s %.17g\n", name.c_str(), value);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "init child: %s\n", e.what());
    return 1;
  }
}

// Runs the child on a folder; empty on failure.
std::map<std::string, double> InitInFreshProcess(const EnrollFolder& folder) {
  std::map<std::string, double> figures;
  int fds[2];
  if (pipe(fds) != 0) return figures;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return figures;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl("/proc/self/exe", "bench_pipeline", kChildFlag, folder.p23.c_str(),
          folder.supplement.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(fds[0], chunk, sizeof(chunk))) > 0;) {
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return figures;
  }
  char name[64];
  double value = 0.0;
  int used = 0;
  for (const char* p = text.c_str(); std::sscanf(p, "%63s %lg\n%n", name, &value, &used) == 2;
       p += used) {
    figures[name] = value;
  }
  return figures;
}

void BM_InitAndFirstTouch(benchmark::State& state) {
  const int noises = static_cast<int>(state.range(0));
  try {
    const std::unique_ptr<EnrollFolder> folder = MakeFolder(noises);
    const double expected = ExpectedStoreBytes(noises);
    std::map<std::string, double> sum;
    for (auto _ : state) {
      const std::map<std::string, double> f = InitInFreshProcess(*folder);
      if (f.empty()) {
        state.SkipWithError("the init child failed");
        return;
      }
      state.SetIterationTime(f.at("init_s"));
      for (const auto& [name, value] : f) sum[name] += value;
    }
    if (sum.at("store_bytes") != expected * static_cast<double>(state.iterations())) {
      state.SkipWithError("the store's blocks differ from the expected figure");
      return;
    }
    const double n = static_cast<double>(state.iterations());
    const double rss_delta = sum["rss_after"] - sum["rss_before"];
    state.counters["tracked"] = Bytes(expected * n);
    state.counters["tracked_fe"] = Bytes(sum["fe_bytes"]);
    state.counters["blocks"] =
        benchmark::Counter(sum["store_blocks"], benchmark::Counter::kAvgIterations);
    state.counters["malloc_delta"] = Bytes(sum["malloc_delta"]);
    state.counters["rss_before"] = Bytes(sum["rss_before"]);
    state.counters["rss_after"] = Bytes(sum["rss_after"]);
    state.counters["rss_delta"] = Bytes(rss_delta);
    state.counters["written"] = Bytes(sum["written"]);
    state.counters["rss_pct"] = 100.0 * rss_delta / (expected * n);
    // Per utterance, every group into untouched pages.
    const double u = sum["utterances"];
    state.counters["utts"] = benchmark::Counter(u, benchmark::Counter::kAvgIterations);
    state.counters["cold_pad_ms"] = 1e3 * sum["cold_pad_s"] / u;
    state.counters["cold_noise_ms"] = 1e3 * sum["cold_noise_s"] / u;
    state.counters["cold_stretch_ms"] = 1e3 * sum["cold_stretch_s"] / u;
    state.counters["cold_features_ms"] = 1e3 * sum["cold_features_s"] / u;
    state.counters["cold_total_ms"] =
        1e3 *
        (sum["cold_pad_s"] + sum["cold_noise_s"] + sum["cold_stretch_s"] + sum["cold_features_s"]) /
        u;
    state.counters["rss_groups"] = Bytes(sum["rss_after_groups"]);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_InitAndFirstTouch)
    ->ArgName("noises")
    ->Arg(0)
    ->Arg(10)
    ->Arg(35)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) return RunInitChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
