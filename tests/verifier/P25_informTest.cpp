// The inform interface: what a send of each type, scene, flag and size leaves in
// the verifier's console, up to the barge-in state that the test interface
// reports; the stateless calls; and which console resets clear the values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kiv_memcheck.h"
#include "kiv_p25_inform.h"
#include "kiv_p25_test.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "verifier/P25_TestFramework.h"

namespace kiv::test {
namespace {

// The 8-byte record as the audio processor lays it out; bytes 2 and 3 are junk.
std::vector<unsigned char> Pack(int16_t scene, int32_t flag, size_t size = 8) {
  std::vector<unsigned char> bytes(size, 0xA5);
  std::memcpy(bytes.data(), &scene, 2);
  if (size >= 8) std::memcpy(bytes.data() + 4, &flag, 4);
  return bytes;
}

class P25Inform : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
    ASSERT_EQ(P25_test_init(), 1);
  }
  void TearDown() override {
    P25_test_release();
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1);
  }
};

TEST_F(P25Inform, SendsReachTheConsole) {
  struct Case {
    const char* name;
    int type;
    int16_t scene;
    int32_t flag;
    size_t size;
    int result;          // -1: the size check fails
    int32_t sceneAfter;  // console values after the send
    int32_t flagAfter;
    int bargeIn;  // P25_test_getIntegerArgument(10002)
  };
  // Each case starts from scene 0 and flag 7.
  const Case cases[] = {
      {"scene 5 kept as -1, barge-in on", 1, 5, 40002, 8, 1, -1, 40002, 1},
      {"scene 1, barge-in off", 1, 1, 0, 8, 1, 1, 0, 0},
      {"scene 2 is the first kept as -1", 1, 2, 40002, 8, 1, -1, 40002, 1},
      {"negative scenes stay", 1, -32768, 40001, 8, 1, -32768, 40001, 0},
      {"type 2 stores nothing", 2, 1, 40002, 8, 0, 0, 7, 0},
      {"type 0 stores nothing", 0, 1, 40002, 8, 0, 0, 7, 0},
      {"12 bytes refused", 1, 1, 40002, 12, -1, 0, 7, 0},
      {"4 bytes refused", 1, 1, 40002, 4, -1, 0, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc()->sceneDetection = 0;
    tc()->aecFlag = 7;
    std::vector<unsigned char> bytes = Pack(c.scene, c.flag, c.size);
    const KIVE_InformCarrier carrier{bytes.data(), static_cast<int32_t>(bytes.size())};
    if (c.result < 0) {
      LogCapture log;
      EXPECT_EQ(LogicErrorText([&] { P25_inform_send(c.type, carrier); }),
                "(carrier.byteSize == sizeof(S_DSP_InformDataPack))");
    } else {
      EXPECT_EQ(P25_inform_send(c.type, carrier), c.result);
    }
    EXPECT_EQ(tc()->sceneDetection, c.sceneAfter);
    EXPECT_EQ(tc()->aecFlag, c.flagAfter);
    int bargeIn = -1;
    ASSERT_EQ(P25_test_getIntegerArgument(0, 10002, &bargeIn), 1);
    EXPECT_EQ(bargeIn, c.bargeIn);
  }
}

TEST_F(P25Inform, NullRecordRefused) {
  tc()->aecFlag = 7;
  LogCapture log;
  EXPECT_EQ(LogicErrorText([] {
              P25_inform_send(1, KIVE_InformCarrier{nullptr, 8});
            }),
            "(carrier.data) != __null");
  EXPECT_EQ(tc()->aecFlag, 7);
}

TEST_F(P25Inform, StatelessCalls) {
  EXPECT_EQ(P25_inform_init(), 1);
  EXPECT_EQ(P25_inform_reset(), 1);
  EXPECT_EQ(P25_inform_setIntegerArgument(3, 4), 1);
  int junk = 42;
  KIVE_InformCarrier carrier{&junk, 3};
  EXPECT_EQ(P25_inform_poll(1, &carrier), 11);
  EXPECT_EQ(carrier.data, &junk);
  EXPECT_EQ(carrier.byteSize, 3);
  EXPECT_STREQ(P25_inform_version(), "[KIV AP Inform]v0.1, 19-11-25\n");
  EXPECT_EQ(P25_inform_release(), 1);
}

TEST_F(P25Inform, ValuesSurviveAResetNotAnInit) {
  std::vector<unsigned char> bytes = Pack(1, 40002);
  ASSERT_EQ(P25_inform_send(1, KIVE_InformCarrier{bytes.data(), 8}), 1);
  ASSERT_EQ(P25_test_reset(), 1);
  EXPECT_EQ(tc()->sceneDetection, 1);
  EXPECT_EQ(tc()->aecFlag, 40002);
  P25_test_release();
  ASSERT_EQ(P25_test_init(), 1);
  EXPECT_EQ(tc()->sceneDetection, -1);
  EXPECT_EQ(tc()->aecFlag, 0);
}

}  // namespace
}  // namespace kiv::test
