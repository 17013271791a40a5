// Utterance dumps: names, sizes and contents after accepted utterances, the
// refusals, and no file left open or registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "enroll/TrainData.h"
#include "enroll/UttDump.h"
#include "support/EnrollFixtures.h"
#include "support/OpenFds.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Runs the dump functions on a store prepared for five utterances and no noises. Accept pushes a
// recording with its segment and padding, the dump calls write the chosen slot into a temporary
// folder, and Names and Read bring the result back for comparison with the store or with
// recording_.
class UttDumpTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Taken after the base set-up, so that whatever that opens is already part of the count.
    fds_ = OpenFdCount();
    folder_.WriteNoises(0);
    folder_.WriteBkd(0);
    Init(5);
  }
  void TearDown() override {
    // The base tear-down must run first, because the number of open files is expected to return
    // only once it has finished.
    StoreFixture::TearDown();
    EXPECT_EQ(OpenFdCount(), fds_) << "a dump file was left open";
  }
  // Makes a recording of 300 blocks of 160 samples and pushes it with the segment from block 55 up
  // to 145, which is 90 blocks. recording_ is overwritten, so it always matches the latest
  // utterance.
  void Accept(uint64_t seed) {
    recording_ = UserRecording(300, 60, 80, seed);
    PushAcceptedUtterance(td_.get(), recording_, 55, 145);
  }
  // -1 selects the latest pushed slot. The valid flag changes only the file's prefix and number,
  // not the samples.
  void DumpThree(bool valid) {
    DumpRawPcm(td_.get(), -1, debug_.path().c_str(), valid);
    DumpVadPcmFromVad(td_.get(), -1, debug_.path().c_str(), valid);
    DumpPadPcm(td_.get(), -1, debug_.path().c_str(), valid);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(debug_.path())) {
      names.push_back(e.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<short> Read(const std::string& name) const {
    // The dumps are bare 16-bit samples without a header, so the bytes can be copied straight into
    // the vector.
    const std::string bytes = ReadBytes(debug_.file(name));
    std::vector<short> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }
  // Copies from slot 0, which is the right order only for a buffer that has not wrapped.
  static std::vector<short> Held(const PcmBuffer& b, uint32_t n) {
    return std::vector<short>(b.data, b.data + n);
  }

  TempDir debug_;
  std::vector<short> recording_;
  int fds_ = 0;
};

TEST_F(UttDumpTest, OneAcceptedUtteranceGivesThreeDumpsNumberedOne) {
  Accept(70);
  DumpThree(true);
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"pad_seg.utt1.pcm", "raw_seg.utt1.pcm", "vad_seg.utt1.pcm"}));
  // The whole raw recording (300 blocks), the 90-block segment and 3 s of padding.
  EXPECT_EQ(Read("raw_seg.utt1.pcm"), recording_);
  // Blocks 55 to 145 are samples 8800 up to 23200, so the file must hold 14400 of them.
  EXPECT_EQ(Read("vad_seg.utt1.pcm"),
            std::vector<short>(recording_.begin() + 55 * 160, recording_.begin() + 145 * 160));
  EXPECT_EQ(ReadBytes(debug_.file("pad_seg.utt1.pcm")).size(), 96000u);
  EXPECT_EQ(Read("pad_seg.utt1.pcm"), Held(td_->pad_pcm[0], 48000));

  // The store and the front end are released first, so that anything the tracker still finds can
  // only come from the dumps.
  ReleaseTrainData(td_.get());
  release_MFCC_FE(&fe_);
  EXPECT_TRUE(tracker_.ReleaseClean()) << "a dump left a file or block registered";
}

TEST_F(UttDumpTest, TheSecondUtteranceTakesTheNextNumberAndTheLastSlot) {
  Accept(70);
  DumpThree(true);
  Accept(80);
  DumpThree(true);
  // recording_ now holds the second utterance, so this fails if the dump took the first slot
  // again.
  EXPECT_EQ(Read("raw_seg.utt2.pcm"), recording_);
  EXPECT_EQ(Read("pad_seg.utt2.pcm"), Held(td_->pad_pcm[1], 48000));
  // The two seeds give different recordings. Equal files would mean that one slot was dumped under
  // both numbers.
  EXPECT_NE(Read("pad_seg.utt1.pcm"), Read("pad_seg.utt2.pcm"));
}

TEST_F(UttDumpTest, RejectedUtterancesAreNumberedByTheFailedCount) {
  Accept(70);
  // Has to come before the dumps: a rejected utterance takes its number from the failed count,
  // which this call raises to 1.
  NextFailedVad(td_.get());
  DumpThree(false);
  EXPECT_EQ(Names(), (std::vector<std::string>{"failed_pad_seg.utt1.pcm", "failed_raw_seg.utt1.pcm",
                                               "failed_vad_seg.utt1.pcm"}));
}

TEST_F(UttDumpTest, NothingToDumpIsRefusedBeforeAFileIsMade) {
  struct Case {
    std::function<void()> dump;
    const char* thrown;
  };
  const char* dir = debug_.path().c_str();
  // Nothing has been accepted yet, so the pushed counts are zero. The first three calls fail
  // because -1 has no latest slot, the last two because there is nothing to go through.
  const Case cases[] = {
      {[&] { DumpRawPcm(td_.get(), -1, dir, true); }, "(train_data->pushed_raw_pcm_num >= 1)"},
      {[&] { DumpVadPcmFromVad(td_.get(), -1, dir, true); },
       "(train_data->pushed_vad_pcm_num >= 1)"},
      {[&] { DumpPadPcm(td_.get(), -1, dir, true); }, "(train_data->pushed_pad_pcm_num >= 1)"},
      {[&] { DumpAugPcm(td_.get(), dir); }, "(pushed_augmented_pcm_num >= 1)"},
      {[&] { DumpFeat(td_.get(), dir); }, "(pushed_feature_num >= 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogicErrorText(c.dump), c.thrown);
  // The count is checked before a file is opened, so a refusal leaves no empty file behind.
  EXPECT_TRUE(Names().empty());
}

TEST_F(UttDumpTest, AugmentedCopiesAndFeaturesAreDumpedOnePerSlot) {
  Accept(70);
  // The order matters: the features are computed from the augmented copies, which this call makes
  // from the padded recording.
  PadToAugmentPcmBuffer(td_.get(), -1);
  ExtractFeature(td_.get(), -1, &fe_);
  DumpAugPcm(td_.get(), debug_.path().c_str());
  DumpFeat(td_.get(), debug_.path().c_str());
  // No noises: the clean copy and six speeds.
  std::vector<std::string> expected;
  // File numbers start at 1 and slots at 0, so utt7 is compared with aug_pcm[6] below.
  for (int i = 1; i <= 7; ++i) {
    expected.push_back("aug_seg.utt" + std::to_string(i) + ".pcm");
    expected.push_back("feat_aug_seg.utt" + std::to_string(i) + ".txt");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(Read("aug_seg.utt1.pcm"), Held(td_->aug_pcm[0], 48000));
  EXPECT_EQ(Read("aug_seg.utt7.pcm"), Held(td_->aug_pcm[6], 48000));
  const std::string text = ReadBytes(debug_.file("feat_aug_seg.utt3.txt"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 121) << "120 frames and the closing line";
}

TEST_F(UttDumpTest, TheDetectorsSegmentIsCutFromTheInput) {
  Accept(70);
  VadResults results;
  InitVadResults(&results);
  // Deliberately narrower than the 55 .. 145 that Accept stored. The dump can match only if it is
  // cut from the raw recording with these frames, samples 9600 up to 22400, and not copied from
  // the stored segment.
  results.start_frame = 60;
  results.end_frame = 140;
  DumpVadPcmFromRaw(td_.get(), -1, debug_.path().c_str(), true, &results);
  EXPECT_EQ(Read("vad_seg.utt1.pcm"),
            std::vector<short>(recording_.begin() + 60 * 160, recording_.begin() + 140 * 160));
  // A segment that starts before the input is refused by the write; the file it
  // opened stays registered until the tracker stops, which closes it.
  results.start_frame = -2;
  EXPECT_EQ(LogicErrorText(
                [&] { DumpVadPcmFromRaw(td_.get(), -1, debug_.path().c_str(), true, &results); }),
            "(end_sample >= start_sample)");
  ReleaseTrainData(td_.get());
  release_MFCC_FE(&fe_);
  // With the store and the front end gone, the file from the refused dump is what the tracker
  // still has, so a clean result would be wrong here.
  EXPECT_FALSE(tracker_.ReleaseClean());
}

TEST_F(UttDumpTest, AFolderThatCannotBeWrittenFailsTheOpen) {
  Accept(70);
  // The dump does not create folders, so opening a file in one that is absent fails.
  const std::string missing = debug_.path() + "absent/";
  EXPECT_EQ(LogicErrorText([&] { DumpRawPcm(td_.get(), -1, missing.c_str(), true); }),
            "((fptr) != __null)");
}

}  // namespace
}  // namespace kiv::test
