#include "enroll/Enroller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "enroll/P23_enroll.h"
#include "gen/NetworkWriter.h"
#include "support/EnrollFixtures.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

const char kP1i[] = "2\n1 10.0 1 5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n";

// A generated input folder and the Enroller initialised on it.
class EnrollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.WriteP0();
    folder_.WriteText("p1", "100 1 0 100 1 0\n");
    folder_.WriteText("p1_0", kP1i);
    ASSERT_TRUE(kive_gen::WriteNetworkFile(folder_.p23 + "model_0.bin", "tiny", 3));
    folder_.WriteNoises(1);
    folder_.WriteBkd(3);
    std::filesystem::create_directories(debug_);
    const P23_enroll_init_parameters params = {10001, 1, 400, 160, input_.c_str(), debug_.c_str()};
    ASSERT_EQ(P23_enroll_init(&params), 1);
  }
  void TearDown() override {
    EXPECT_EQ(P23_enroll_release(), 1);
    EXPECT_TRUE(tracker_.ReleaseClean()) << "blocks left behind";
  }

  // Feeds one recording after a push-to-talk until the detector ends its segment.
  P23_enroll_diagnosis_result Speak(uint64_t seed) {
    EXPECT_EQ(P23_enroll_pushToTalk(), 1);
    const std::vector<short> pcm = UserRecording(400, 60, 110, seed);
    P23_enroll_diagnosis_result r{};
    for (size_t i = 0; i + 160 <= pcm.size(); i += 160) {
      P23_enroll_inputMic(0, &pcm[i], 160);
      const int status = P23_enroll_diagnose(&r);
      if (status == 10004) return r;
      EXPECT_EQ(status, 10002);
    }
    ADD_FAILURE() << "no segment end";
    return r;
  }
  int Collected() {
    int n = -1;
    P23_enroll_getIntValueArg(90001, &n);
    return n;
  }

  TrackerOn tracker_;
  EnrollFolder folder_;
  std::string input_ = folder_.root.path();
  std::string debug_ = folder_.root.path() + "debug/";
};

TEST_F(EnrollerTest, FiveAcceptancesMakeAModel) {
  const char* ready = "(! IsReadyToEnroll(train_data))";
  for (int u = 0; u < 5; ++u) {
    SCOPED_TRACE(u);
    const P23_enroll_diagnosis_result r = Speak(100 + 10 * static_cast<uint64_t>(u));
    EXPECT_EQ(r.status, 10004u);
    EXPECT_GE(r.segment_frame_num, 1u);
    EXPECT_LE(r.segment_frame_num, 200u);
    int confidence = -1;
    EXPECT_EQ(P23_enroll_constructEnrollData(&confidence, &r), u == 4 ? 10001 : 10004);
    EXPECT_EQ(confidence, 20 * (u + 1));
    EXPECT_EQ(P23_enroll_getPushToTalk(), 0);
    short* pcm = nullptr;
    int n = 0;
    EXPECT_EQ(P23_enroll_getCurUtterance(&pcm, &n), 1);
    EXPECT_NE(pcm, nullptr);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 96000);
  }
  EXPECT_TRUE(std::filesystem::exists(debug_ + "pad_seg.utt1.pcm"));
  P23_enroll_diagnosis_result again{10004, 0, 100, 0};
  int confidence = 0;
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_constructEnrollData(&confidence, &again); }), ready);

  const std::string out = folder_.root.file("user.bin");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(P23_enroll_enroll(fd), 1);
  EXPECT_GT(ReadBytes(out).size(), 3u * 128u);
}

TEST_F(EnrollerTest, AcceptedUtteranceLeavesItsThreeDumps) {
  // Fed by hand so that the count of samples given is known.
  ASSERT_EQ(P23_enroll_pushToTalk(), 1);
  const std::vector<short> pcm = UserRecording(400, 60, 110, 100);
  P23_enroll_diagnosis_result r{};
  size_t fed = 0;
  int status = 0;
  while (fed + 160 <= pcm.size() && status != 10004) {
    P23_enroll_inputMic(0, &pcm[fed], 160);
    fed += 160;
    status = P23_enroll_diagnose(&r);
  }
  ASSERT_EQ(status, 10004);
  int confidence = -1;
  ASSERT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 10004);
  const std::string raw = debug_ + "raw_seg.utt1.pcm";
  const std::string vad = debug_ + "vad_seg.utt1.pcm";
  const std::string pad = debug_ + "pad_seg.utt1.pcm";
  ASSERT_TRUE(std::filesystem::exists(raw));
  ASSERT_TRUE(std::filesystem::exists(vad));
  ASSERT_TRUE(std::filesystem::exists(pad));
  // 16-bit samples: all that was fed, the detector's segment, and the padded form.
  EXPECT_EQ(std::filesystem::file_size(raw), 2u * fed);
  EXPECT_EQ(std::filesystem::file_size(vad), 2u * 160u * r.segment_frame_num);
  EXPECT_EQ(std::filesystem::file_size(pad), 2u * (kPadLead + kPadTrail));
  EXPECT_FALSE(std::filesystem::exists(debug_ + "raw_seg.utt2.pcm"));
}

TEST_F(EnrollerTest, MismatchKeepsCountAndListening) {
  P23_enroll_diagnosis_result r = Speak(7);
  int confidence = -1;
  ASSERT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 10004);
  r = Speak(9);
  r.status = 10008;
  int untouched = 55;
  EXPECT_EQ(P23_enroll_constructEnrollData(&untouched, &r), 10008);
  EXPECT_EQ(untouched, 55);
  EXPECT_EQ(Collected(), 1);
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
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_enroll(1); }), "(confidence == 100)");
}

TEST_F(EnrollerTest, RefusesBadCallsBeforeAnyUtterance) {
  short* pcm = nullptr;
  int n = 0;
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_getCurUtterance(&pcm, &n); }),
            "(train_data->pushed_raw_pcm_num > 0)");
  const std::vector<short> block(240, 0);
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_inputMic(0, block.data(), 159); }), "(sampleNumber >= 160)");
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
  for (const IntArgRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.id) + " = " + std::to_string(row.value));
    int before = -7;
    P23_enroll_getIntValueArg(row.id, &before);
    EXPECT_EQ(LogicErrorText([&] { P23_enroll_setIntValueArg(row.id, row.value); }), row.thrown);
    int after = -7;
    P23_enroll_getIntValueArg(row.id, &after);
    EXPECT_EQ(after, row.thrown[0] == '\0' ? row.value : before);
  }
}

TEST_F(EnrollerTest, InitChecksItsParametersAndAcceptsNoDebugFolder) {
  ASSERT_EQ(P23_enroll_release(), 1);
  const P23_enroll_init_parameters good = {10001, 1, 400, 160, input_.c_str(), nullptr};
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

  ASSERT_EQ(P23_enroll_init(&good), 1);
  EXPECT_EQ(P23_enroll_getDebugDir(), nullptr);
  ASSERT_EQ(P23_enroll_setIntValueArg(20001, 1), 1);
  P23_enroll_diagnosis_result r = Speak(31);
  int confidence = 0;
  ASSERT_EQ(P23_enroll_constructEnrollData(&confidence, &r), 10001);
  EXPECT_EQ(confidence, 100);
  EXPECT_EQ(LogicErrorText([&] { P23_enroll_enroll(1); }), "(model->debug_dir[0] != '\\0')");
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
  EXPECT_EQ(P23_enroll_setIntValueArg(101, 1), 1);
  EXPECT_EQ(P23_enroll_getPushToTalk(), 1);
  v = 42;
  EXPECT_EQ(P23_enroll_getIntValueArg(77, &v), 1);
  EXPECT_EQ(v, 42);
  float f = 1.0f;
  EXPECT_EQ(P23_enroll_getFloatValueArg(20004, &f), 1);
  EXPECT_EQ(f, 0.0f);
  float* array = nullptr;
  EXPECT_EQ(P23_enroll_getFloatArrayArg(20003, &array, &v), 1);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(array[0], 0.0f);
  EXPECT_STREQ(P23_enroll_version(), "v1.3.2");
  EXPECT_EQ(std::string(P23_enroll_getSiDirP23()), input_ + "p2.3/");
  EXPECT_EQ(std::string(P23_enroll_getDebugDir()), debug_);
  EXPECT_EQ(P23_enroll_getVadSilenceCountTh(), 25);
}

}  // namespace
}  // namespace kiv::test
