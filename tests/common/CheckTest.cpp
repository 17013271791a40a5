// Checks: the exact line a failed check logs, the text it throws, the order of
// the error lines in front of it, and the error latch.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Check.h"
#include "common/FileGuard.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"
#include "support/Thrown.h"
#include "trb_error_singleton.h"

namespace kiv::test {
namespace {

// Makes the check macros fail inside small helpers and compares what they log and throw with
// literal expectations. A helper stores the line number of its check through a reference before
// the check throws, so a test has to run the helper first and build the expected log text
// afterwards. Two parameterized suites run the helpers from tables: one for checks that log a
// single line, one for checks that put an error line in front. The remaining tests cover checks
// that hold, single evaluation of arguments, file closing and the error latch. LogCapture collects
// the lines while it is in scope.
constexpr char kThisFile[] = "tests/common/CheckTest.cpp";

// The condition is placed between "CHECK(" and ")" as it stands, so a logged text with its own
// parentheses shows up doubled: "(false)" gives CHECK((false)), while "fileSize > 0" gives
// CHECK(fileSize > 0).
std::string ExpectedCheckLine(const std::string& tag, const std::string& cond, unsigned line,
                              const std::string& func) {
  return tag + ": CHECK(" + cond + ") fails: \"" + kThisFile + "\", " + std::to_string(line) +
         "L: " + func + "\n\n";
}

// An empty list passes without checking anything, so callers assert the number of lines first.
void ExpectErrorPriority(const std::vector<LogLine>& lines) {
  for (const LogLine& l : lines) EXPECT_EQ(l.priority, 6) << l.text;
}

// Each helper fails one check and reports the line the check is on.

void PlainCondition(unsigned& line) {
  const int x = 159;
  // The number is stored before the check because nothing after a throwing check runs. The check
  // must stay on the very next line; a line put between the two makes the expected number wrong.
  line = __LINE__ + 1;
  CHECK((x == 160));
}

// NULL is a macro, so this helper can tell the written condition from the expanded one: the table
// expects NULL in the log and __null in the exception text.
void NullPointer(unsigned& line) {
  const int* p = nullptr;
  line = __LINE__ + 1;
  CHECK(((p) != NULL));
}

void EndOfFile(unsigned& line) {
  const int c = EOF;
  line = __LINE__ + 1;
  CHECK(((c) != EOF));
}

void ConstantFalse(unsigned& line) {
  line = __LINE__ + 1;
  CHECK((false));
}

void FormalTag(unsigned& line) {
  const int count = 0;
  line = __LINE__ + 1;
  CHECK_TAG(kTagFormal, (count >= 1));
}

void TestingTag(unsigned& line) {
  const int sampleNum = 80;
  line = __LINE__ + 1;
  CHECK_TAG(kTagP25Testing, (sampleNum == 160));
}

// The function name is passed in by hand, so the log line must show SimDiagnoseConstruct and not
// the name of this helper.
void NamedFunction(unsigned& line) {
  const char* config = nullptr;
  line = __LINE__ + 1;
  CHECK_TAG_FUNC(kTagFormal, "SimDiagnoseConstruct", ((config) != NULL));
}

TEST(Check, FailedCheckLogsOneExactLineAndThrowsTheCondition) {
  LogCapture log;
  unsigned line = 0;
  EXPECT_EQ(LogicErrorText([&] { PlainCondition(line); }), "(x == 160)");
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "kivwordspot[---]");
  // Written out in full instead of going through ExpectedCheckLine, so this test still pins the
  // format if that helper changes.
  EXPECT_EQ(lines[0].text,
            "kivwordspot[---]: CHECK((x == 160)) fails: "
            "\"tests/common/CheckTest.cpp\", " +
                std::to_string(line) + "L: PlainCondition\n\n");
}

struct CheckCase {
  const char* name;
  // Must set line before it fails; the test starts it at 0 and reads it only after the call.
  void (*fail)(unsigned& line);
  const char* tag;
  const char* logged;  // as written in the source
  const char* thrown;  // with the build's macros replaced
  // The function named in the log line: the helper itself, except in the OtherFunction row.
  const char* func;
};

// Test names and failure messages show the case by its name.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckLine : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckLine, LogsTheWrittenTextAndThrowsTheExpandedOne) {
  const CheckCase& c = GetParam();
  LogCapture log;
  unsigned line = 0;
  EXPECT_EQ(LogicErrorText([&] { c.fail(line); }), c.thrown);
  const std::vector<LogLine> lines = log.lines();
  // A fatal assertion, because the lines below index lines[0].
  ASSERT_EQ(lines.size(), 1u);
  ExpectErrorPriority(lines);
  EXPECT_EQ(lines[0].tag, c.tag);
  EXPECT_EQ(lines[0].text, ExpectedCheckLine(c.tag, c.logged, line, c.func));
}

// __null and (-1) are what this build's compiler and C library put in place of NULL and EOF; a
// toolchain that defines them differently needs other thrown texts here.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckLine,
    ::testing::Values(
        CheckCase{"Null", NullPointer, kTagDefault, "((p) != NULL)", "((p) != __null)",
                  "NullPointer"},
        CheckCase{"Eof", EndOfFile, kTagDefault, "((c) != EOF)", "((c) != (-1))", "EndOfFile"},
        CheckCase{"ConstantFalse", ConstantFalse, kTagDefault, "(false)", "(false)",
                  "ConstantFalse"},
        CheckCase{"FormalTag", FormalTag, kTagFormal, "(count >= 1)", "(count >= 1)", "FormalTag"},
        CheckCase{"TestingTag", TestingTag, kTagP25Testing, "(sampleNum == 160)",
                  "(sampleNum == 160)", "TestingTag"},
        CheckCase{"OtherFunction", NamedFunction, kTagFormal, "((config) != NULL)",
                  "((config) != __null)", "SimDiagnoseConstruct"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

TEST(Check, HoldingConditionIsSilent) {
  LogCapture log;
  const int x = 160;
  const int* p = &x;
  CHECK((x == 160));
  CHECK(((p) != NULL));
  CHECK_TAG(kTagFormal, (x > 0));
  EXPECT_TRUE(log.lines().empty());
}

TEST(Check, ConditionIsEvaluatedOnce) {
  LogCapture log;
  int calls = 0;
  auto next = [&calls] { return ++calls; };

  CHECK((next() == 1));
  EXPECT_EQ(calls, 1);

  int rtn_val = 0;
  // The condition may contain an assignment, and its effect must be visible after the check:
  // rtn_val receives 2 from the second call.
  CHECK(((rtn_val = next()) == 2));
  EXPECT_EQ(rtn_val, 2);
  EXPECT_EQ(calls, 2);

  // The third call returns 3, so the check fails. The counter stopping at 3 shows that building
  // the log line and the exception does not run the condition again.
  EXPECT_THROW(CHECK((next() == 5)), std::logic_error);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(log.lines().size(), 1u);
}

// The length is read once: one that reads 0 and then 1 must not log the error
// line and then pass.
TEST(Check, FileLengthIsEvaluatedOnce) {
  LogCapture log;
  long reads = 0;
  // Returns the count before the increment: 0 on the first call, which must be refused, and 1 on
  // the second, which must pass.
  auto length = [&reads] { return reads++; };

  EXPECT_THROW(CHECK_NOT_EMPTY(length(), "grows.bin"), std::logic_error);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(log.lines().size(), 2u);

  // Drops the two lines of the refused call, so that the last expectation sees only the call that
  // passes.
  log.clear();
  CHECK_NOT_EMPTY(length(), "grows.bin");
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(log.lines().empty());
}

// Checks with an error line of their own in front of the check line.

void OpenForReading(const std::string& path, unsigned& line) {
  FILE* fptr = std::fopen(path.c_str(), "rb");
  line = __LINE__ + 1;
  // For a missing file fopen gives null and the check throws here, so fclose below never receives
  // a null stream.
  CHECK_OPEN(fptr, path.c_str());
  std::fclose(fptr);
}

void OpenConfig(const std::string& path, unsigned& line) {
  FILE* config_file = std::fopen(path.c_str(), "rb");
  line = __LINE__ + 1;
  CHECK_OPEN_TAG(kTagFormal, config_file, path.c_str());
  std::fclose(config_file);
}

// Writing into the buffer of /dev/full makes the flush inside fclose fail.
void CloseFull(const std::string& path, unsigned& line) {
  FILE* f = std::fopen(path.c_str(), "w");
  // A setup problem throws runtime_error, not the logic_error of a failed check, so the two can be
  // told apart.
  if (f == nullptr || std::fputc('x', f) == EOF) throw std::runtime_error("cannot use " + path);
  line = __LINE__ + 1;
  // The fclose is part of the checked condition, so the helper must not close f itself, not even
  // after a failure.
  CHECK_CLOSE(f, path.c_str());
}

// The path only goes into the message; no file is opened, so a name that does not exist will do.
void EmptyLength(const std::string& path, unsigned& line) {
  const long fileSize = 0;
  line = __LINE__ + 1;
  CHECK_NOT_EMPTY(fileSize, path.c_str());
}

void FailedLength(const std::string& path, unsigned& line) {
  const long fileSize = -1;  // what ftell answers when it fails
  line = __LINE__ + 1;
  CHECK_NOT_EMPTY(fileSize, path.c_str());
}

// kMissing is a name never created in the temporary directory; kFull is the Linux device
// /dev/full, which can be opened but refuses written data for lack of space.
enum class PathKind { kMissing, kFull };

struct TwoLineCase {
  const char* name;
  void (*fail)(const std::string& path, unsigned& line);
  PathKind path;
  const char* tag;
  const char* error;  // message of the error line, followed by the path
  const char* logged;
  const char* thrown;
  const char* func;
};

void PrintTo(const TwoLineCase& c, std::ostream* os) { *os << c.name; }

class CheckWithErrorLine : public ::testing::TestWithParam<TwoLineCase> {
 protected:
  TempDir dir_;
};

TEST_P(CheckWithErrorLine, ErrorLineComesFirstThenTheCheckLine) {
  const TwoLineCase& c = GetParam();
  const std::string path = c.path == PathKind::kFull ? "/dev/full" : dir_.file("absent.bin");
  // Taken before the helper runs, so the comparison at the end shows both a leaked and a doubly
  // closed descriptor as a changed count.
  const int fds = OpenFdCount();
  LogCapture log;
  unsigned line = 0;

  EXPECT_EQ(LogicErrorText([&] { c.fail(path, line); }), c.thrown);

  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  ExpectErrorPriority(lines);
  EXPECT_EQ(lines[0].tag, c.tag);
  // The error line has the same tag and the same two newlines as a check line, but carries no
  // source position.
  EXPECT_EQ(lines[0].text, std::string(c.tag) + ": [Error] " + c.error + ": " + path + "\n\n");
  EXPECT_EQ(lines[1].tag, c.tag);
  EXPECT_EQ(lines[1].text, ExpectedCheckLine(c.tag, c.logged, line, c.func));
  // A failed close has still closed the file, and only once.
  EXPECT_EQ(OpenFdCount(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Check, CheckWithErrorLine,
    ::testing::Values(
        TwoLineCase{"Open", OpenForReading, PathKind::kMissing, kTagDefault, "Cannot open file",
                    "((fptr) != NULL)", "((fptr) != __null)", "OpenForReading"},
        TwoLineCase{"OpenFormalTag", OpenConfig, PathKind::kMissing, kTagFormal, "Cannot open file",
                    "((config_file) != NULL)", "((config_file) != __null)", "OpenConfig"},
        TwoLineCase{"Close", CloseFull, PathKind::kFull, kTagDefault, "Cannot close file",
                    "((fclose(f)) != EOF)", "((fclose(f)) != (-1))", "CloseFull"},
        TwoLineCase{"EmptyFile", EmptyLength, PathKind::kMissing, kTagDefault, "Empty file",
                    "fileSize > 0", "fileSize > 0", "EmptyLength"},
        TwoLineCase{"NegativeLength", FailedLength, PathKind::kMissing, kTagDefault, "Empty file",
                    "fileSize > 0", "fileSize > 0", "FailedLength"}),
    [](const ::testing::TestParamInfo<TwoLineCase>& info) { return info.param.name; });

TEST(CheckFile, SucceedSilentlyAndCloseTheFile) {
  TempDir dir;
  const std::string path = dir.file("present.bin");
  WriteBytes(path, "abc");
  const int fds = OpenFdCount();
  LogCapture log;

  FILE* fptr = std::fopen(path.c_str(), "rb");
  CHECK_OPEN(fptr, path.c_str());
  const long fileSize = 3;
  CHECK_NOT_EMPTY(fileSize, path.c_str());
  // The check does the closing itself, which is why the descriptor count is back at its start
  // value below.
  CHECK_CLOSE(fptr, path.c_str());

  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(OpenFdCount(), fds);
}

// The guard closes the file a failed check leaves behind; after Release the
// regular close owns it again.
TEST(CheckFileGuard, ClosesOnAFailedCheckAndNotAfterRelease) {
  TempDir dir;
  const std::string path = dir.file("guarded.bin");
  WriteBytes(path, "abc");
  const int fds = OpenFdCount();
  LogCapture log;

  EXPECT_THROW(
      {
        FILE* fptr = std::fopen(path.c_str(), "rb");
        CHECK_OPEN(fptr, path.c_str());
        FileGuard guard(fptr);
        const long fileSize = 0;
        CHECK_NOT_EMPTY(fileSize, path.c_str());
      },
      std::logic_error);
  // The exception left the block by unwinding, which destroyed the guard and with it closed the
  // stream.
  EXPECT_EQ(OpenFdCount(), fds);

  FILE* fptr = std::fopen(path.c_str(), "rb");
  ASSERT_NE(fptr, nullptr);
  {
    // The inner block ends the guard's life while fptr stays in use, so its destructor runs after
    // Release and has to leave the stream alone.
    FileGuard guard(fptr);
    EXPECT_EQ(guard.Get(), fptr);
    EXPECT_EQ(guard.Release(), fptr);
    EXPECT_EQ(guard.Get(), nullptr);
  }
  // One more than at the start: the released stream is still open and has to be closed by hand.
  EXPECT_EQ(OpenFdCount(), fds + 1);
  EXPECT_EQ(std::fgetc(fptr), 'a');  // still a live stream
  CHECK_CLOSE(fptr, path.c_str());
  EXPECT_EQ(OpenFdCount(), fds);
  { FileGuard none(nullptr); }
}

TEST(CheckErrorLatch, HoldsTheLastValueUntilReset) {
  // Nothing else in this program touches the latch.
  EXPECT_EQ(TRB_error_singleton_get(), 0);
  TRB_error_singleton_set(1);
  EXPECT_EQ(TRB_error_singleton_get(), 1);
  // A negative extreme must come back unchanged, and it replaces the 1 set before: the latch keeps
  // the latest value, not the first.
  TRB_error_singleton_set(INT_MIN);
  EXPECT_EQ(TRB_error_singleton_get(), INT_MIN);
  TRB_error_singleton_reset();
  EXPECT_EQ(TRB_error_singleton_get(), 0);
}

}  // namespace
}  // namespace kiv::test
