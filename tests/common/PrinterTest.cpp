// Trace printer: off until given a folder, the trace files it names and opens,
// bounds on indexes and folders, and release.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/MemoryChecker.h"
#include "common/Printer.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memcheck_init_impl(KIV_SITE);
    fds_ = OpenFdCount();
  }
  void TearDown() override {
    Printer_release();
    EXPECT_EQ(OpenFdCount(), fds_) << "a trace file was left open";
    EXPECT_EQ(memcheck_release_impl(KIV_SITE), 1) << "the handle table was not returned";
  }
  // Printer_open of an index outside the table answers 0 only while on.
  static bool IsOn() { return Printer_open(16) == 0; }

  TempDir dir_;
  int fds_ = 0;
};

TEST_F(PrinterTest, OffEveryCallIsANoOp) {
  EXPECT_FALSE(IsOn());
  EXPECT_EQ(Printer_open(3), 1);
  EXPECT_EQ(Printer_print(3, "%d", 1), 1);
  EXPECT_EQ(Printer_close(3), 0);  // nothing is open
  EXPECT_EQ(Printer_release(), 1);
  // Neither no folder nor an empty one switches it on.
  EXPECT_EQ(Printer_init(nullptr), 1);
  EXPECT_EQ(Printer_init(""), 1);
  EXPECT_FALSE(IsOn());
  EXPECT_EQ(OpenFdCount(), fds_);
}

TEST_F(PrinterTest, OnOpensNamedFilesAndWritesThrough) {
  const std::string folder = dir_.path().substr(0, dir_.path().size() - 1);
  WriteBytes(dir_.file("2_keyword.txt"), "stale");
  ASSERT_EQ(Printer_init(folder.c_str()), 1);
  EXPECT_TRUE(IsOn());
  EXPECT_EQ(Printer_init(folder.c_str()), 0);  // already on

  EXPECT_EQ(Printer_open(0), 1);
  EXPECT_EQ(Printer_open(2), 1);
  EXPECT_EQ(Printer_open(2), 0);
  EXPECT_TRUE(fs::exists(dir_.file("0_general.txt")));
  EXPECT_EQ(ReadBytes(dir_.file("2_keyword.txt")), "");  // "w" truncates

  // Each print is flushed: the file holds it before any close.
  EXPECT_EQ(Printer_print(2, "kw %d %s\n", 7, "x"), 1);
  EXPECT_EQ(ReadBytes(dir_.file("2_keyword.txt")), "kw 7 x\n");
  EXPECT_EQ(Printer_print(0, "general"), 1);
  EXPECT_EQ(ReadBytes(dir_.file("0_general.txt")), "general");
  EXPECT_EQ(Printer_print(5, "not open"), 0);
  EXPECT_FALSE(fs::exists(dir_.file("5_keyword.txt")));

  EXPECT_EQ(Printer_close(2), 1);
  EXPECT_EQ(Printer_close(2), 0);
  EXPECT_EQ(Printer_print(2, "closed"), 0);
  EXPECT_EQ(OpenFdCount(), fds_ + 1);
}

TEST_F(PrinterTest, FailedOpenIsNotReported) {
  const std::string folder = dir_.file("no/such/folder");
  ASSERT_EQ(Printer_init(folder.c_str()), 1);
  EXPECT_EQ(Printer_open(15), 1);
  EXPECT_EQ(Printer_print(15, "lost"), 0);
  EXPECT_EQ(Printer_open(15), 1);  // the entry stayed empty, so it may be tried again
}

TEST_F(PrinterTest, IndexesOutsideTheTableAnswerZero) {
  ASSERT_EQ(Printer_init(dir_.path().c_str()), 1);
  for (int i : {-1, 16, 1000, -2147483647 - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Printer_open(i), 0);
    EXPECT_EQ(Printer_print(i, "x"), 0);
    EXPECT_EQ(Printer_close(i), 0);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
}

// The folder must leave room for "/15_keyword.txt" and the terminator in 512 bytes.
TEST_F(PrinterTest, OverlongFolderIsRefused) {
  const std::string longest(496, 'f');
  EXPECT_EQ(Printer_init((longest + "g").c_str()), 0);
  EXPECT_FALSE(IsOn());
  EXPECT_EQ(Printer_init(std::string(5000, 'f').c_str()), 0);
  EXPECT_FALSE(IsOn());
  EXPECT_EQ(Printer_init(longest.c_str()), 1);
  EXPECT_TRUE(IsOn());
}

TEST_F(PrinterTest, ReleaseClosesEverythingAndSwitchesOff) {
  ASSERT_EQ(Printer_init(dir_.path().c_str()), 1);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(Printer_open(i), 1);
  EXPECT_TRUE(fs::exists(dir_.file("15_keyword.txt")));
  EXPECT_EQ(OpenFdCount(), fds_ + 16);
  Printer_print(7, "last words");
  EXPECT_EQ(Printer_release(), 1);
  EXPECT_EQ(OpenFdCount(), fds_);
  EXPECT_EQ(ReadBytes(dir_.file("7_keyword.txt")), "last words");
  // Off again: opening creates nothing.
  fs::remove(dir_.file("0_general.txt"));
  EXPECT_FALSE(IsOn());
  EXPECT_EQ(Printer_open(0), 1);
  EXPECT_FALSE(fs::exists(dir_.file("0_general.txt")));
  // And it can be switched on again.
  EXPECT_EQ(Printer_init(dir_.path().c_str()), 1);
  EXPECT_TRUE(IsOn());
}

// The table is a tracker block: a release of the tracker while the printer is on
// must not leave the printer writing through a freed table, nor its files open.
TEST_F(PrinterTest, ReleasingTheTrackerFirstReleasesThePrinter) {
  ASSERT_EQ(Printer_init(dir_.path().c_str()), 1);
  ASSERT_EQ(Printer_open(0), 1);
  ASSERT_EQ(Printer_open(3), 1);
  EXPECT_EQ(Printer_print(3, "kept\n"), 1);

  EXPECT_EQ(memcheck_release_impl(KIV_SITE), 0);  // the table was still registered
  EXPECT_EQ(OpenFdCount(), fds_);
  EXPECT_EQ(ReadBytes(dir_.file("3_keyword.txt")), "kept\n");

  memcheck_init_impl(KIV_SITE);
  ASSERT_FALSE(IsOn());
  EXPECT_EQ(Printer_print(3, "late"), 1);  // off: a no-op
  EXPECT_EQ(ReadBytes(dir_.file("3_keyword.txt")), "kept\n");
  // The next trace starts with a table of its own.
  ASSERT_EQ(Printer_init(dir_.path().c_str()), 1);
  EXPECT_EQ(Printer_open(3), 1);
  EXPECT_EQ(ReadBytes(dir_.file("3_keyword.txt")), "");
}

TEST(PrinterPid, KeywordsOneToFifteenHaveTheirOwnFile) {
  const int rows[][2] = {{0, 0}, {1, 1}, {7, 7}, {15, 15}, {16, 0}, {-1, 0}, {2147483647, 0}};
  for (const auto& r : rows) EXPECT_EQ(Printer_pid(r[0]), r[1]) << r[0];
}

}  // namespace
}  // namespace kiv::test
