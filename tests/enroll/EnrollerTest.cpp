/*
 * Drives enrollment end to end, first through the exported P23 calls and then directly on an
 * Enroller. In both cases audio goes in as blocks, diagnose reports when the detector has closed a
 * segment, and constructEnrollData turns that result into one collected utterance; enroll writes
 * the model once confidence is 100. The calls depend on that order, and a broken precondition
 * surfaces as a thrown check whose text the tests compare. The second fixture overwrites the
 * detector's results between feeding and diagnose, which puts segments at chosen positions.
 */
#include "enroll/Enroller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enroll/P23_enroll.h"
#include "gen/NetworkWriter.h"
#include "support/EnrollFixtures.h"
#include "support/EnrollerFolders.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// A generated input folder and the Enroller initialised on it.
class EnrollerTest : public EnrollerOnFolder {
 protected:
  // Feeds a recording after a push-to-talk until the detector ends its segment;
  // *fed gets the number of samples given.
  P23_enroll_diagnosis_result SpeakRecording(const std::vector<short>& pcm, size_t* fed) {
    EXPECT_EQ(P23_enroll_pushToTalk(), 1);
    P23_enroll_diagnosis_result r{};
    // Only whole blocks are fed, so a remainder shorter than 160 samples at the end of pcm is left
    // out.
    for (*fed = 0; *fed + 160 <= pcm.size();) {
      P23_enroll_inputMic(0, &pcm[*fed], 160);
      *fed += 160;
      // Asking after every block stops the feed at the very block that ended the segment. Since
      // *fed has already moved on, it includes that block, and the tests below rely on this to
      // locate the segment.
      const int status = P23_enroll_diagnose(&r);
      if (status == 10004) return r;
      EXPECT_EQ(status, 10002);
    }
    // A non-fatal failure, because ASSERT macros need a void function. The caller still gets the
    // last result, whose status is then not 10004.
    ADD_FAILURE() << "no segment end";
    return r;
  }
  P23_enroll_diagnosis_result Speak(uint64_t seed) {
    size_t fed = 0;
    return SpeakRecording(UserRecording(400, 60, 110, seed), &fed);
  }
};

TEST_F(EnrollerTest, FiveAcceptancesMakeAModel) {
  const char* ready = "(! IsReadyToEnroll(train_data))";
  for (int u = 0; u < 5; ++u) {
    SCOPED_TRACE(u);
    // Seeds run 100, 110, up to 140, so each round speaks a recording made from a different seed.
    const P23_enroll_diagnosis_result r = Speak(100 + 10 * static_cast<uint64_t>(u));
    EXPECT_EQ(r.status, 10004u);
    EXPECT_GE(r.segment_frame_num, 1u);
    EXPECT_LE(r.segment_frame_num, 200u);
    int confidence = -1;
    // Five utterances are required by default, each worth 20: the first four answer 10004 with 20
    // to 80, the fifth answers 10001 with 100.
    EXPECT_EQ(P23_enroll_constructEnrollData(&confidence, &r), u == 4 ? 10001 : 10004);
    EXPECT_EQ(confidence, 20 * (u + 1));
    // An accepted utterance ends listening, so the next round has to push to talk again.
    EXPECT_EQ(P23_enroll_getPushToTalk(), 0);
    short* pcm = nullptr;
    int n = 0;
    EXPECT_EQ(P23_enroll_getCurUtterance(&pcm, &n), 1);
    EXPECT_NE(pcm, nullptr);
    EXPECT_GT(n, 0);
    // 96000 samples are 600 blocks of 160, the most that the input holds.
    EXPECT_LE(n, 96000);
  }
  EXPECT_TRUE(std::filesystem::exists(debug_ + "pad_seg.utt1.pcm"));
  // A hand-made accepted verdict with no new recording behind it. The set is already complete, so
  // a sixth utterance must be refused whatever the result says.
  P23_enroll_diagnosis_result again{10004, 0, 100, 0};
  int confidence = 0;
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_constructEnrollData(&confidence, &again); }), ready);

  const std::string out = folder_.root.file("user.bin");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The call takes over the descriptor and closes it, which is why the file is read back by its
  // path.
  EXPECT_EQ(P23_enroll_enroll(fd), 1);
  EXPECT_GT(ReadBytes(out).size(), 3u * 128u);
}

TEST_F(EnrollerTest, AcceptedUtteranceLeavesItsThreeDumps) {
  size_t fed = 0;
  const P23_enroll_diagnosis_result r = SpeakRecording(UserRecording(400, 60, 110, 100), &fed);
  ASSERT_EQ(r.status, 10004u);
  int confidence = -1;
  // The dumps are looked for only after this call, which numbers them by utterance.
  ASSERT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 10004);
  const std::string raw = debug_ + "raw_seg.utt1.pcm";
  const std::string vad = debug_ + "vad_seg.utt1.pcm";
  const std::string pad = debug_ + "pad_seg.utt1.pcm";
  // Fatal checks, since file_size throws on a missing file.
  ASSERT_TRUE(std::filesystem::exists(raw));
  ASSERT_TRUE(std::filesystem::exists(vad));
  ASSERT_TRUE(std::filesystem::exists(pad));
  // 16-bit samples: all that was fed, the detector's segment, and the padded form.
  EXPECT_EQ(std::filesystem::file_size(raw), 2u * fed);
  // A frame is one block of 160 two-byte samples, so a segment of 100 frames makes 32000 bytes.
  EXPECT_EQ(std::filesystem::file_size(vad), 2u * 160u * r.segment_frame_num);
  // The padded form has a fixed size, however long the segment is.
  EXPECT_EQ(std::filesystem::file_size(pad), 2u * (kPadLead + kPadTrail));
  EXPECT_FALSE(std::filesystem::exists(debug_ + "raw_seg.utt2.pcm"));
}

TEST_F(EnrollerTest, MismatchKeepsCountAndListening) {
  P23_enroll_diagnosis_result r = Speak(7);
  int confidence = -1;
  ASSERT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 10004);
  r = Speak(9);
  // The detector reported a normal segment end; the verdict is overwritten to take the mismatch
  // path with real audio behind it.
  r.status = 10008;
  int untouched = 55;
  EXPECT_EQ(P23_enroll_constructEnrollData(&untouched, &r), 10008);
  // On a mismatch the confidence output is not written, so a caller that wants the current value
  // has to ask for it, as done below.
  EXPECT_EQ(untouched, 55);
  EXPECT_EQ(Collected(), 1);
  // Unlike an acceptance, a mismatch leaves push-to-talk on, so the user can simply speak again.
  EXPECT_EQ(P23_enroll_getPushToTalk(), 1);
  EXPECT_EQ(P23_enroll_getConfidenceToEnroll(&confidence), 1);
  EXPECT_EQ(confidence, 20);
  // Statuses that are no verdict change nothing.
  r.status = 10002;
  EXPECT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 1);
  EXPECT_EQ(Collected(), 1);
}

TEST_F(EnrollerTest, EnrollNeedsEveryUtterance) {
  for (int u = 0; u < 4; ++u) {
    P23_enroll_diagnosis_result r = Speak(200 + static_cast<uint64_t>(u));
    int confidence = 0;
    ASSERT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 10004);
  }
  const int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  // Four of five utterances give a confidence of 80, short of the 100 that enroll demands.
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_enroll(fd); }), "(confidence == 100)");
  // F_GETFD fails on a closed descriptor. This holds only while nothing opens another file in
  // between, which could reuse the number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed whatever failed";
}

TEST_F(EnrollerTest, RefusesBadCallsBeforeAnyUtterance) {
  short* pcm = nullptr;
  int n = 0;
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_getCurUtterance(&pcm, &n); }),
            "(train_data->pushed_raw_pcm_num > 0)");
  const std::vector<short> block(240, 0);
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_inputMic(0, block.data(), 159); }), "(sampleNumber >= 160)");
  // 160 is a minimum, not a block size to be met exactly: 240 samples pass although they are one
  // and a half blocks.
  EXPECT_EQ(P23_enroll_inputMic(0, block.data(), 240), 1);
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_setIntValueArg(10001, 2); }), "(value == 1 || value == 0)");
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_setIntValueArg(101, 2); }), "(value == 1 || value == 0)");
}

// An integer argument, a value and the check it fails (empty: accepted).
struct IntArgRow {
  int id;
  int value;
  const char* thrown;
};

TEST_F(EnrollerTest, IntegerArgumentsAtTheirBounds) {
  const IntArgRow rows[] = {
      {20001, 0, "(num_raw_pcm > 0)"}, {20001, 1, ""},   {20001, 10, ""},
      {20001, 11, "(num_raw_pcm < 11)"}, {20006, -1, "(warm_up_count_th >= 0)"},
      {20006, 0, ""}, {20006, 200, ""}, {20006, 201, "(warm_up_count_th <= 200)"},
      {10001, 1, ""}, {10001, -1, "(value == 1 || value == 0)"},
  };
  // The rows share one Enroller and build on each other: after 20001 is set to 10, the refused 11
  // must still read back as 10.
  for (const IntArgRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.id) + " = " + std::to_string(row.value));
    // No row uses -7, so an accepted row fails if the getter writes nothing.
    int before = -7;
    P23_enroll_getIntValueArg(row.id, &before);
    EXPECT_EQ(LogicErrorText([&] { P23_enroll_setIntValueArg(row.id, row.value); }), row.thrown);
    int after = -7;
    P23_enroll_getIntValueArg(row.id, &after);
    EXPECT_EQ(after, row.thrown[0] == '\0' ? row.value : before);
  }
}

TEST_F(EnrollerTest, InitChecksItsParametersAndAcceptsNoDebugFolder) {
  // The fixture has already initialised the Enroller, so it is released before init is tried with
  // other parameters.
  ASSERT_EQ(P23_enroll_release(), 1);
  const P23_enroll_init_parameters good = {10001, 1, 400, 160, input_.c_str(), nullptr};
  // Each row spoils one field of the good set, so the check named in it can only come from that
  // field. Folder names must end with a separator.
  struct Row {
    P23_enroll_init_parameters params;
    const char* thrown;
  };
  const Row rows[] = {
      {{10002, 1, 400, 160, input_.c_str(), nullptr}, "(parameters->mode == 10001)"},
      {{10001, 2, 400, 160, input_.c_str(), nullptr}, "(parameters->micNumber == 1)"},
      {{10001, 1, 401, 160, input_.c_str(), nullptr}, "(parameters->frameLength == 400)"},
      {{10001, 1, 400, 161, input_.c_str(), nullptr}, "(parameters->frameShift == 160)"},
      {{10001, 1, 400, 160, "in", nullptr}, "(CheckDirNotNullAndEndWithSeparator(parameters->inputFolder))"},
      {{10001, 1, 400, 160, input_.c_str(), "dbg"},
       "(CheckDirNotNullAndEndWithSeparator(parameters->debugFolder))"},
  };
  for (const Row& row : rows) EXPECT_EQ(LogicErrorText([&] { P23_enroll_init(&row.params); }), row.thrown);

  // The refused inits above must leave the Enroller free to be initialised normally.
  ASSERT_EQ(P23_enroll_init(&good), 1);
  EXPECT_EQ(P23_enroll_getDebugDir(), nullptr);
  // With one required utterance, the first acceptance is worth 100. That gets enroll past its
  // confidence check and on to the one for the debug folder.
  ASSERT_EQ(P23_enroll_setIntValueArg(20001, 1), 1);
  P23_enroll_diagnosis_result r = Speak(31);
  int confidence = 0;
  ASSERT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 10001);
  EXPECT_EQ(confidence, 100);
  const int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_enroll(fd); }), "(model->debug_dir[0] != '\\0')");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed whatever failed";
}

TEST_F(EnrollerTest, ArgumentsReachTheirModules) {
  int v = -1;
  EXPECT_EQ(P23_enroll_getIntValueArg(20001, &v), 1);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(P23_enroll_setIntValueArg(20001, 3), 1);
  EXPECT_EQ(P23_enroll_getIntValueArg(20001, &v), 1);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(P23_enroll_setIntValueArg(20006, 17), 1);
  EXPECT_EQ(P23_enroll_getIntValueArg(20006, &v), 1);
  EXPECT_EQ(v, 17);
  // Argument 101 is the push-to-talk switch by another way: setting it to 1 shows up in
  // getPushToTalk.
  EXPECT_EQ(P23_enroll_setIntValueArg(101, 1), 1);
  EXPECT_EQ(P23_enroll_getPushToTalk(), 1);
  // An unknown id is answered with 1 and leaves the output alone, so the return value does not
  // tell whether anything was read.
  v = 42;
  EXPECT_EQ(P23_enroll_getIntValueArg(77, &v), 1);
  EXPECT_EQ(v, 42);
  float f = 1.0f;
  EXPECT_EQ(P23_enroll_getFloatValueArg(20004, &f), 1);
  EXPECT_EQ(f, 0.0f);
  float* array = nullptr;
  // The last output receives the number of elements, here 1.
  EXPECT_EQ(P23_enroll_getFloatArrayArg(20003, &array, &v), 1);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(array[0], 0.0f);
  EXPECT_STREQ(P23_enroll_version(), "v1.3.2");
  EXPECT_EQ(std::string(P23_enroll_getSiDirP23()), input_ + "p2.3/");
  EXPECT_EQ(std::string(P23_enroll_getDebugDir()), debug_);
  EXPECT_EQ(P23_enroll_getVadSilenceCountTh(), 25);
}


// A recording of blocks with one burst over [first, first + len).
struct BurstRow {
  int blocks;
  int first;
  int len;
};

TEST_F(EnrollerTest, KnownBurstIsCutAndPaddedAroundTheSegmentEnd) {
  // The segment ends before 2 s of input, then after it.
  const BurstRow rows[] = {{400, 60, 110}, {500, 250, 110}};
  for (const BurstRow& row : rows) {
    SCOPED_TRACE(row.first);
    const std::vector<short> pcm = UserRecording(row.blocks, row.first, row.len, 300);
    size_t fed = 0;
    const P23_enroll_diagnosis_result r = SpeakRecording(pcm, &fed);
    ASSERT_EQ(r.status, 10004u);
    int confidence = -1;
    ASSERT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 10004);
    // Both rows run on the same Enroller, so the second one's dumps are numbered utt2; the count
    // gives the right suffix.
    const int n = Collected();

    // The segment in samples of the attempt: it ends tail blocks before the last fed.
    const size_t end = (fed / 160 - static_cast<size_t>(r.tail_frame_num)) * 160;
    // With 200 blocks fed, a tail of 25 and a segment of 120, the end is 175 * 160 = 28000 and the
    // start 28000 - 19200 = 8800.
    const size_t start = end - 160 * static_cast<size_t>(r.segment_frame_num);
    const std::vector<short> fed_pcm(pcm.begin(), pcm.begin() + static_cast<long>(fed));
    const std::string utt = ".utt" + std::to_string(n) + ".pcm";
    EXPECT_EQ(ReadSamples(debug_ + "raw_seg" + utt), fed_pcm);
    EXPECT_EQ(ReadSamples(debug_ + "vad_seg" + utt),
              std::vector<short>(fed_pcm.begin() + static_cast<long>(start), fed_pcm.begin() + static_cast<long>(end)));

    // Up to 2 s that end where the speech ends, then up to 1 s after it, zeros elsewhere.
    std::vector<short> expected(kPadLead + kPadTrail, 0);
    // Where the speech ends sooner than the lead is long, only what exists is copied and the front
    // stays zero. An end at 28000 with a lead of 32000 leaves the first 4000 samples zero, and the
    // end of speech still falls at kPadLead.
    const size_t lead = std::min<size_t>(end, kPadLead);
    const size_t trail = std::min<size_t>(fed - end, kPadTrail);
    std::copy(fed_pcm.begin() + static_cast<long>(end - lead), fed_pcm.begin() + static_cast<long>(end + trail),
              expected.begin() + static_cast<long>(kPadLead - lead));
    EXPECT_EQ(ReadSamples(debug_ + "pad_seg" + utt), expected);
    // The rows cover zeros before the recording and a recording longer than the lead.
    EXPECT_EQ(end < kPadLead, row.first < 100);
    // The recording stops before the trail is full in either row, so zeros at the back are covered
    // too.
    EXPECT_LT(fed - end, kPadTrail);
  }
}

// An Enroller of the test's own, so that its detector's results can be set.
class CraftedDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteInputFolder(folder_, debug_);
    const P23_enroll_init_parameters params = {10001, 1, 400, 160, input_.c_str(), debug_.c_str()};
    ASSERT_EQ(Enroller_Init(e_.get(), &params), 1);
    // Room for the rows' attempts, the failed ones included.
    ASSERT_EQ(SetNumRawPcmInTrainData(&e_->train_data, 10), 1);
  }
  void TearDown() override {
    // Release comes before the leak check, which would otherwise count the blocks the Enroller
    // still holds.
    EXPECT_EQ(Enroller_Release(e_.get()), 1);
    EXPECT_TRUE(tracker_.ReleaseClean()) << "blocks left behind";
  }

  TrackerOn tracker_;
  // Members are built in this order, and both paths below are derived from the folder, so it has
  // to stay ahead of them.
  EnrollFolder folder_;
  std::string input_ = folder_.root.path();
  std::string debug_ = folder_.root.path() + "debug/";
  std::unique_ptr<Enroller> e_ = std::make_unique<Enroller>();
};

// Blocks fed, the segment's end block and length that the detector reports, the
// length that reaches the caller and the check that fails (empty: accepted).
struct CraftedRow {
  const char* name;
  int blocks;
  int end_frame;
  int segment;
  uint32_t clamped;
  const char* thrown;
};

TEST_F(CraftedDetectorTest, SegmentIsClampedAndCutFromTheHeldInput) {
  // Lengths are clamped to 1..200 with the end kept, so 250 blocks ending at 300 become 100..300.
  // Of the refused rows, one starts at block 250 - 200 = 50 while the input holds only blocks from
  // 100 on, one ends at 410 of 400 fed, and one starts at 100 - 150 = -50.
  const CraftedRow rows[] = {
      {"longer than 2 s", 400, 300, 250, 200, ""},
      {"empty", 400, 300, 0, 1, ""},
      // 700 blocks fed: the input holds the last 600.
      {"after the input wrapped", 700, 650, 150, 150, ""},
      {"start no longer held", 700, 250, 200, 200, "((i32)first_sample <= (i32)in_sample)"},
      {"end after the last block", 400, 410, 100, 100, "(in->pushed_sample_num >= in_sample)"},
      {"start before the attempt", 400, 100, 150, 150,
       "(start_frame >= 0 && end_frame <= 0x7FFFFFFF / 160)"},
  };
  for (const CraftedRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Resets the detector for each row, so that its frame count below equals the row's own blocks.
    ASSERT_EQ(Enroller_SetPushToTalkAndResetVad(e_.get(), 1), 1);
    // A quiet floor: the detector never ends a segment of its own.
    const std::vector<short> pcm = WhiteNoise(160 * static_cast<size_t>(row.blocks), 30.0, 77);
    for (size_t i = 0; i < pcm.size(); i += 160) Enroller_ComputeVad(e_.get(), 0, &pcm[i], 160);
    // A reference into the live detector: the writes below are what Enroller_Diagnose reads, so
    // they have to come after the last block is fed.
    VadResults& v = e_->vad.results;
    ASSERT_EQ(v.frame_count, row.blocks);
    // The detector's own code for an ended segment, which Enroller_Diagnose reports as 10004.
    v.status = 990009;
    v.end_frame = row.end_frame;
    v.start_frame = row.end_frame - row.segment;
    v.segment_frame_num = row.segment;

    P23_enroll_diagnosis_result r{};
    ASSERT_EQ(Enroller_Diagnose(e_.get(), &r), 10004);
    // The clamp is applied by diagnose, so constructEnrollData already receives the shortened or
    // raised length.
    EXPECT_EQ(r.segment_frame_num, row.clamped);
    EXPECT_EQ(r.tail_frame_num, row.blocks - row.end_frame);
    // Earlier rows have added to the shared train data, so the count is compared with its value
    // just before the call.
    const uint32_t valid_before = e_->train_data.num_valid_vad;
    int confidence = -1;
    int status = 0;
    EXPECT_EQ(LogicErrorText([&] { status = Enroller_ConstructEnrollData(e_.get(), &confidence, &r); }),
              row.thrown);
    if (row.thrown[0] != '\0') {
      EXPECT_EQ(e_->train_data.num_valid_vad, valid_before);
      continue;
    }
    EXPECT_EQ(status, 10004);
    // The cut is the clamped length ending at the reported end, in absolute input
    // samples, and lands in the raw recording at its place in the held input.
    const uint32_t first_held = row.blocks > 600 ? 160u * static_cast<uint32_t>(row.blocks - 600) : 0u;
    const uint32_t end = 160u * static_cast<uint32_t>(row.end_frame);
    const uint32_t start = end - 160u * row.clamped;
    // Refused attempts use up a raw slot as well, so the index comes from the pushed recordings
    // and not from the valid count.
    const int slot = static_cast<int>(e_->train_data.pushed_raw_pcm_num) - 1;
    EXPECT_EQ(e_->train_data.vad_start_sample[slot], start - first_held);
    EXPECT_EQ(e_->train_data.vad_end_sample[slot], end - first_held);
    const PcmBuffer& vad = e_->train_data.vad_pcm[slot];
    ASSERT_EQ(vad.pushed_sample_num, end - start);
    EXPECT_TRUE(std::equal(vad.data, vad.data + (end - start), pcm.begin() + start));
  }
}

}  // namespace
}  // namespace kiv::test
