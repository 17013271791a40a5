// A small generated input folder for suites that run the Enroller.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace kiv::test
