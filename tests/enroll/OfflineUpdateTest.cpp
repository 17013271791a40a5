/*
 * Runs P23_enroll_backgroundUpdate end to end on raw recordings written to a generated folder, and
 * checks its result, the confidence, the model file and the dumped segments. Recording joins
 * attempts of equal length, Script writes a replay file with one pair per block, and Update opens
 * the output file, hands everything to the enrollment and closes the descriptor unless the result
 * is 1. With replay on, the script's codes dictate where segments are cut. The failure tests
 * compare the number of open descriptors before and after an update.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "enroll/ModelRecognizer.h"
#include "enroll/P23_enroll.h"
#include "support/EnrollerFolders.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// A block is 160 samples, so one attempt is 64000 samples and five attempts are 2000 blocks. The
// burst covers blocks 60 to 169 and is over before the scripted cut at block 200.
constexpr int kAttemptBlocks = 400;
constexpr int kBurstFirst = 60;
constexpr int kBurstLen = 110;

// The Enroller on a generated folder; recordings of bursts written as files.
class OfflineUpdateTest : public EnrollerOnFolder {
 protected:

  // n attempts of one burst each.
  std::string Recording(int n, const std::string& name = "user.raw") {
    std::vector<short> all;
    for (int u = 0; u < n; ++u) {
      const std::vector<short> pcm = UserRecording(kAttemptBlocks, kBurstFirst, kBurstLen, 500 + 7 * static_cast<uint64_t>(u));
      all.insert(all.end(), pcm.begin(), pcm.end());
    }
    const std::string path = folder_.root.file(name);
    WriteSamples(path, all);
    return path;
  }
  int Update(const std::string& pcm, bool replay, int tail, const char* cfg, int* confidence) {
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns int.
    EXPECT_GE(fd, 0);
    // The descriptor belongs to the enrollment only once it writes.
    int r = 0;
    // A throwing update leaves the descriptor with this helper, which closes it before passing the
    // exception on. The descriptor counts in the failure tests rely on this.
    try {
      r = P23_enroll_backgroundUpdate(&params_, pcm.c_str(), confidence, fd, replay, tail, cfg);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (r != 1) ::close(fd);
    return r;
  }
  // A script of 10002 pairs with 10004 and the segment length at the given blocks.
  std::string Script(int blocks, const std::vector<int>& cut_at, int segment, const std::string& extra = "") {
    // Blocks count from 1 and extra goes in front. Script(300, {200}, 80) gives 199 lines of
    // "10002 0", then "10004 80", then 100 more lines of "10002 0".
    std::string text = extra;
    for (int b = 1; b <= blocks; ++b) {
      bool cut = false;
      for (int c : cut_at) cut = cut || c == b;
      text += cut ? "10004 " + std::to_string(segment) + "\n" : "10002 0\n";
    }
    const std::string path = folder_.root.file("script.cfg");
    WriteBytes(path, text);
    return path;
  }
  std::string out_ = folder_.root.file("model.bin");
};

TEST_F(OfflineUpdateTest, FiveBurstsWriteAModelThatLoadsBack) {
  int confidence = -1;
  ASSERT_EQ(Update(Recording(5), false, 0, nullptr, &confidence), 1);
  EXPECT_EQ(confidence, 100);
  std::string container = ReadBytes(out_);
  // Elements of uint64_t give the block 8-byte alignment, and the + 1 covers a size that is not a
  // multiple of 8. The vector must outlive the model, which is used in place through beginPtr.
  std::vector<uint64_t> block(sizeof(Model) / 8 + 1);
  ByteDataSection data{static_cast<int32_t>(block.size() * 8), reinterpret_cast<char*>(block.data())};
  const P23_test_load_recognizer_parameters load{
      -1, nullptr, debug_.c_str(), {static_cast<int32_t>(container.size()), container.data()}};
  ASSERT_EQ(Model_LoadSpkModel(&data, &load), 1);
  EXPECT_EQ(Model_Release(reinterpret_cast<Model*>(data.beginPtr)), 1);
}

TEST_F(OfflineUpdateTest, ScriptCutsTheSegmentsItDictates) {
  const int tail = 3;
  const int segment = 80;
  // The first cut follows the first burst; 10011 pairs are skipped, also at the start.
  std::vector<int> cuts;
  // Gives cuts at blocks 200, 600, 1000, 1400 and 1800, one in each attempt.
  for (int u = 0; u < 5; ++u) cuts.push_back(u * kAttemptBlocks + 200);
  const std::string script = Script(5 * kAttemptBlocks, cuts, segment, "10011 7\n");
  int confidence = -1;
  ASSERT_EQ(Update(Recording(5), true, tail, script.c_str(), &confidence), 1);
  EXPECT_EQ(confidence, 100);
  for (int u = 1; u <= 5; ++u) {
    SCOPED_TRACE(u);
    const std::vector<short> vad = ReadSamples(debug_ + "vad_seg.utt" + std::to_string(u) + ".pcm");
    ASSERT_EQ(vad.size(), static_cast<size_t>(segment * 160));
    // The cut ends tail blocks before the block of the 10004 pair.
    const std::vector<short> raw = ReadSamples(debug_ + "raw_seg.utt" + std::to_string(u) + ".pcm");
    // raw_seg counts from the last push-to-talk: 200 blocks for the first cut, 400 between later
    // ones. With a tail of 3 the first segment ends at 197 * 160 = 31520 and starts 12800 samples
    // earlier, at 18720; later ones span 50720 to 63520.
    const size_t since_push = u == 1 ? 200 : kAttemptBlocks;
    const size_t end = (since_push - static_cast<size_t>(tail)) * 160;
    ASSERT_GE(raw.size(), end);
    EXPECT_EQ(vad, std::vector<short>(raw.begin() + static_cast<long>(end - segment * 160), raw.begin() + static_cast<long>(end)));
  }
}

TEST_F(OfflineUpdateTest, ScriptThatEndsEarlyFailsAndClosesItsFiles) {
  // The script covers 300 of the recording's 2000 blocks. Its cut at block 200 still yields one
  // collected segment before the pairs run out.
  const std::string script = Script(300, {200}, 80);
  const int fds = OpenFdCount();
  LogCapture log;
  int confidence = -1;
  EXPECT_EQ(LogicErrorText([&] { Update(Recording(5), true, 0, script.c_str(), &confidence); }), "(false)");
  bool bad_line = false;
  for (const std::string& t : log.texts()) bad_line = bad_line || t.find("diagnosis_ret = kive_bad(0)") != std::string::npos;
  EXPECT_TRUE(bad_line);
  EXPECT_EQ(Collected(), 1);
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(OfflineUpdateTest, ShortRecordingsAndMissingFiles) {
  int confidence = -1;
  // Fewer than 160 samples: no block at all.
  const std::string tiny = folder_.root.file("tiny.raw");
  WriteSamples(tiny, std::vector<short>(159, 100));
  EXPECT_EQ(Update(tiny, false, 0, nullptr, &confidence), 0);
  // Two bursts of the five needed: the recording ends first.
  EXPECT_EQ(Update(Recording(2), false, 0, nullptr, &confidence), 0);
  // Each burst adds 20, so two give 40. The confidence is written even though the update returns
  // 0.
  EXPECT_EQ(confidence, 40);

  const std::string missing = folder_.root.file("missing.raw");
  // The expected text contains __null because the check's condition is turned into text after NULL
  // is expanded, and GCC and Clang spell NULL that way.
  EXPECT_EQ(LogicErrorText([&] { Update(missing, false, 0, nullptr, &confidence); }), "((in_pcm_file) != __null)");
  const int fds = OpenFdCount();
  EXPECT_EQ(LogicErrorText([&] { Update(tiny, true, 0, folder_.root.file("none.cfg").c_str(), &confidence); }),
            "((p25_cfg_file) != __null)");
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(OfflineUpdateTest, DefaultScriptComesFromTheDebugFolder) {
  const std::string tiny = folder_.root.file("tiny.raw");
  WriteSamples(tiny, std::vector<short>(160 * 3, 100));
  int confidence = -1;
  // Without a script there: the open check names the default path.
  EXPECT_EQ(LogicErrorText([&] { Update(tiny, true, 0, nullptr, &confidence); }), "((p25_cfg_file) != __null)");
  WriteBytes(debug_ + "diagnosisP25.cfg", "10002 0\n10002 0\n10002 0\n");
  // Three blocks against three pairs: the recording and the script end together, so the update
  // returns 0 instead of failing on a missing pair.
  EXPECT_EQ(Update(tiny, true, 0, nullptr, &confidence), 0);

  P23_enroll_init_parameters no_debug = params_;
  no_debug.debugFolder = nullptr;
  // Called directly because Update passes params_. Descriptor -1 will do, as the folder check
  // fails before anything is written.
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_backgroundUpdate(&no_debug, tiny.c_str(), &confidence, -1, true, 0, nullptr); }),
            "(trainConfigFolder != __null)");
  no_debug.debugFolder = "no-separator";
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_backgroundUpdate(&no_debug, tiny.c_str(), &confidence, -1, true, 0, nullptr); }),
            "(CheckDirNotNullAndEndWithSeparator(trainConfigFolder))");
}

}  // namespace
}  // namespace kiv::test
