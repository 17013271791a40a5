// Failures of an enrollment as a host meets them through the exported interface,
// made real (a folder where a dump must go, a file-size limit, a descriptor gone
// under the library's stream, a broken input folder, an output that cannot be
// written), and the recoveries: a retry that counts the utterance once, a
// teardown from any state, and a next enrollment that gives the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "enroll/KIVE_Trainer_state.h"
#include "gen/NetworkWriter.h"
#include "kive_trainer.h"
#include "support/CountedEngine.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/ServiceFolder.h"
#include "support/TrainerHost.h"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRequired = 2;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool DescriptorClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// The utterances every enrollment of this suite says, in order.
std::vector<short> Spoken(int u) { return Utterance(60, 41 + static_cast<uint64_t>(u)); }

void SetRequired(int n) {
  KIVE_Trainer_ArgValue v{};
  v.intValue = n;
  ASSERT_EQ(KIVE_Trainer_setArg(KIVE_ARG_REQUIRED_UTTERANCES, v, 0), 1);
}


// From the answer of utterance `from` on: the remaining utterances, then the
// model into `out`, then release.
void FinishEnrollment(int from, const std::string& out) {
  for (int u = from; u < kRequired; ++u) {
    SCOPED_TRACE("utterance " + std::to_string(u + 1));
    short* pcm = nullptr;
    int n = 0;
    ASSERT_EQ(KIVE_Trainer_getCurUtterance(&pcm, &n), 1);
    ASSERT_EQ(KIVE_Trainer_pushToTalk(), 1);
    const Diagnosed d = Say(Spoken(u));
    ASSERT_EQ(d.status, u + 1 < kRequired ? kive_utterance_accepted : kive_ready_to_enroll);
    ASSERT_EQ(d.confidence, 100 * (u + 1) / kRequired);
  }
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(KIVE_Trainer_enroll(fd), 1);
  EXPECT_TRUE(DescriptorClosed(fd));
  ASSERT_EQ(KIVE_Trainer_release(), 1);
}

// A whole enrollment from init; the container it wrote is in `out`.
void EnrollWhole(const P23_enroll_init_parameters& p, const std::string& out) {
  const KIVE_Trainer_init_parameters params = TrainerParams(p);
  ASSERT_EQ(KIVE_Trainer_init(&params), 1);
  ASSERT_NO_FATAL_FAILURE(SetRequired(kRequired));
  const Diagnosed first = Say(Spoken(0));
  ASSERT_EQ(first.status, kive_utterance_accepted);
  FinishEnrollment(1, out);
}

// Runs body in a forked child (its process-wide state, limits and descriptors
// stay there); the child's failures are printed by it and fail the test here.
void InChild(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

bool HasCheckLine(const LogCapture& log, const std::string& cond) {
  for (const std::string& line : log.texts()) {
    if (line.find("CHECK(" + cond + ") fails") != std::string::npos) return true;
  }
  return false;
}

class TrainerRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trainer::ResetForTesting();
    fds_ = OpenFdCount();
  }
  void TearDown() override {
    KIVE_Trainer_release();
    trainer::ResetForTesting();
  }

  // Nothing is held: the tracker is stopped, every descriptor and every engine
  // reference given back.
  void ExpectNothingHeld() const {
    EXPECT_FALSE(mem::IsTracking());
    EXPECT_EQ(OpenFdCount(), fds_) << "descriptors left open";
    EXPECT_EQ(CountedEngine::Running(), 0) << "engine references left";
  }

  // The debug folder holds no trace of an utterance that was not kept.
  void ExpectNoUtteranceKept() const {
    EXPECT_TRUE(folder_.DiagnosisLines().empty());
    for (const auto& entry : fs::directory_iterator(folder_.debug)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      if (entry.is_regular_file()) {
        EXPECT_EQ(name.find("_seg.utt"), std::string::npos) << name << " of an utterance not kept";
      }
    }
  }

  // The container of an untroubled enrollment over the same folder.
  std::string CleanContainer() {
    const std::string out = folder_.input + "clean.bin";
    const std::string debug = folder_.input + "clean_debug/";
    fs::create_directories(debug);
    EXPECT_NO_FATAL_FAILURE(EnrollWhole(folder_.Params(debug.c_str()), out));
    trainer::ResetForTesting();
    return ReadAll(out);
  }

  CountedEngine engine_;
  InputFolder folder_;
  int fds_ = 0;
};

// ---------------------------------------------------------------------------
// A construction that fails, and the two ways out of it.

struct BlockedConstruction {
  const char* name;
  void (*block)(const InputFolder&);
  void (*unblock)(const InputFolder&);
  const char* check;  // the check that fails the diagnose
};

void PrintTo(const BlockedConstruction& c, std::ostream* os) { *os << c.name; }

void BlockWithFolder(const std::string& path) { fs::create_directories(path + "/keep"); }

void SetFileSizeLimit(rlim_t soft) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  limit.rlim_cur = soft == RLIM_INFINITY ? limit.rlim_max : soft;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

const BlockedConstruction kBlocked[] = {
    {"RawDumpBlockedByAFolder",
     [](const InputFolder& f) { BlockWithFolder(f.debug + "raw_seg.utt1.pcm"); },
     [](const InputFolder& f) { fs::remove_all(f.debug + "raw_seg.utt1.pcm"); }, "(published)"},
    // The raw dump is already in place when the segment's fails: it goes again.
    {"SegmentDumpBlockedByAFolder",
     [](const InputFolder& f) { BlockWithFolder(f.debug + "vad_seg.utt1.pcm"); },
     [](const InputFolder& f) { fs::remove_all(f.debug + "vad_seg.utt1.pcm"); }, "(published)"},
    {"FileSizeLimitOfZero",
     [](const InputFolder&) {
       signal(SIGXFSZ, SIG_IGN);
       SetFileSizeLimit(0);
     },
     [](const InputFolder&) { SetFileSizeLimit(RLIM_INFINITY); }, "(line_written)"},
};

class BlockedConstructionTest : public TrainerRecoveryTest,
                                public ::testing::WithParamInterface<BlockedConstruction> {
 protected:
  // Init, and the first utterance's construction failing as the case makes it.
  void FailFirstConstruction() {
    const KIVE_Trainer_init_parameters params = TrainerParams(folder_.Params());
    ASSERT_EQ(KIVE_Trainer_init(&params), 1);
    ASSERT_NO_FATAL_FAILURE(SetRequired(kRequired));
    GetParam().block(folder_);
    LogCapture log;
    const Diagnosed d = Say(Spoken(0));
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(trainer::CurrentState(), 4);
    EXPECT_TRUE(HasCheckLine(log, GetParam().check)) << "no line for " << GetParam().check;
    ExpectNoUtteranceKept();
  }

  // A release refused for the waiting block (the error latch says so: standard
  // output cannot be captured to a file under a size limit); it clears the
  // exception latch.
  static void RefusedRelease() {
    TRB_error_singleton_reset();
    EXPECT_EQ(KIVE_Trainer_release(), 0);
    EXPECT_EQ(TRB_error_singleton_get(), 1);
    EXPECT_EQ(trainer::CurrentState(), 4);
  }
};

TEST_P(BlockedConstructionTest, ARetryCountsTheUtteranceOnce) {
  const std::string clean = CleanContainer();
  const std::string out = folder_.input + "retried.bin";
  InChild([&] {
    ASSERT_NO_FATAL_FAILURE(FailFirstConstruction());
    // Failing again changes nothing either: each try starts from the same store.
    RefusedRelease();
    int again = -1;
    EXPECT_EQ(KIVE_Trainer_diagnose(&again), 0);
    ExpectNoUtteranceKept();
    RefusedRelease();
    GetParam().unblock(folder_);
    int confidence = -1;
    ASSERT_EQ(KIVE_Trainer_diagnose(&confidence), kive_utterance_accepted);
    EXPECT_EQ(confidence, 100 / kRequired);
    EXPECT_EQ(IntArg(KIVE_ARG_COLLECTED_UTTERANCES), 1);
    ASSERT_EQ(folder_.DiagnosisLines().size(), 1u);
    EXPECT_NE(folder_.DiagnosisLines()[0].find(", valid"), std::string::npos);
    for (const char* stem : {"raw_seg", "vad_seg", "pad_seg"}) {
      EXPECT_TRUE(fs::is_regular_file(folder_.debug + stem + ".utt1.pcm")) << stem;
      EXPECT_FALSE(fs::exists(folder_.debug + stem + ".utt1.pcm.part")) << stem;
      EXPECT_FALSE(fs::exists(folder_.debug + stem + ".utt2.pcm")) << stem;
    }
    EXPECT_EQ(fs::file_size(folder_.debug + "pad_seg.utt1.pcm"), 96000u);
    FinishEnrollment(1, out);
    EXPECT_EQ(folder_.DiagnosisLines().size(), 2u);
  });
  // The retry drew what an untroubled run draws: the same model, byte for byte.
  EXPECT_TRUE(ReadAll(out) == clean) << "the retried enrollment wrote another model";
}

TEST_P(BlockedConstructionTest, TwoReleasesInARowTearDown) {
  const std::string clean = CleanContainer();
  const std::string out = folder_.input + "after.bin";
  InChild([&] {
    ASSERT_NO_FATAL_FAILURE(FailFirstConstruction());
    // The construction fails every time: diagnose, refused release, diagnose ...
    RefusedRelease();
    int confidence = -1;
    EXPECT_EQ(KIVE_Trainer_diagnose(&confidence), 0);
    ExpectNoUtteranceKept();
    RefusedRelease();
    // ... until a second release in a row takes everything down.
    EXPECT_EQ(KIVE_Trainer_release(), 1);
    EXPECT_EQ(trainer::CurrentState(), 9);
    ExpectNothingHeld();
    GetParam().unblock(folder_);
    EnrollWhole(folder_.Params(), out);
  });
  EXPECT_TRUE(ReadAll(out) == clean) << "the next enrollment wrote another model";
}

INSTANTIATE_TEST_SUITE_P(Causes, BlockedConstructionTest, ::testing::ValuesIn(kBlocked),
                         [](const ::testing::TestParamInfo<BlockedConstruction>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TrainerRecoveryTest, ACallBetweenTwoRefusedReleasesKeepsTheWaitingBlock) {
  const KIVE_Trainer_init_parameters params = TrainerParams(folder_.Params());
  ASSERT_EQ(KIVE_Trainer_init(&params), 1);
  const std::vector<short> pcm = Spoken(0);
  ASSERT_EQ(KIVE_Trainer_inputSignal(0, pcm.data(), 160), 1);
  EXPECT_EQ(KIVE_Trainer_release(), 0);
  EXPECT_STRNE(KIVE_Trainer_version(), "");
  EXPECT_EQ(KIVE_Trainer_release(), 0) << "an accepted call came between the two releases";
  EXPECT_EQ(trainer::CurrentState(), 4);
  int confidence = -1;
  EXPECT_EQ(KIVE_Trainer_diagnose(&confidence), kive_continue);
}

// ---------------------------------------------------------------------------
// Release whose close of diagnosis.txt fails. Each line is flushed as it is
// written, so a file-size limit at release finds nothing to write: the close
// fails when the descriptor under the stream is gone.

// ---------------------------------------------------------------------------
// A block refused in the middle of an attempt, then the latch cleared: the attempt
// goes on as if the block had never been offered.

struct RefusedBlock {
  const char* name;
  int n;
  bool silenced;      // samples that the detector's dither turns all to zero
  const char* check;  // the check that refuses it
};

void PrintTo(const RefusedBlock& c, std::ostream* os) { *os << c.name; }

const RefusedBlock kRefusedBlocks[] = {
    {"Short", 159, false, "(sampleNumber == 160)"},
    {"Long", 161, false, "(sampleNumber == 160)"},
    {"SilencedByTheDither", 160, true, "(!isPureSilence)"},
};

class RefusedBlockTest : public TrainerRecoveryTest,
                         public ::testing::WithParamInterface<RefusedBlock> {};

TEST_P(RefusedBlockTest, LeavesTheAttemptAsItWas) {
  const std::string clean = CleanContainer();
  const std::string out = folder_.input + "after_refusal.bin";
  const KIVE_Trainer_init_parameters params = TrainerParams(folder_.Params());
  ASSERT_EQ(KIVE_Trainer_init(&params), 1);
  ASSERT_NO_FATAL_FAILURE(SetRequired(kRequired));
  const std::vector<short> spoken = Spoken(0);
  const size_t half = spoken.size() / 160 / 2 * 160;
  for (size_t i = 0; i < half; i += 160) {
    ASSERT_EQ(KIVE_Trainer_inputSignal(0, &spoken[i], 160), 1);
    int confidence = -1;
    ASSERT_EQ(KIVE_Trainer_diagnose(&confidence), kive_continue) << "block " << i / 160;
  }
  std::vector<short> bad(161, 100);
  for (int k = 0; k < 160 && GetParam().silenced; ++k) {
    bad[static_cast<size_t>(k)] = static_cast<short>(std::lround(1.0 - 2.0 * std::sin(k)));
  }
  {
    LogCapture log;
    EXPECT_EQ(KIVE_Trainer_inputSignal(0, bad.data(), GetParam().n), 0);
    EXPECT_TRUE(HasCheckLine(log, GetParam().check)) << "no line for " << GetParam().check;
  }
  // A refused init clears the latch and changes nothing else.
  EXPECT_EQ(KIVE_Trainer_init(&params), 0);
  const Diagnosed first = Say(std::vector<short>(spoken.begin() + static_cast<long>(half), spoken.end()));
  ASSERT_EQ(first.status, kive_utterance_accepted);
  FinishEnrollment(1, out);
  EXPECT_TRUE(ReadAll(out) == clean) << "the refused block changed the model";
}

INSTANTIATE_TEST_SUITE_P(Blocks, RefusedBlockTest, ::testing::ValuesIn(kRefusedBlocks),
                         [](const ::testing::TestParamInfo<RefusedBlock>& info) { return info.param.name; });

bool CloseDescriptorOf(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == fs::path(path)) {
      return close(std::stoi(entry.path().filename().string())) == 0;
    }
  }
  return false;
}

TEST_F(TrainerRecoveryTest, AFailedCloseStillReleasesEverything) {
  const std::string clean = CleanContainer();
  const std::string out = folder_.input + "after.bin";
  InChild([&] {
    const KIVE_Trainer_init_parameters params = TrainerParams(folder_.Params());
    ASSERT_EQ(KIVE_Trainer_init(&params), 1);
    ASSERT_NO_FATAL_FAILURE(SetRequired(kRequired));
    ASSERT_EQ(Say(Spoken(0)).status, kive_utterance_accepted);
    ASSERT_TRUE(CloseDescriptorOf(fs::canonical(folder_.debug).string() + "/diagnosis.txt"));
    {
      LogCapture log;
      EXPECT_EQ(KIVE_Trainer_release(), 0);
      EXPECT_TRUE(HasCheckLine(log, "((fclose(s.diagnosis_file)) != EOF)"));
    }
    EXPECT_EQ(trainer::CurrentState(), 9);
    ExpectNothingHeld();
    EXPECT_EQ(folder_.DiagnosisLines().size(), 1u) << "the line was on disk before the close";
    EXPECT_EQ(KIVE_Trainer_release(), 1) << "a second release";
    EnrollWhole(folder_.Params(), out);
  });
  EXPECT_TRUE(ReadAll(out) == clean);
}

// ---------------------------------------------------------------------------
// Failed inits, phase by phase.

struct BrokenFolder {
  const char* name;
  void (*breaks)(const InputFolder&);
  void (*mends)(const InputFolder&);
  const char* check;
  bool debug_missing;
};

void PrintTo(const BrokenFolder& b, std::ostream* os) { *os << b.name; }

void MoveAway(const std::string& path) { fs::rename(path, path + ".away"); }
void MoveBack(const std::string& path) { fs::rename(path + ".away", path); }

const BrokenFolder kBroken[] = {
    {"ConfigurationVersion", [](const InputFolder& f) { f.f.WriteText("p0", "101 1\n"); },
     [](const InputFolder& f) { f.f.WriteP0(); }, "(cfg->version == 100)", false},
    {"NetworkMissing", [](const InputFolder& f) { MoveAway(f.f.p23 + "model_0.bin"); },
     [](const InputFolder& f) { MoveBack(f.f.p23 + "model_0.bin"); }, "((model_file) != NULL)",
     false},
    {"NoiseListMissing", [](const InputFolder& f) { MoveAway(f.f.p23 + "nl"); },
     [](const InputFolder& f) { MoveBack(f.f.p23 + "nl"); }, "((noise_list_file) != NULL)", false},
    {"VerifierNetworkMissing", [](const InputFolder& f) { MoveAway(f.p25 + "KerasModel"); },
     [](const InputFolder& f) { MoveBack(f.p25 + "KerasModel"); }, "((ModelBinFile) != NULL)",
     false},
    {"DebugFolderMissing", [](const InputFolder&) {}, [](const InputFolder&) {},
     "((s.diagnosis_file) != NULL)", true},
};

class FailedInitTest : public TrainerRecoveryTest,
                       public ::testing::WithParamInterface<BrokenFolder> {};

TEST_P(FailedInitTest, UndoesExactlyWhatItSetUp) {
  const BrokenFolder& b = GetParam();
  const std::string missing = folder_.input + "no_such_folder/";
  const KIVE_Trainer_init_parameters params = TrainerParams(folder_.Params(b.debug_missing ? missing.c_str() : folder_.debug.c_str()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    b.breaks(folder_);
    LogCapture log;
    EXPECT_EQ(KIVE_Trainer_init(&params), 0);
    b.mends(folder_);
    EXPECT_TRUE(HasCheckLine(log, b.check)) << "no line for " << b.check;
    // Nothing that never existed is released, so nothing else is reported.
    for (const std::string& line : log.texts()) {
      EXPECT_EQ(line.find("not supported FeatureType"), std::string::npos) << line;
      EXPECT_EQ(line.find("CHECK((0))"), std::string::npos) << line;
    }
    ExpectNothingHeld();
    EXPECT_EQ(trainer::CurrentState(), 0);
  }
  const KIVE_Trainer_init_parameters good_params = TrainerParams(folder_.Params());
  ASSERT_EQ(KIVE_Trainer_init(&good_params), 1);
  EXPECT_EQ(CountedEngine::Running(), 1);
  ASSERT_EQ(KIVE_Trainer_release(), 1);
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Phases, FailedInitTest, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenFolder>& info) {
                           return std::string(info.param.name);
                         });

// A final layer that takes the background set's mean as its row 1 cannot do
// without one; the other kinds enroll without it.
TEST_F(TrainerRecoveryTest, AnEmptyBackgroundListIsRefusedWhereTheModelNeedsIt) {
  folder_.f.WriteText("bkd", "0\n");
  for (const char* reinit : {"All", "OnlyEnrolledSpeaker", "None"}) {
    SCOPED_TRACE(reinit);
    ASSERT_TRUE(kive_gen::WriteNetworkFile(folder_.f.p23 + "model_0.bin", "tiny", 3, reinit));
    const KIVE_Trainer_init_parameters params = TrainerParams(folder_.Params());
    LogCapture log;
    const bool needs_background = std::string(reinit) == "All";
    ASSERT_EQ(KIVE_Trainer_init(&params), needs_background ? 0 : 1);
    if (needs_background) {
      EXPECT_TRUE(HasCheckLine(log, "(! needs_background || num_bkd > 0)"));
      bool named = false;
      for (const std::string& line : log.texts()) {
        named = named || line.find("Empty background list: " + folder_.f.p23 + "bkd") != std::string::npos;
      }
      EXPECT_TRUE(named) << "the error line names the list";
      ExpectNothingHeld();
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(SetRequired(1));
    ASSERT_EQ(Say(Spoken(0)).status, kive_ready_to_enroll);
    const int fd = open((folder_.input + "model.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(KIVE_Trainer_enroll(fd), 1);
    EXPECT_EQ(KIVE_Trainer_release(), 1);
    ExpectNothingHeld();
  }
}

// ---------------------------------------------------------------------------
// enroll and backgroundUpdate own the descriptor: closed on every return.

struct BadOutput {
  const char* name;
  // The descriptor to enroll into, made after all utterances are collected.
  int (*open_output)(const InputFolder&);
};

void PrintTo(const BadOutput& b, std::ostream* os) { *os << b.name; }

int ClosedPipe() {
  int ends[2] = {-1, -1};
  if (pipe(ends) != 0) return -1;
  close(ends[0]);
  return ends[1];
}

const BadOutput kBadOutputs[] = {
    {"DebugFolderRemoved",
     [](const InputFolder& f) {
       fs::remove_all(f.debug);
       return open("/dev/null", O_WRONLY);
     }},
    {"ReadOnlyDescriptor",
     [](const InputFolder& f) { return open((f.input + "p0_copy").c_str(), O_RDONLY | O_CREAT, 0600); }},
    {"FullDevice", [](const InputFolder&) { return open("/dev/full", O_WRONLY); }},
    {"PipeWithoutReader", [](const InputFolder&) { return ClosedPipe(); }},
};

class FailedEnrollTest : public TrainerRecoveryTest,
                         public ::testing::WithParamInterface<BadOutput> {};

TEST_P(FailedEnrollTest, ClosesTheDescriptor) {
  const KIVE_Trainer_init_parameters params = TrainerParams(folder_.Params());
  ASSERT_EQ(KIVE_Trainer_init(&params), 1);
  ASSERT_NO_FATAL_FAILURE(SetRequired(1));
  ASSERT_EQ(Say(Spoken(0)).status, kive_ready_to_enroll);
  const int fd = GetParam().open_output(folder_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KIVE_Trainer_enroll(fd), 0);
  EXPECT_TRUE(DescriptorClosed(fd));
  EXPECT_EQ(KIVE_Trainer_release(), 1);
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailedEnrollTest, ::testing::ValuesIn(kBadOutputs),
                         [](const ::testing::TestParamInfo<BadOutput>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TrainerRecoveryTest, RefusedCallsCloseTheDescriptorTooAndANegativeOneIsRefused) {
  const KIVE_Trainer_init_parameters params = TrainerParams(folder_.Params());
  const std::string recording = folder_.input + "recording.raw";
  {
    std::ofstream out(recording, std::ios::binary);
    const std::vector<short> pcm = Spoken(0);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(2 * pcm.size()));
  }
  ASSERT_EQ(KIVE_Trainer_init(&params), 1);
  int confidence = -1;
  struct Row {
    const char* name;
    std::function<int(int)> call;
  };
  const Row rows[] = {
      {"enroll before all utterances", [](int fd) { return KIVE_Trainer_enroll(fd); }},
      {"backgroundUpdate while initialised",
       [&](int fd) { return KIVE_Trainer_backgroundUpdate(&params, recording.c_str(), fd, &confidence); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(row.call(fd), 0);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Wrong API Call Flow! PrevState(1)"),
              std::string::npos);
    EXPECT_TRUE(DescriptorClosed(fd));
    LogCapture log;
    EXPECT_EQ(row.call(-1), 0);
    EXPECT_TRUE(HasCheckLine(log, "(outputFd >= 0)"));
    EXPECT_EQ(trainer::CurrentState(), 1);
    ASSERT_EQ(KIVE_Trainer_release(), 1);
    ASSERT_EQ(KIVE_Trainer_init(&params), 1);
  }
  // While latched, the call fails at once and still closes it.
  ASSERT_EQ(KIVE_Trainer_inputSignal(1, Spoken(0).data(), 160), 0);
  const int fd = open("/dev/null", O_WRONLY);
  EXPECT_EQ(KIVE_Trainer_enroll(fd), 0);
  EXPECT_TRUE(DescriptorClosed(fd));
}

}  // namespace
}  // namespace kiv::test
