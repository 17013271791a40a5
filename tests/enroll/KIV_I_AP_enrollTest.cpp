// The enrollment service over real input folders: what a failed init takes down,
// the checks of init, the keyword verifier's two rounds over the 100-block ring,
// the block count of diagnosis.txt, and a failing close of that file.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "enroll/KIV_I_AP_enroll.h"
#include "enroll/P23_enroll.h"
#include "gen/VerifierGen.h"
#include "support/EnrollFixtures.h"
#include "support/EnrollerFolders.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/ServiceFolder.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

constexpr char kDebugFolderCheck[] =
    "(CheckDirNotNullAndEndWithSeparator(parameters->debugFolder))";
constexpr char kDebugLengthCheck[] =
    "(strlen(parameters->debugFolder) < sizeof(s.diagnosis_path) - 32)";
constexpr char kSilenceCheck[] = "(P23_enroll_getVadSilenceCountTh() + 40 <= 100)";

std::string Pv0(int silence_count) {
  return "2\n10.0\n0 129\n0.95 0.95\n0 0 10\n" + std::to_string(silence_count) + " 40 500\n";
}

// A verifier that passes every scored block and detects after `passes` of them
// in a row: whether an attempt is accepted depends only on how many blocks the
// verifier has seen since the push-to-talk.
void WritePassCountVerifier(const std::string& dir, int passes) {
  using namespace kive_gen;
  ASSERT_TRUE(ConstantNet(kVerifierWidth, 1.0f).WriteTo(dir));
  ASSERT_TRUE(WriteBinary(dir + "pn1",
                          Pn1Bytes({PnFloat("Th_Main_Arr_0", 0.0f), PnFloat("Th_Main_Arr_1", 0.0f),
                                    PnFloat("Th_Main_Arr_4", static_cast<float>(passes))})));
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

// Resident memory once the allocator has handed back what it holds free.
long ResidentBytes() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
  long pages = 0;
  long resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

struct Attempt {
  int status = 0;  // the diagnosis that ended it
  int blocks = 0;  // blocks fed since the push-to-talk
};

// Feeds a recording block by block until a diagnosis other than 10002, then
// constructs as the formal layer does.
Attempt Speak(const std::vector<short>& pcm) {
  Attempt a;
  for (size_t i = 0; i + 160 <= pcm.size(); i += 160) {
    EXPECT_EQ(KIV_I_AP_enroll_inputMic(0, &pcm[i], 160), 1);
    ++a.blocks;
    P23_enroll_diagnosis_result r{};
    a.status = KIV_I_AP_enroll_diagnose(&r);
    if (a.status == 10002) continue;
    EXPECT_EQ(static_cast<int>(r.status), a.status);
    if (a.status == 10004 || a.status == 10001 || a.status == 10008) {
      int confidence = -1;
      EXPECT_EQ(KIV_I_AP_enroll_constructEnrollData(&confidence, &r), a.status);
    }
    return a;
  }
  ADD_FAILURE() << "the recording ended before its attempt did";
  return a;
}

// ---------------------------------------------------------------------------
// Init

class ServiceInitTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_FALSE(mem::IsTracking()) << "the tracker was left running"; }

  InputFolder folder_;
  LogCapture log_;
};

// A way for init to fail late or early, and what it must report.
struct InitFailure {
  const char* name;
  const char* thrown;
  void (*arrange)(const InputFolder&);
  void (*restore)(const InputFolder&);
  bool missing_debug;
};

TEST_F(ServiceInitTest, FailedInitsTakeDownWhatTheySetUp) {
  const InitFailure kinds[] = {
      {"debug folder missing", "((s.diagnosis_file) != __null)", [](const InputFolder&) {},
       [](const InputFolder&) {}, true},
      {"network missing", "((model_file) != __null)",
       [](const InputFolder& f) { fs::rename(f.f.p23 + "model_0.bin", f.f.p23 + "model_0.away"); },
       [](const InputFolder& f) { fs::rename(f.f.p23 + "model_0.away", f.f.p23 + "model_0.bin"); },
       false},
      {"verifier network missing", "((ModelBinFile) != __null)",
       [](const InputFolder& f) { fs::rename(f.p25 + "KerasModel", f.p25 + "KerasModel.away"); },
       [](const InputFolder& f) { fs::rename(f.p25 + "KerasModel.away", f.p25 + "KerasModel"); },
       false},
      {"silence count beyond the ring", kSilenceCheck,
       [](const InputFolder& f) { f.f.WriteText("pv0", Pv0(61)); },
       [](const InputFolder& f) { fs::remove(f.f.p23 + "pv0"); }, false},
  };
  const std::string missing_debug = folder_.input + "no_such_folder/";
  const int fds = OpenFdCount();
  long first_rss = 0;
  long last_rss = 0;
  for (int i = 0; i < 20; ++i) {
    const InitFailure& kind = kinds[i % 4];
    SCOPED_TRACE(std::string(kind.name) + ", attempt " + std::to_string(i));
    kind.arrange(folder_);
    const P23_enroll_init_parameters p =
        folder_.Params(kind.missing_debug ? missing_debug.c_str() : folder_.debug.c_str());
    log_.clear();
    const std::string thrown = LogicErrorText([&] { KIV_I_AP_enroll_init(&p); });
    kind.restore(folder_);
    EXPECT_EQ(thrown, kind.thrown);
    EXPECT_FALSE(mem::IsTracking());
    EXPECT_EQ(OpenFdCount(), fds) << "a file was left open";
    if (kind.missing_debug) {
      // The folder ends with a separator and the name is joined with another.
      bool named = false;
      for (const std::string& line : log_.texts()) {
        named = named || line.find("Cannot open file: " + missing_debug + "/diagnosis.txt") !=
                             std::string::npos;
      }
      EXPECT_TRUE(named);
    }
    (i == 0 ? first_rss : last_rss) = ResidentBytes();
  }
  // The first failure set everything up once; each training set left behind
  // would add more than ten megabytes resident, even with this small folder. A
  // user-mode emulator keeps bookkeeping of its own for every mapping the process
  // makes and gives back, so there resident memory grows with each init's large
  // blocks even when every one of them is returned.
  if (std::getenv("KIVE_EMULATED") == nullptr) {
    EXPECT_LT(last_rss - first_rss, 4l << 20) << "first " << first_rss << ", last " << last_rss;
  }

  const P23_enroll_init_parameters good = folder_.Params();
  ASSERT_EQ(KIV_I_AP_enroll_init(&good), 1);
  EXPECT_TRUE(mem::IsTracking());
  EXPECT_EQ(P23_enroll_getPushToTalk(), 1);
  EXPECT_EQ(KIV_I_AP_enroll_release(), 1);
  EXPECT_EQ(OpenFdCount(), fds);
}

// A folder of exactly `length` characters, ending with '/', under base.
std::string FolderOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    size_t take = std::min<size_t>(length - path.size(), 201);
    if (length - path.size() - take == 1) --take;  // no component of "/" alone
    path += std::string(take - 1, 'd') + "/";
  }
  fs::create_directories(path);
  return path;
}

TEST_F(ServiceInitTest, DebugFolderIsCheckedBeforeItsLength) {
  const std::string at_limit = FolderOfLength(folder_.input, 991);
  const std::string over_limit = FolderOfLength(folder_.input + "x", 992);
  ASSERT_EQ(at_limit.size(), 991u);
  ASSERT_EQ(over_limit.size(), 992u);
  const std::string no_separator = folder_.debug.substr(0, folder_.debug.size() - 1);
  struct Row {
    const char* name;
    const char* folder;
    const char* thrown;
  };
  const Row rows[] = {
      {"null", nullptr, kDebugFolderCheck},
      {"empty", "", kDebugFolderCheck},
      {"no separator", no_separator.c_str(), kDebugFolderCheck},
      {"992 characters", over_limit.c_str(), kDebugLengthCheck},
      {"991 characters", at_limit.c_str(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const P23_enroll_init_parameters p = folder_.Params(row.folder);
    EXPECT_EQ(LogicErrorText([&] { KIV_I_AP_enroll_init(&p); }), row.thrown);
    if (row.thrown[0] != '\0') {
      EXPECT_FALSE(mem::IsTracking());
      continue;
    }
    EXPECT_EQ(KIV_I_AP_enroll_release(), 1);
    EXPECT_TRUE(fs::exists(std::string(row.folder) + "/diagnosis.txt"));
  }
}

TEST_F(ServiceInitTest, SilenceCountMustLeaveFortyBlocksOfTheRing) {
  for (const auto& [silence, thrown] : {std::pair<int, const char*>{61, kSilenceCheck}, {60, ""}}) {
    SCOPED_TRACE(silence);
    folder_.f.WriteText("pv0", Pv0(silence));
    const P23_enroll_init_parameters p = folder_.Params();
    EXPECT_EQ(LogicErrorText([&] { KIV_I_AP_enroll_init(&p); }), thrown);
    if (thrown[0] == '\0') {
      EXPECT_EQ(P23_enroll_getVadSilenceCountTh(), silence);
      EXPECT_EQ(KIV_I_AP_enroll_release(), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Listening

class ServiceTest : public ::testing::Test {
 protected:
  void Init() {
    const P23_enroll_init_parameters p = folder_.Params();
    ASSERT_EQ(KIV_I_AP_enroll_init(&p), 1);
  }
  void TearDown() override {
    if (mem::IsTracking()) {
      EXPECT_EQ(KIV_I_AP_enroll_release(), 1);
    }
  }

  InputFolder folder_;
};

TEST_F(ServiceTest, DiagnosisCountsTheVerifiersBlocksSinceInit) {
  ASSERT_NO_FATAL_FAILURE(Init());
  const Attempt first = Speak(Utterance(60, 11));
  ASSERT_EQ(first.status, 10004);
  ASSERT_EQ(P23_enroll_getPushToTalk(), 0);

  // Not listening: the blocks reach neither the verifier nor the Enroller.
  const std::vector<short> loud = Utterance(60, 12);
  for (int b = 0; b < 150; ++b) {
    ASSERT_EQ(KIV_I_AP_enroll_inputMic(0, &loud[160 * static_cast<size_t>(b)], 160), 1);
    P23_enroll_diagnosis_result r{};
    ASSERT_EQ(KIV_I_AP_enroll_diagnose(&r), 10011);
    EXPECT_EQ(r.status, 10011u);
    int confidence = -1;
    ASSERT_EQ(KIV_I_AP_enroll_constructEnrollData(&confidence, &r), 10011);
  }
  int collected = -1;
  EXPECT_EQ(KIV_I_AP_enroll_getIntValueArg(90001, &collected), 1);
  EXPECT_EQ(collected, 1);

  ASSERT_EQ(KIV_I_AP_enroll_pushToTalk(), 1);
  const Attempt quiet = Speak(WhiteNoise(160 * 600, 30.0, 13));
  ASSERT_EQ(quiet.status, 10003);
  ASSERT_EQ(KIV_I_AP_enroll_pushToTalk(), 1);
  const Attempt second = Speak(Utterance(70, 14));
  ASSERT_EQ(second.status, 10004);
  ASSERT_EQ(KIV_I_AP_enroll_release(), 1);
  EXPECT_EQ(folder_.DiagnosisLines(),
            (std::vector<std::string>{
                std::to_string(first.blocks) + ", valid",
                std::to_string(first.blocks + quiet.blocks + second.blocks) + ", valid"}));

  // Only init starts the count again.
  ASSERT_NO_FATAL_FAILURE(Init());
  const Attempt again = Speak(Utterance(60, 15));
  ASSERT_EQ(again.status, 10004);
  ASSERT_EQ(KIV_I_AP_enroll_release(), 1);
  EXPECT_EQ(folder_.DiagnosisLines(),
            std::vector<std::string>{std::to_string(again.blocks) + ", valid"});
}

TEST_F(ServiceTest, BlocksAreRefusedOffChannelZeroEvenWhileNotListening) {
  ASSERT_NO_FATAL_FAILURE(Init());
  const std::vector<short> block(160, 0);
  EXPECT_EQ(LogicErrorText([&] { KIV_I_AP_enroll_inputMic(1, block.data(), 160); }),
            "(channelIndex == 0)");
  ASSERT_EQ(KIV_I_AP_enroll_setIntValueArg(101, 0), 1);
  ASSERT_EQ(P23_enroll_getPushToTalk(), 0);
  EXPECT_EQ(LogicErrorText([&] { KIV_I_AP_enroll_inputMic(-1, block.data(), 160); }),
            "(channelIndex == 0)");
}

// ---------------------------------------------------------------------------
// The verifier's rounds. With the pass-count verifier an attempt of n blocks is
// accepted in round 1 when n >= 5 K (a scored block every fifth), and otherwise
// in round 2 when the replayed blocks bring the count up: n + replayed >= 5 K.

struct RingCase {
  const char* name;
  int speech_blocks;
  bool wraps;  // the attempt is longer than the ring
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class ServiceRingTest : public ::testing::TestWithParam<RingCase> {
 protected:
  // One attempt over the same recording with a verifier that needs `passes`.
  Attempt Run(int passes) {
    WritePassCountVerifier(folder_.p25, passes);
    const P23_enroll_init_parameters p = folder_.Params();
    EXPECT_EQ(KIV_I_AP_enroll_init(&p), 1);
    const Attempt a = Speak(Utterance(GetParam().speech_blocks, 21));
    EXPECT_EQ(KIV_I_AP_enroll_release(), 1);
    return a;
  }

  InputFolder folder_;
};

TEST_P(ServiceRingTest, ReplayBringsTheVerifierExactlyTheRingsBlocks) {
  // More passes than the attempt and its replay together could bring: n blocks.
  const Attempt probe = Run(1000);
  ASSERT_EQ(probe.status, 10008);
  const int n = probe.blocks;
  const int m = std::min(n, 100);
  // Made so that a replay of one block less, or of five more, changes the verdict.
  ASSERT_EQ(n > 100, GetParam().wraps) << n;
  ASSERT_EQ((n + m) % 5, 0) << n << ": the recording no longer gives the attempt it was made for";
  EXPECT_EQ(folder_.DiagnosisLines(), std::vector<std::string>{std::to_string(n) + ", mismatched"});

  // The most passes that round 2 can still reach, and one more.
  const int reachable = (n + m) / 5;
  ASSERT_GT(5 * reachable, n) << "round 1 alone would accept";
  const Attempt accepted = Run(reachable);
  EXPECT_EQ(accepted.blocks, n);
  EXPECT_EQ(accepted.status, 10004);
  EXPECT_EQ(folder_.DiagnosisLines(), std::vector<std::string>{std::to_string(n) + ", valid"});

  const Attempt rejected = Run(reachable + 1);
  EXPECT_EQ(rejected.blocks, n);
  EXPECT_EQ(rejected.status, 10008);
  EXPECT_EQ(folder_.DiagnosisLines(), std::vector<std::string>{std::to_string(n) + ", mismatched"});
}

INSTANTIATE_TEST_SUITE_P(Attempts, ServiceRingTest,
                         ::testing::Values(RingCase{"ShorterThanTheRing", 33, false},
                                           RingCase{"LongerThanTheRing", 203, true}),
                         [](const ::testing::TestParamInfo<RingCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// A failing close of diagnosis.txt. Each line is flushed as it is written, so a
// full disk or a file-size limit at release finds nothing left to write; the
// close itself fails when the descriptor under the stream is gone. Run in a
// child so the half-closed stream stays there.

// Closes, under the library's stream, the descriptor open on path.
bool CloseDescriptorOf(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == fs::path(path)) {
      return ::close(std::stoi(entry.path().filename().string())) == 0;
    }
  }
  return false;
}

TEST_F(ServiceTest, FailedCloseOfDiagnosisFileStillReleasesEverything) {
  ASSERT_NO_FATAL_FAILURE(Init());
  const Attempt first = Speak(Utterance(60, 31));
  ASSERT_EQ(first.status, 10004);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!CloseDescriptorOf(fs::canonical(folder_.debug).string() + "/diagnosis.txt")) _exit(2);
    const std::string thrown = LogicErrorText([] { KIV_I_AP_enroll_release(); });
    if (thrown != "((fclose(s.diagnosis_file)) != (-1))") _exit(3);
    // The steps after the close ran: the tracker is stopped, nothing is held.
    if (mem::IsTracking()) _exit(4);
    if (KIV_I_AP_enroll_release() != 1) _exit(5);
    // The line was on disk before the close.
    if (folder_.DiagnosisLines() != std::vector<std::string>{std::to_string(first.blocks) + ", valid"}) _exit(8);
    const P23_enroll_init_parameters p = folder_.Params();
    if (LogicErrorText([&] { KIV_I_AP_enroll_init(&p); }) != "") _exit(6);
    if (KIV_I_AP_enroll_release() != 1) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no descriptor found; 3: the close did not fail as it "
                                       "should; 4: the tracker kept running; 5: a second release "
                                       "failed; 6, 7: the next init or its release failed; 8: "
                                       "diagnosis.txt lost its line";
}

}  // namespace
}  // namespace kiv::test
