// File utilities: raw sample reads, file lengths, whole-file loads and the qsort
// comparators.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Runs the file helpers and comparators of Logger against small files created in a temporary
// directory. A shared fixture counts open descriptors before and after a test, so a helper that
// returns or throws without closing its file fails the test even when its result is right. Table
// rows hold the inputs with the expected results, and the failure tests compare both the captured
// log lines and the thrown text. The comparator tests need no files and do without the fixture.
constexpr char kTag[] = "kivwordspot[---]";
// The checks fire inside the library source, so their log lines name that file and not this one.
constexpr char kSource[] = "src/common/Logger.cpp";

// The directory and the log capture are members, so they exist before SetUp and outlive TearDown;
// descriptors they might hold are in both counts and cancel out. A test has to close its own
// streams before it ends.
class LoggerFile : public ::testing::Test {
 protected:
  void SetUp() override { fds_ = OpenFdCount(); }
  void TearDown() override { EXPECT_EQ(OpenFdCount(), fds_) << "a file was left open"; }

  TempDir dir_;
  LogCapture log_;
  int fds_ = 0;
};

// ---------------------------------------------------------------------------
// readPCM

struct ReadCase {
  const char* name;
  const char* bytes;  // the file, little-endian samples
  // Given explicitly because the bytes may include zeros, where a plain C string would end.
  size_t length;
  int n;
  // 1 when all n samples were read, also for n of zero or less; 0 when the file ran out first.
  int result;
  std::vector<short> stored;  // out[0..] afterwards
  // Offset in bytes after the call. It also counts a trailing half sample: the three-byte row ends
  // at 3 although only one sample is stored.
  long position;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Marks slots that readPCM must not write; no row has this value among the samples it reads.
constexpr short kUntouched = 0x7A7A;

class LoggerReadPcm : public LoggerFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LoggerReadPcm, ResultSamplesAndPosition) {
  const ReadCase& c = GetParam();
  const std::string path = dir_.file("in.pcm");
  WriteBytes(path, std::string(c.bytes, c.length));
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Exactly n samples, so that a write past them is caught.
  const size_t slots = c.n > 0 ? static_cast<size_t>(c.n) : 1;
  std::unique_ptr<short[]> out(new short[slots]);
  for (size_t i = 0; i < slots; ++i) out[i] = kUntouched;

  EXPECT_EQ(readPCM(f, c.n, out.get()), c.result);

  for (size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(out[i], c.stored[i]) << "sample " << i;
  EXPECT_EQ(std::ftell(f), c.position);
  std::fclose(f);
}

// Four samples in eight bytes, with the values listed in the Whole row. The array also has the
// literal's terminator, so rows pass the length 8 and not its size.
const char kFour[] = "\x34\x12\xfe\xff\x00\x80\x01\x00";

INSTANTIATE_TEST_SUITE_P(
    Table, LoggerReadPcm,
    ::testing::Values(ReadCase{"ZeroCount", kFour, 8, 0, 1, {kUntouched}, 0},
                      ReadCase{"NegativeCount", kFour, 8, -3, 1, {kUntouched}, 0},
                      ReadCase{"Whole", kFour, 8, 4, 1, {0x1234, -2, -32768, 1}, 8},
                      ReadCase{"Prefix", kFour, 8, 2, 1, {0x1234, -2}, 4},
                      // The half sample at the end is not a sample; the whole one before it stays.
                      ReadCase{"ThreeBytesLeft", "\x34\x12\x56", 3, 2, 0, {0x1234}, 3},
                      ReadCase{"EmptyFile", "", 0, 1, 0, {kUntouched}, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// getFileSize and loadFile

TEST_F(LoggerFile, FileSizeIsTheByteCountAndLeavesNothingOpen) {
  const std::string path = dir_.file("seven.bin");
  WriteBytes(path, "1234567");
  EXPECT_EQ(getFileSize(path.c_str()), 7);
  // An empty file is a valid answer for getFileSize; it is loadFile that refuses it, as the
  // LoadEmpty row shows.
  WriteBytes(path, "");
  EXPECT_EQ(getFileSize(path.c_str()), 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LoggerFile, FileSizeByPtrRewinds) {
  const std::string path = dir_.file("five.bin");
  WriteBytes(path, "abcde");
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Moves the position to 1, so the 0 expected below proves a rewind and not a return to the
  // earlier position.
  ASSERT_EQ(std::fgetc(f), 'a');
  EXPECT_EQ(getFileSizeByPtr(f), 5);
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

// In every row loaded is the smaller of capacity and the file's 7 bytes, and capacity never
// exceeds buffer.
struct LoadCase {
  const char* name;
  size_t buffer;    // bytes allocated, exactly
  size_t capacity;  // bytes loadFile may write
  size_t loaded;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

constexpr char kSeven[] = "7bytes!";  // odd length on purpose
// Does not occur in kSeven, so a byte that was overwritten can be told from one that was not.
constexpr char kFill = '#';

class LoggerLoadFile : public LoggerFile, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoggerLoadFile, ReadsUpToCapacityAndNoMore) {
  const LoadCase& c = GetParam();
  const std::string path = dir_.file("seven.bin");
  WriteBytes(path, kSeven);
  std::unique_ptr<char[]> buf(new char[c.buffer]);
  std::memset(buf.get(), kFill, c.buffer);

  // A file cut short by the capacity still counts as success: with capacity 4, four of the seven
  // bytes are loaded and the result is 1.
  EXPECT_EQ(loadFile(buf.get(), c.capacity, path.c_str()), 1);

  EXPECT_EQ(std::string(buf.get(), c.loaded), std::string(kSeven, c.loaded));
  // The rest of the buffer must keep its fill. In the RoomToSpare row that is three bytes, which
  // also shows that no terminator is added after the data.
  EXPECT_EQ(std::string(buf.get() + c.loaded, c.buffer - c.loaded),
            std::string(c.buffer - c.loaded, kFill));
  EXPECT_TRUE(log_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, LoggerLoadFile,
                         ::testing::Values(LoadCase{"ExactFit", 7, 7, 7},
                                           LoadCase{"CapacityCuts", 4, 4, 4},
                                           LoadCase{"CapacityCutsRestUntouched", 7, 4, 4},
                                           LoadCase{"RoomToSpare", 10, 10, 7}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                           return info.param.name;
                         });

// Failures: the error line first, then the check line; no file left open.
struct FailCase {
  const char* name;
  // The return value is ignored, because the call is expected to throw.
  int (*call)(const char* path);
  bool create_empty;  // else the file is missing
  const char* error;
  const char* logged;
  const char* thrown;
  // The function whose check fails, not the one called: loadFile on a missing file reports
  // getFileSize, where the open fails.
  const char* func;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

int SizeOf(const char* path) { return getFileSize(path); }
int LoadInto16(const char* path) {
  // Owned by a smart pointer so that it is freed when loadFile throws.
  std::unique_ptr<char[]> buf(new char[16]);
  return loadFile(buf.get(), 16, path);
}

class LoggerFileFailure : public LoggerFile, public ::testing::WithParamInterface<FailCase> {};

TEST_P(LoggerFileFailure, LogsTheErrorThenTheCheck) {
  const FailCase& c = GetParam();
  const std::string path = dir_.file("target.bin");
  if (c.create_empty) WriteBytes(path, "");
  EXPECT_EQ(LogicErrorText([&] { c.call(path.c_str()); }), c.thrown);
  const std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(kTag) + ": [Error] " + c.error + ": " + path + "\n\n");
  // Takes no line number, so moving code within the library source does not break these rows.
  EXPECT_TRUE(IsCheckLine(lines[1].text, kTag, c.logged, kSource, c.func)) << lines[1].text;
  for (const LogLine& l : lines) EXPECT_EQ(l.priority, 6);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoggerFileFailure,
    ::testing::Values(FailCase{"SizeOfMissing", SizeOf, false, "Cannot open file",
                               "((fptr) != NULL)", "((fptr) != __null)", "getFileSize"},
                      FailCase{"LoadMissing", LoadInto16, false, "Cannot open file",
                               "((fptr) != NULL)", "((fptr) != __null)", "getFileSize"},
                      FailCase{"LoadEmpty", LoadInto16, true, "Empty file", "fileSize > 0",
                               "fileSize > 0", "loadFile"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// Lengths beyond int: sparse files, so that nothing of their length is written or
// read. A cast would make 4 GiB + 1664 bytes a file of 1664.
struct LongCase {
  const char* name;
  off_t length;
  bool fits;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

// Serves as both the logged and the thrown text, since the limit appears as a number in both.
constexpr char kTooLong[] = "(fileSize <= 2147483647)";

class LoggerLongFile : public LoggerFile, public ::testing::WithParamInterface<LongCase> {
 protected:
  void SetUp() override {
    // Must come first: it takes the descriptor count before the sparse file is opened.
    LoggerFile::SetUp();
    path_ = dir_.file("sparse.bin");
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the empty file to the wanted length without writing data; a file system that cannot
    // hold such a length makes it fail.
    const int rc = ftruncate(fd, GetParam().length);
    // Closed before the possible skip, since TearDown compares descriptor counts for skipped tests
    // too.
    close(fd);
    if (rc != 0) GTEST_SKIP() << "no sparse file of " << GetParam().length << " bytes here";
  }

  std::string path_;
};

TEST_P(LoggerLongFile, LengthAboveIntIsRefused) {
  const LongCase& c = GetParam();
  char buf[16];
  FILE* f = std::fopen(path_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  if (c.fits) {
    EXPECT_EQ(getFileSizeByPtr(f), c.length);
    EXPECT_EQ(getFileSize(path_.c_str()), c.length);
    // Only 16 bytes are read from the file of almost 2 GiB, because the capacity limits the read
    // and not just the copy.
    EXPECT_EQ(loadFile(buf, sizeof(buf), path_.c_str()), 1);
    EXPECT_TRUE(log_.lines().empty());
  } else {
    EXPECT_EQ(LogicErrorText([&] { getFileSizeByPtr(f); }), kTooLong);
    EXPECT_EQ(std::ftell(f), 0);  // rewound all the same
    // getFileSize opens a file of its own, and the check throws while it is open; TearDown notices
    // if it stays open.
    EXPECT_EQ(LogicErrorText([&] { getFileSize(path_.c_str()); }), kTooLong);
    EXPECT_EQ(LogicErrorText([&] { loadFile(buf, sizeof(buf), path_.c_str()); }), kTooLong);
    const std::vector<LogLine> lines = log_.lines();
    // One line for each of the three refused calls. All name getFileSizeByPtr, since the other two
    // functions get the length through it.
    ASSERT_EQ(lines.size(), 3u);
    for (const LogLine& l : lines)
      EXPECT_TRUE(IsCheckLine(l.text, kTag, kTooLong, kSource, "getFileSizeByPtr")) << l.text;
  }
  std::fclose(f);
}

// The first two rows sit on either side of the limit: 2147483647 is accepted, and 1 << 31, one
// byte more, is refused. The shifts start from off_t so that they are not done in int.
INSTANTIATE_TEST_SUITE_P(
    Table, LoggerLongFile,
    ::testing::Values(LongCase{"LargestInt", 2147483647, true},
                      LongCase{"TwoGiB", off_t{1} << 31, false},
                      LongCase{"FourGiBAndABit", (off_t{1} << 32) + 1664, false}),
    [](const ::testing::TestParamInfo<LongCase>& info) { return info.param.name; });

// A sysfs attribute reports a page as its length but reads back only its text:
// the read brings fewer bytes than the length promised.
TEST_F(LoggerFile, LoadFileFailsOnAShortRead) {
  const char* path = "/sys/devices/system/cpu/online";
  FILE* probe = std::fopen(path, "rb");
  if (probe == nullptr) GTEST_SKIP() << path << " is not available";
  std::fclose(probe);
  const int length = getFileSize(path);
  // Without a gap between reported and readable length there is no short read to provoke, so the
  // test is skipped.
  if (length <= static_cast<int>(ReadBytes(path).size()))
    GTEST_SKIP() << path << " reads back as long as its length";

  // As large as the reported length, so the capacity does not shorten the request and the read
  // really comes up short.
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(length)]);
  EXPECT_EQ(LogicErrorText([&] { loadFile(buf.get(), static_cast<size_t>(length), path); }),
            "(got == expected)");
  const std::vector<LogLine> lines = log_.lines();
  // A short read logs the check line alone, with no error line in front of it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsCheckLine(lines[0].text, kTag, "(got == expected)", kSource, "loadFile"))
      << lines[0].text;
}

// ---------------------------------------------------------------------------
// Comparators

struct CmpCase {
  const char* name;
  double a;
  double b;
  // The exact result, not just its sign. Descending must give the negated value, so a NaN row
  // expects -1 ascending and 1 descending, whichever side the NaN is on.
  int ascending;  // descending gives the opposite
};

void PrintTo(const CmpCase& c, std::ostream* os) { *os << c.name; }

class LoggerComparators : public ::testing::TestWithParam<CmpCase> {};

TEST_P(LoggerComparators, AscendingAndDescendingForFloatAndDouble) {
  const CmpCase& c = GetParam();
  // The narrowing keeps the order of every row: -1e30 is within the range of float, and infinities
  // and NaN stay what they are.
  const float fa = static_cast<float>(c.a);
  const float fb = static_cast<float>(c.b);
  EXPECT_EQ(cmp_float_ascend(&fa, &fb), c.ascending);
  EXPECT_EQ(cmp_float_descend(&fa, &fb), -c.ascending);
  EXPECT_EQ(cmp_double_ascend(&c.a, &c.b), c.ascending);
  EXPECT_EQ(cmp_double_descend(&c.a, &c.b), -c.ascending);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, LoggerComparators,
    ::testing::Values(CmpCase{"Greater", 2.0, 1.0, 1}, CmpCase{"Equal", 1.0, 1.0, 0},
                      CmpCase{"Smaller", 1.0, 2.0, -1}, CmpCase{"SignedZeros", -0.0, 0.0, 0},
                      CmpCase{"NegativeInfinity", -kInf, -1e30, -1},
                      // Every comparison with NaN falls to the last case.
                      CmpCase{"NaNFirst", kNaN, 1.0, -1}, CmpCase{"NaNSecond", 1.0, kNaN, -1},
                      CmpCase{"BothNaN", kNaN, kNaN, -1}),
    [](const ::testing::TestParamInfo<CmpCase>& info) { return info.param.name; });

TEST(LoggerSort, QsortOrdersWithTheComparators) {
  // Contains 2.25 twice to cover equal elements; qsort may swap them, but the result looks the
  // same.
  std::vector<float> values = {3.5f, -1.0f, 0.0f, 2.25f, -7.5f, 2.25f};
  std::qsort(values.data(), values.size(), sizeof(float), cmp_float_ascend);
  EXPECT_EQ(values, (std::vector<float>{-7.5f, -1.0f, 0.0f, 2.25f, 2.25f, 3.5f}));

  std::vector<double> scores = {0.25, 0.75, -0.5, 0.5};
  // The comparator reads its arguments through untyped pointers, so the element type and size have
  // to match it: double here, float above.
  std::qsort(scores.data(), scores.size(), sizeof(double), cmp_double_descend);
  EXPECT_EQ(scores, (std::vector<double>{0.75, 0.5, 0.25, -0.5}));
}

}  // namespace
}  // namespace kiv::test
