// Model-version fingerprint: the word checksum, the files each version covers,
// chaining across files and the paths of long folders.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "common/ModelVersion.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Prefix expected on captured log lines. EmptyExistingFileFails compares a whole line built from
// it, so a changed prefix or line ending fails there.
constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/common/ModelVersion.cpp";

constexpr uint64_t kAbcd = 7233733596922733153ull;  // 1684234849 * 2^32 + 1684234849
// The words are 0x64636261 and 0x68676665, read little-endian. The first sum is their total,
// 0xCCCAC8C6, kept to 31 bits as 0x4CCAC8C6. The second adds up the running first sums, 0x64636261
// + 0x4CCAC8C6 = 0xB12E2B27, kept to 31 bits as 0x312E2B27. The second sum forms the high half of
// the version.
constexpr uint64_t kAbcdefgh = 0x312E2B274CCAC8C6ull;

// ---------------------------------------------------------------------------
// The checksum as data

struct SumCase {
  const char* name;
  std::string bytes;
  uint64_t version;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// a raw dump of the struct.
void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

class ModelVersionSum : public ::testing::TestWithParam<SumCase> {};

TEST_P(ModelVersionSum, Version) {
  const SumCase& c = GetParam();
  Checksummer sum{0, 0, 0};
  Checksummer_check_in(&sum, c.bytes.data(), static_cast<int>(c.bytes.size()));
  EXPECT_EQ(sum.version, c.version);
  // Both sums stay below 2^31 after the call, so each fits its own 32-bit half of the version.
  EXPECT_LT(sum.sum1, 1ull << 31);
  EXPECT_LT(sum.sum2, 1ull << 31);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModelVersionSum,
    ::testing::Values(SumCase{"Abcd", "abcd", kAbcd}, SumCase{"Abcdefgh", "abcdefgh", kAbcdefgh},
                      // 1 to 3 tail bytes are not a word.
                      SumCase{"TailDropped", "abcdefghijk", kAbcdefgh},
                      SumCase{"NoWholeWord", "abc", 0},
                      // 0xFFFFFFFF reduces to 2^31 - 1; the second word wraps both sums.
                      SumCase{"OneWordWraps", std::string(4, '\xff'), 0x7FFFFFFF7FFFFFFFull},
                      SumCase{"TwoWordsWrap", std::string(8, '\xff'), 0x7FFFFFFD7FFFFFFEull}),
    [](const ::testing::TestParamInfo<SumCase>& info) { return info.param.name; });

// The sums carry over between calls, so two calls of one word each equal one call of two words. A
// size of 0 is refused by a check, and the version reached so far stays as it was.
TEST(ModelVersionSumChain, CallsChainAndSizeMustBePositive) {
  Checksummer sum{0, 0, 0};
  Checksummer_check_in(&sum, "abcd", 4);
  Checksummer_check_in(&sum, "efgh", 4);
  EXPECT_EQ(sum.version, kAbcdefgh);
  LogCapture log;
  EXPECT_EQ(LogicErrorText([&] { Checksummer_check_in(&sum, "abcd", 0); }), "(size > 0)");
  EXPECT_EQ(sum.version, kAbcdefgh);
}

// ---------------------------------------------------------------------------
// Versions of folders

class ModelVersionFolder : public ::testing::Test {
 protected:
  // The descriptor baseline is taken here because dir_ and log_ are already constructed by now, so
  // whatever they hold open is part of the count.
  void SetUp() override {
    memcheck_init_impl(KIV_SITE);
    fds_ = OpenFdCount();
  }
  // Runs before dir_ and log_ are destroyed, so the count is compared under the same conditions as
  // in SetUp. This also covers the tests in which a check throws halfway through a file.
  void TearDown() override {
    EXPECT_EQ(OpenFdCount(), fds_) << "a file was left open";
    EXPECT_EQ(memcheck_release_impl(KIV_SITE), 1) << "a block was left with the tracker";
  }
  void Write(const std::string& name, const std::string& bytes) { WriteBytes(dir_.file(name), bytes); }
  const char* dir() const { return dir_.path().c_str(); }

  TempDir dir_;
  LogCapture log_;
  int fds_ = 0;
};

TEST_F(ModelVersionFolder, WorkedExamplesThroughTheFiles) {
  Write("model_0.bin", "abcd");
  EXPECT_EQ(get_P23_base_model_version(dir()), kAbcd);
  Write("model_0.bin", "abcdefgh");
  EXPECT_EQ(get_P23_base_model_version(dir()), kAbcdefgh);
  // The folder is used without its separator as well.
  const std::string bare = dir_.path().substr(0, dir_.path().size() - 1);
  EXPECT_EQ(get_P23_base_model_version(bare.c_str()), kAbcdefgh);
  EXPECT_TRUE(log_.lines().empty());
}

// Pins which files feed each version and in which order. A row with no files must give 0 even
// though every file is present in the folder.
TEST_F(ModelVersionFolder, EachVersionReadsItsOwnFiles) {
  struct Row {
    const char* name;
    uint64_t (*get)(const char*);
    std::vector<const char*> files;
  };
  const std::vector<Row> rows = {
      {"P15 base", get_P15_base_model_version, {"nnp15_model.bin"}},
      {"P2 base", get_P2_base_model_version, {"nnp2_model.bin"}},
      {"P23 base", get_P23_base_model_version, {"model_0.bin"}},
      {"P25 base", get_P25_base_model_version, {"format.txt", "KerasModel"}},
      {"HMM P2", get_HMM_P2_parameter_version, {"p0"}},
      {"P23 parameters", get_P23_parameter_version, {"p0", "p1", "p1_0"}},
      {"P25 parameters", get_P25_parameter_version, {"p0", "pn1"}},
      {"P15 parameters", get_P15_parameter_version, {}},
      {"NN P2 parameters", get_NN_P2_parameter_version, {}},
      {"P parameters", get_P_parameter_version, {}},
  };
  const char* all[] = {"nnp15_model.bin", "nnp2_model.bin", "model_0.bin", "format.txt",
                       "KerasModel",      "p0",             "p1",          "p1_0", "pn1"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One word per listed file, in list order; every other file holds a word that
    // would change the sums if it were read.
    for (const char* name : all) Write(name, "zzzz");
    // Builds the bytes the getter should have seen. For three files they are "abcd", "bbcd" and
    // "cbcd"; the words differ, and the second sum depends on their order, so reading them in
    // another order gives another version.
    std::string stream;
    for (size_t i = 0; i < row.files.size(); ++i) {
      const std::string word = std::string(1, static_cast<char>('a' + i)) + "bcd";
      Write(row.files[i], word);
      stream += word;
    }
    // The checksum refuses a size of 0, so rows without files keep 0 instead of calling it.
    uint64_t expected = 0;
    if (!stream.empty()) {
      Checksummer sum{0, 0, 0};
      Checksummer_check_in(&sum, stream.data(), static_cast<int>(stream.size()));
      expected = sum.version;
    }
    EXPECT_EQ(row.get(dir()), expected);
  }
}

TEST_F(ModelVersionFolder, FilesChainAsOneStreamAndMissingOnesAddNothing) {
  // p1 is missing: the version is p0's words followed by p1_0's.
  Write("p0", "abcd");
  Write("p1_0", "efgh");
  EXPECT_EQ(get_P23_parameter_version(dir()), kAbcdefgh);
  // Each file drops its own tail: "abcdX" then "efgh" is not the stream "abcdXefg".
  Write("p0", "abcdX");
  // The X is dropped at the end of p0. Had it been carried over, the second word would have been
  // "Xefg" and the version would differ.
  EXPECT_EQ(get_P23_parameter_version(dir()), kAbcdefgh);
  // A file without a whole word leaves the version where it was.
  Write("p1", "xyz");
  EXPECT_EQ(get_P23_parameter_version(dir()), kAbcdefgh);
}

// A missing file, a missing folder and a file shorter than one word all give 0 and log nothing, so
// the result alone does not tell them apart.
TEST_F(ModelVersionFolder, MissingFilesGiveZero) {
  EXPECT_EQ(get_P23_base_model_version(dir()), 0u);
  EXPECT_EQ(get_P23_parameter_version(dir()), 0u);
  EXPECT_EQ(get_P25_base_model_version(dir()), 0u);
  const std::string nowhere = dir_.file("no/such/folder/");
  EXPECT_EQ(get_P23_base_model_version(nowhere.c_str()), 0u);
  Write("model_0.bin", "abc");
  EXPECT_EQ(get_P23_base_model_version(dir()), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

// Unlike a missing file, one that exists with no bytes is an error: it is logged with its path and
// then fails a check, even though p0 before it was read without trouble.
TEST_F(ModelVersionFolder, EmptyExistingFileFails) {
  Write("p0", "abcd");
  Write("p1", "");
  EXPECT_EQ(LogicErrorText([&] { get_P23_parameter_version(dir()); }), "fileSize > 0");
  // dir_.path() already ends in a separator and the path is joined with another one, so the logged
  // path holds two in a row.
  const std::string path = dir_.path() + "/p1";
  const std::vector<std::string> texts = log_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], std::string(kTag) + ": [Error] Empty file: " + path + "\n\n");
  EXPECT_TRUE(IsCheckLine(texts[1], kTag, "fileSize > 0", kSource, "Checksummer_check_in_file"));
}

// The name exists but cannot be opened, for root as well: a socket answers every
// open with ENXIO.
TEST_F(ModelVersionFolder, UnreadableFileFailsItsOpenCheck) {
  const std::string path = dir_.file("model_0.bin");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const int bound = bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  close(sock);  // the name stays behind
  ASSERT_EQ(bound, 0);

  EXPECT_EQ(LogicErrorText([&] { get_P23_base_model_version(dir()); }), "((fin) != __null)");
  const std::vector<std::string> texts = log_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], std::string(kTag) + ": [Error] Cannot open file: " + dir_.path() +
                          "/model_0.bin\n\n");
  EXPECT_TRUE(IsCheckLine(texts[1], kTag, "((fin) != NULL)", kSource, "Checksummer_check_in_file"));
}

// A folder as long as the configuration accepts (1022 characters, separator
// included) still reaches its file: a cut path would silently give 0.
TEST_F(ModelVersionFolder, LongestAcceptedFolderIsReadWhole) {
  std::string folder = dir_.path();
  while (folder.size() < 1022 - 101) folder += std::string(100, 'd') + "/";
  // The loop stops with 921 to 1021 characters, which leaves 0 to 100 for this last name, so every
  // added name stays within the usual limit of 255. With a separator and "model_0.bin" the full
  // path has 1022 + 1 + 11 = 1034 characters, plus its terminator.
  folder += std::string(1022 - 1 - folder.size(), 'e') + "/";
  ASSERT_EQ(folder.size(), 1022u);
  std::filesystem::create_directories(folder);
  WriteBytes(folder + "model_0.bin", "abcd");
  EXPECT_EQ(get_P23_base_model_version(folder.c_str()), kAbcd);
}

TEST_F(ModelVersionFolder, PathThatDoesNotFitFailsInsteadOfCutting) {
  // The folder is not created: the length check has to fail before any file is opened, since a cut
  // path would look like a missing file and give 0.
  const std::string folder = dir_.path() + std::string(1100, 'x') + "/";
  EXPECT_EQ(LogicErrorText([&] { get_P23_base_model_version(folder.c_str()); }),
            "(path_len >= 0 && (size_t)path_len < sizeof(path))");
  EXPECT_EQ(LogicErrorText([] { get_P23_base_model_version(nullptr); }), "(dir) != __null");
}

}  // namespace
}  // namespace kiv::test
