// A small generated input folder for suites that run the Enroller.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "enroll/P23_enroll.h"
#include "gen/NetworkWriter.h"
#include "support/EnrollFixtures.h"

namespace kiv::test {

inline constexpr char kEnrollerP1i[] = "2\n1 10.0 1 5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n0 0.5\n";

// One tiny network, one noise and three background recordings, and the debug folder.
inline void WriteInputFolder(const EnrollFolder& folder, const std::string& debug) {
  folder.WriteP0();
  folder.WriteText("p1", "100 1 0 100 1 0\n");
  folder.WriteText("p1_0", kEnrollerP1i);
  ASSERT_TRUE(kive_gen::WriteNetworkFile(folder.p23 + "model_0.bin", "tiny", 3));
  folder.WriteNoises(1);
  folder.WriteBkd(3);
  std::filesystem::create_directories(debug);
}

// The Enroller initialised on such a folder for each test; the tracker must find
// nothing left behind once it is released.
class EnrollerOnFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteInputFolder(folder_, debug_);
    ASSERT_EQ(P23_enroll_init(&params_), 1);
  }
  void TearDown() override {
    EXPECT_EQ(P23_enroll_release(), 1);
    EXPECT_TRUE(tracker_.ReleaseClean()) << "blocks left behind";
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
  P23_enroll_init_parameters params_ = {10001, 1, 400, 160, input_.c_str(), debug_.c_str()};
};

}  // namespace kiv::test
