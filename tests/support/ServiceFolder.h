// A small but complete input folder for suites that run the enrollment service or
// the exported interface over it: one tiny sub-model, one noise, three background
// recordings, the energy-gate keyword verifier unless replaced.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enroll/P23_enroll_types.h"
#include "gen/VerifierGen.h"
#include "support/EnrollFixtures.h"
#include "support/EnrollerFolders.h"

namespace kiv::test {

struct InputFolder {
  EnrollFolder f;
  std::string input = f.root.path();
  std::string p25 = input + "p2.5/";
  std::string debug = input + "debug/";

  InputFolder() {
    WriteInputFolder(f, debug);
    std::filesystem::create_directories(p25);
    EXPECT_TRUE(kive_gen::WriteVerifierFolder(p25, kive_gen::VerifierOptions{}));
  }

  P23_enroll_init_parameters Params(const char* debug_folder) const {
    return {10001, 1, 400, 160, input.c_str(), debug_folder};
  }
  P23_enroll_init_parameters Params() const { return Params(debug.c_str()); }

  std::vector<std::string> DiagnosisLines() const {
    std::ifstream in(debug + "diagnosis.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// A burst that the detector and the energy gate both take: speech over the
// blocks [20, 20 + len), floor noise around it.
inline std::vector<short> Utterance(int len, uint64_t seed) {
  return UserRecording(20 + len + 80, 20, len, seed);
}

}  // namespace kiv::test
