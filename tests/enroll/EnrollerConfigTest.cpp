// The Enroller's configuration files p0, pd0 and pv0: defaults, values read, and
// every refusal with its log lines and thrown text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "enroll/EnrollerConfig.h"
#include "enroll/FolderUtils.h"
#include "support/EnrollFixtures.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Every log line checked in this test begins with this tag, the error lines as well as the check
// lines.
constexpr char kTag[] = "kivwordspot[---]";
// Check lines name the source file of the failed condition, so this text has to follow if that
// code moves.
constexpr char kSource[] = "src/enroll/EnrollerConfig.cpp";

// Gives each test an own folder and log capture, and compares the number of open descriptors
// before and after. A loader that throws must have closed its file too.
class ConfigTest : public ::testing::Test {
 protected:
  // The folder and the log capture are built before this count and destroyed after the one in
  // TearDown, so descriptors they might hold appear in both numbers and cancel out.
  void SetUp() override { fds_ = OpenFdCount(); }
  void TearDown() override {
    EXPECT_EQ(OpenFdCount(), fds_) << "a configuration file was left open";
  }

  EnrollFolder folder_;
  LogCapture log_;
  int fds_ = 0;
};

// ---------------------------------------------------------------------------
// Refusals

enum class Loader { kCommon, kDiagnosis, kVad };

// The names must match the functions exactly, since both the check line and the line about a
// corrupted file contain them.
const char* LoaderName(Loader l) {
  switch (l) {
    case Loader::kCommon:
      return "LoadEnrollCommonConfigs";
    case Loader::kDiagnosis:
      return "LoadDiagnosisConfigs";
    case Loader::kVad:
      return "LoadVadConfigs";
  }
  // The switch covers each enumerator; this return only gives the function a value on the path the
  // compiler still considers possible.
  return "";
}

// These names serve both to write the test file and to build the path expected in the log lines.
const char* FileName(Loader l) {
  switch (l) {
    case Loader::kCommon:
      return "p0";
    case Loader::kDiagnosis:
      return "pd0";
    case Loader::kVad:
      return "pv0";
  }
  return "";
}

// Gives each loader a fresh struct and drops both the struct and the return value, because the
// refusal tests look only at the exception and the log.
void RunLoader(Loader l, const std::string& dir) {
  switch (l) {
    case Loader::kCommon: {
      EnrollCommonConfigs cfg;
      LoadEnrollCommonConfigs(&cfg, dir.c_str());
      break;
    }
    case Loader::kDiagnosis: {
      DiagnosisConfigs cfg;
      LoadDiagnosisConfigs(&cfg, dir.c_str());
      break;
    }
    case Loader::kVad: {
      VadConfigs cfg;
      LoadVadConfigs(&cfg, dir.c_str());
      break;
    }
  }
}

// Anything but kNothing means two log lines, the error and then the check. kCannotOpen applies to
// p0 alone in the table, since a missing pd0 or pv0 is not refused.
enum class Before { kNothing, kCorrupted, kEmpty, kCannotOpen };

// The two condition texts differ only where a macro is involved: the log shows NULL as written in
// the source, while the exception carries its expansion, __null with GCC and Clang.
struct RefusalCase {
  const char* name;
  Loader loader;
  const char* content;  // nullptr: no file
  const char* written;  // the condition as the check line shows it
  const char* thrown;   // as the exception carries it
  Before before;        // the error line in front of the check line
};

// GoogleTest finds this by name and prints the case name in its messages instead of the raw bytes
// of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to the existing fixture, so the descriptor check in
// TearDown runs for each refusal as well.
class ConfigRefusal : public ConfigTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConfigRefusal, LogsItsLinesAndThrowsTheCondition) {
  const RefusalCase& c = GetParam();
  const std::string path = folder_.p23 + FileName(c.loader);
  // A null content leaves the file absent, while an empty string creates a file of 0 bytes. The
  // two are refused with different error lines.
  if (c.content != nullptr) folder_.WriteText(FileName(c.loader), c.content);

  EXPECT_EQ(LogicErrorText([&] { RunLoader(c.loader, folder_.p23); }), c.thrown);

  const std::vector<std::string> lines = log_.texts();
  const size_t expected_lines = c.before == Before::kNothing ? 1 : 2;
  // This must be fatal, because the code below takes the first and last element and would read
  // from an empty vector if nothing was logged.
  ASSERT_EQ(lines.size(), expected_lines);
  // The check line comes last because the error line is logged before the condition fails. With a
  // single line, first and last are the same.
  const std::string& check = lines.back();
  EXPECT_TRUE(IsCheckLine(check, kTag, c.written, kSource, LoaderName(c.loader))) << check;
  switch (c.before) {
    case Before::kNothing:
      break;
    case Before::kCorrupted:
      EXPECT_EQ(lines[0], std::string(kTag) + ": [P2.3 enroll]: " + LoaderName(c.loader) +
                              ": Corrupted file: " + path + "\n\n");
      break;
    case Before::kEmpty:
      EXPECT_EQ(lines[0], std::string(kTag) + ": [Error] Empty file: " + path + "\n\n");
      break;
    case Before::kCannotOpen:
      EXPECT_EQ(lines[0], std::string(kTag) + ": [Error] Cannot open file: " + path + "\n\n");
      break;
  }
}

// The fields after the bin range: the two alphas, the wait and garbage lengths, the initial
// silence, and the silence, speech and time-out counts. All of them are valid, so only the head
// can cause a refusal.
constexpr char kGoodVadTail[] = " 0.95 0.95 0 0 10 25 40 500\n";

// Puts version 2 in front and the valid tail behind the threshold, start bin and end bin. Pv0("10
// 5 5") gives "2 10 5 5 0.95 0.95 0 0 10 25 40 500".
std::string Pv0(const std::string& head) { return "2 " + head + kGoodVadTail; }

// pv0 cases are built from a good file with one field changed.
const std::string kPv0Snr = Pv0("-1 0 129");
// The table keeps plain pointers into these strings, so they have to be objects that live as long
// as the tests; a temporary would leave the pointer dangling.
const std::string kPv0StartNeg = Pv0("10 -1 129");
// A start of 130 also lies above the end of 129. The expected text names the start's upper bound,
// so that check has to come before the comparison of the two bins.
const std::string kPv0StartHigh = Pv0("10 130 129");
// An end of -1 breaks two rules, being negative and below the start of 0. The negative check is
// expected to report first.
const std::string kPv0EndNeg = "2 10 0 -1 0.95 0.95 0 0 10 25 40 500";
// The range must hold at least one step: an end equal to the start is refused, not taken as a
// single bin.
const std::string kPv0EndEqual = Pv0("10 5 5");
const std::string kPv0EndHigh = Pv0("10 0 130");

// Three kinds of rows: a value out of range logs its own check line only; a file that runs out of
// fields is logged as corrupted and throws "(false)"; a missing or empty file is logged by the
// code that opens it. Where a row breaks two rules, its text pins the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusal,
    ::testing::Values(
        RefusalCase{"P0Missing", Loader::kCommon, nullptr, "((config_file) != NULL)",
                    "((config_file) != __null)", Before::kCannotOpen},
        RefusalCase{"P0Empty", Loader::kCommon, "", "fileSize > 0", "fileSize > 0", Before::kEmpty},
        RefusalCase{"P0Version", Loader::kCommon, "101 1 -6 9.2 3 0.6 1.62 0.2",
                    "(cfg->version == 100)", "(cfg->version == 100)", Before::kNothing},
        RefusalCase{"P0NoSubModel", Loader::kCommon, "100 0 -6 9.2 3 0.6 1.62 0.2",
                    "(cfg->num_sub_model >= 1)", "(cfg->num_sub_model >= 1)", Before::kNothing},
        RefusalCase{"P0MoreSubModelsThanSlots", Loader::kCommon, "100 11 -6 9.2 3 0.6 1.62 0.2",
                    "(cfg->num_sub_model <= 10)", "(cfg->num_sub_model <= 10)", Before::kNothing},
        RefusalCase{"P0EndsAfterSnrEnd", Loader::kCommon, "100 1 -6 9.2\n", "(false)", "(false)",
                    Before::kCorrupted},
        RefusalCase{"P0EndsBeforeLastField", Loader::kCommon, "100 1 -6 9.2 3 0.6 1.62", "(false)",
                    "(false)", Before::kCorrupted},
        RefusalCase{"P0EndsAfterVersion", Loader::kCommon, "100", "(false)", "(false)",
                    Before::kCorrupted},
        RefusalCase{"Pd0Empty", Loader::kDiagnosis, "", "fileSize > 0", "fileSize > 0",
                    Before::kEmpty},
        RefusalCase{"Pd0Version", Loader::kDiagnosis, "2 5 0 0 0 0", "(cfg->version == 1)",
                    "(cfg->version == 1)", Before::kNothing},
        RefusalCase{"Pd0NoUtterance", Loader::kDiagnosis, "1 0 0 0 0 0", "(cfg->num_raw_utt >= 1)",
                    "(cfg->num_raw_utt >= 1)", Before::kNothing},
        RefusalCase{"Pd0ElevenUtterances", Loader::kDiagnosis, "1 11 0 0 0 0",
                    "(cfg->num_raw_utt <= 10)", "(cfg->num_raw_utt <= 10)", Before::kNothing},
        RefusalCase{"Pd0EndsInTheFloats", Loader::kDiagnosis, "1 5 0 0 0", "(false)", "(false)",
                    Before::kCorrupted},
        RefusalCase{"Pv0Empty", Loader::kVad, "", "fileSize > 0", "fileSize > 0", Before::kEmpty},
        RefusalCase{"Pv0Version", Loader::kVad, "1 10 0 129 0.95 0.95 0 0 10 25 40 500",
                    "(cfg->version == 2)", "(cfg->version == 2)", Before::kNothing},
        RefusalCase{"Pv0Threshold", Loader::kVad, kPv0Snr.c_str(), "(cfg->snr_threshold >= 0)",
                    "(cfg->snr_threshold >= 0)", Before::kNothing},
        RefusalCase{"Pv0StartNegative", Loader::kVad, kPv0StartNeg.c_str(), "(cfg->start_bin >= 0)",
                    "(cfg->start_bin >= 0)", Before::kNothing},
        RefusalCase{"Pv0StartHigh", Loader::kVad, kPv0StartHigh.c_str(), "(cfg->start_bin <= 129)",
                    "(cfg->start_bin <= 129)", Before::kNothing},
        RefusalCase{"Pv0EndNegative", Loader::kVad, kPv0EndNeg.c_str(), "(cfg->end_bin >= 0)",
                    "(cfg->end_bin >= 0)", Before::kNothing},
        RefusalCase{"Pv0EndAtStart", Loader::kVad, kPv0EndEqual.c_str(),
                    "(cfg->end_bin > cfg->start_bin)", "(cfg->end_bin > cfg->start_bin)",
                    Before::kNothing},
        RefusalCase{"Pv0EndHigh", Loader::kVad, kPv0EndHigh.c_str(), "(cfg->end_bin <= 129)",
                    "(cfg->end_bin <= 129)", Before::kNothing},
        RefusalCase{"Pv0AlphaInitNegative", Loader::kVad, "2 10 0 129 -0.1 0.95 0 0 10 25 40 500",
                    "(cfg->alpha_init >= 0)", "(cfg->alpha_init >= 0)", Before::kNothing},
        RefusalCase{"Pv0AlphaInitHigh", Loader::kVad, "2 10 0 129 1.5 0.95 0 0 10 25 40 500",
                    "(cfg->alpha_init <= 1)", "(cfg->alpha_init <= 1)", Before::kNothing},
        RefusalCase{"Pv0AlphaAfterNegative", Loader::kVad, "2 10 0 129 0.95 -1 0 0 10 25 40 500",
                    "(cfg->alpha_after_speech_start >= 0)", "(cfg->alpha_after_speech_start >= 0)",
                    Before::kNothing},
        RefusalCase{"Pv0AlphaAfterHigh", Loader::kVad, "2 10 0 129 0.95 2 0 0 10 25 40 500",
                    "(cfg->alpha_after_speech_start <= 1)", "(cfg->alpha_after_speech_start <= 1)",
                    Before::kNothing},
        RefusalCase{"Pv0Wait", Loader::kVad, "2 10 0 129 0.95 0.95 -1 0 10 25 40 500",
                    "(cfg->update_noise_wait_frame_num >= 0)",
                    "(cfg->update_noise_wait_frame_num >= 0)", Before::kNothing},
        RefusalCase{"Pv0Garbage", Loader::kVad, "2 10 0 129 0.95 0.95 0 -1 10 25 40 500",
                    "(cfg->init_garbage_length >= 0)", "(cfg->init_garbage_length >= 0)",
                    Before::kNothing},
        RefusalCase{"Pv0Silence", Loader::kVad, "2 10 0 129 0.95 0.95 0 0 -1 25 40 500",
                    "(cfg->init_silence_length >= 0)", "(cfg->init_silence_length >= 0)",
                    Before::kNothing},
        RefusalCase{"Pv0SilenceCount", Loader::kVad, "2 10 0 129 0.95 0.95 0 0 10 -1 40 500",
                    "(cfg->silence_count_th >= 0)", "(cfg->silence_count_th >= 0)",
                    Before::kNothing},
        RefusalCase{"Pv0SpeechCount", Loader::kVad, "2 10 0 129 0.95 0.95 0 0 10 25 -1 500",
                    "(cfg->speech_count_th >= 0)", "(cfg->speech_count_th >= 0)", Before::kNothing},
        RefusalCase{"Pv0TimeOut", Loader::kVad, "2 10 0 129 0.95 0.95 0 0 10 25 40 -1",
                    "(cfg->no_speech_count_th >= 0)", "(cfg->no_speech_count_th >= 0)",
                    Before::kNothing},
        RefusalCase{"Pv0EndsBeforeTimeOut", Loader::kVad, "2 10 0 129 0.95 0.95 0 0 10 25 40",
                    "(false)", "(false)", Before::kCorrupted}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Values read and defaults kept

TEST_F(ConfigTest, P0IsReadInFieldOrder) {
  // Newlines, spaces and a tab are mixed on purpose: the fields are told apart by order alone, and
  // any white space separates them.
  folder_.WriteText("p0", "100\n2\n-7.5 4.5 3\n0.8\t1.2 0.1\n");
  EnrollCommonConfigs cfg;
  ASSERT_EQ(LoadEnrollCommonConfigs(&cfg, folder_.p23.c_str()), 1);
  EXPECT_EQ(cfg.version, 100);
  EXPECT_EQ(cfg.num_sub_model, 2);
  EXPECT_FLOAT_EQ(cfg.snr_start, -7.5f);
  EXPECT_FLOAT_EQ(cfg.snr_end, 4.5f);
  EXPECT_FLOAT_EQ(cfg.snr_step, 3.0f);
  EXPECT_FLOAT_EQ(cfg.speed_start, 0.8f);
  EXPECT_FLOAT_EQ(cfg.speed_end, 1.2f);
  EXPECT_FLOAT_EQ(cfg.speed_step, 0.1f);
  // A successful load must be silent; this also catches a warning logged for a file that was read
  // well.
  EXPECT_TRUE(log_.lines().empty());
}

// A word is treated differently from a file that ends early. The word stops the reading without an
// error and the load succeeds, while a missing field is refused as corrupted.
TEST_F(ConfigTest, AWordInPlaceOfANumberKeepsTheDefaultsFromThereOn) {
  // Reading stops at the word; the speed fields keep 0.6, 1.62 and 0.2.
  folder_.WriteText("p0", "100 3 -3 6 3 fast 2.0 0.5\n");
  EnrollCommonConfigs cfg;
  ASSERT_EQ(LoadEnrollCommonConfigs(&cfg, folder_.p23.c_str()), 1);
  EXPECT_EQ(cfg.num_sub_model, 3);
  EXPECT_FLOAT_EQ(cfg.snr_start, -3.0f);
  EXPECT_FLOAT_EQ(cfg.snr_end, 6.0f);
  EXPECT_FLOAT_EQ(cfg.speed_start, 0.6f);
  // The file holds 2.0 and 0.5 after the word, so 1.62 here and 0.2 below show that reading does
  // not resume behind it.
  EXPECT_FLOAT_EQ(cfg.speed_end, 1.62f);
  EXPECT_FLOAT_EQ(cfg.speed_step, 0.2f);

  folder_.WriteText("pd0", "1 many 0 0 0 0\n");
  DiagnosisConfigs diagnosis;
  ASSERT_EQ(LoadDiagnosisConfigs(&diagnosis, folder_.p23.c_str()), 1);
  EXPECT_EQ(diagnosis.num_raw_utt, 5);

  // The word stands in the sixth field. The five before it are taken from the file, and the sevens
  // behind it are ignored, so the silence length stays 10 and the time-out 500.
  folder_.WriteText("pv0", "2 12 3 100 0.9 soft 7 7 7 7 7 7\n");
  VadConfigs vad;
  ASSERT_EQ(LoadVadConfigs(&vad, folder_.p23.c_str()), 1);
  EXPECT_FLOAT_EQ(vad.snr_threshold, 12.0f);
  EXPECT_EQ(vad.end_bin, 100);
  EXPECT_FLOAT_EQ(vad.alpha_init, 0.9f);
  EXPECT_FLOAT_EQ(vad.alpha_after_speech_start, 0.95f);
  EXPECT_EQ(vad.init_silence_length, 10);
  EXPECT_EQ(vad.no_speech_count_th, 500);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ConfigTest, AWordInPlaceOfTheVersionLeavesTheDefaultVersionToTheCheck) {
  // p0's default version 1 is not the 100 it needs; pv0's default 2 is.
  folder_.WriteText("p0", "version 100 1\n");
  // The checks run on whatever the struct holds once reading has stopped. Nothing was read here,
  // so it is the default version that fails.
  EXPECT_EQ(LogicErrorText([&] {
              EnrollCommonConfigs cfg;
              LoadEnrollCommonConfigs(&cfg, folder_.p23.c_str());
            }),
            "(cfg->version == 100)");
  // The first field already stops the reading, so the whole struct keeps its defaults, and these
  // pass every check of this loader.
  folder_.WriteText("pv0", "two\n");
  VadConfigs vad;
  EXPECT_EQ(LoadVadConfigs(&vad, folder_.p23.c_str()), 1);
  EXPECT_EQ(vad.version, 2);
}

// Only p0 is required. Without pd0 or pv0 the loaders return 1 and log nothing, so a host cannot
// tell from the log that defaults are in use.
TEST_F(ConfigTest, AbsentOptionalFilesLeaveTheDefaults) {
  DiagnosisConfigs diagnosis;
  ASSERT_EQ(LoadDiagnosisConfigs(&diagnosis, folder_.p23.c_str()), 1);
  EXPECT_EQ(diagnosis.version, 1);
  EXPECT_EQ(diagnosis.num_raw_utt, 5);
  EXPECT_FLOAT_EQ(diagnosis.reserved[0], -100000.0f);
  EXPECT_FLOAT_EQ(diagnosis.reserved[3], 100000.0f);

  VadConfigs vad;
  ASSERT_EQ(LoadVadConfigs(&vad, folder_.p23.c_str()), 1);
  // The values are positional and must follow the field order of the struct, which is also the
  // order in the file.
  const VadConfigs expected{2, 10.0f, 0, 129, 0.95f, 0.95f, 0, 0, 10, 25, 40, 500};
  // Comparing bytes covers all fields at once, including any this test does not name. It needs
  // exactly equal floats and a struct without padding.
  EXPECT_EQ(std::memcmp(&vad, &expected, sizeof(vad)), 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ConfigTest, Pd0AndPv0AreReadWhenPresent) {
  folder_.WriteText("pd0", "1 3 -1 1 -2 2\n");
  DiagnosisConfigs diagnosis;
  ASSERT_EQ(LoadDiagnosisConfigs(&diagnosis, folder_.p23.c_str()), 1);
  EXPECT_EQ(diagnosis.num_raw_utt, 3);
  // The four numbers after the utterance count fill the reserved fields in order, so index 2 takes
  // the third, -2.
  EXPECT_FLOAT_EQ(diagnosis.reserved[2], -2.0f);

  folder_.WriteText("pv0", "2 6.5 2 120 0.5 0.75 3 1 12 20 30 300\n");
  VadConfigs vad;
  ASSERT_EQ(LoadVadConfigs(&vad, folder_.p23.c_str()), 1);
  // Each value differs from its default except the version, so a field that was skipped or read in
  // the wrong place would show up.
  const VadConfigs expected{2, 6.5f, 2, 120, 0.5f, 0.75f, 3, 1, 12, 20, 30, 300};
  EXPECT_EQ(std::memcmp(&vad, &expected, sizeof(vad)), 0);
}

// ---------------------------------------------------------------------------
// Folder texts and paths

TEST(FolderUtils, SeparatorAtTheEnd) {
  // A null folder passes in spite of the function's name, so a true result does not mean that the
  // pointer may be used.
  EXPECT_TRUE(CheckDirNotNullAndEndWithSeparator(nullptr));
  EXPECT_TRUE(CheckDirNotNullAndEndWithSeparator("/data/in/"));
  EXPECT_TRUE(CheckDirNotNullAndEndWithSeparator("C:\\in\\"));
  EXPECT_TRUE(CheckDirNotNullAndEndWithSeparator("/"));
  EXPECT_FALSE(CheckDirNotNullAndEndWithSeparator("/data/in"));
  // An empty text has no last character to look at and counts as having no separator.
  EXPECT_FALSE(CheckDirNotNullAndEndWithSeparator(""));
}

TEST_F(ConfigTest, AFolderTooLongForThePathIsRefusedBeforeAnyOpen) {
  // 1021 characters plus "pd0" do not fit 1024 with the terminator; 1020 do.
  const std::string fits = "/" + std::string(1018, 'a') + "/";
  // One character more than the text above: 1 + 1019 + 1 = 1021, and with "pd0" and the terminator
  // 1025 bytes are needed.
  const std::string too_long = "/" + std::string(1019, 'a') + "/";
  char path[kPathCapacity];
  JoinFolderPath(path, sizeof(path), fits.c_str(), "pd0");
  EXPECT_EQ(std::string(path), fits + "pd0");

  // pd0 is optional, so a path cut to end in "pd" would look like an absent file and silently load
  // the defaults. The exception keeps the two situations apart.
  EXPECT_EQ(LogicErrorText([&] {
              DiagnosisConfigs cfg;
              LoadDiagnosisConfigs(&cfg, too_long.c_str());
            }),
            "(path_len >= 0 && (size_t)path_len < capacity)");
  const std::vector<std::string> lines = log_.texts();
  // A single line shows that the failure came before the file was opened; no line about a file
  // precedes it.
  ASSERT_EQ(lines.size(), 1u);
  // The check sits inside the path function, so the line names that function and not the loader
  // that called it.
  EXPECT_TRUE(IsCheckLine(lines[0], kTag, "(path_len >= 0 && (size_t)path_len < capacity)", kSource,
                          "JoinFolderPath"));
  // The buffer still holds the long path joined earlier, so the empty text checked next proves
  // that the refused call cleared it.
  EXPECT_EQ(LogicErrorText([&] { JoinFolderPath(path, sizeof(path), too_long.c_str(), "p0x"); }),
            "(path_len >= 0 && (size_t)path_len < capacity)");
  EXPECT_STREQ(path, "") << "a cut path must not name another file";
}

}  // namespace
}  // namespace kiv::test
