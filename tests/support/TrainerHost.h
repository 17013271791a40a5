// A host of the exported interface in a test: its parameter record, the loop of
// one attempt and the arguments it reads and sets.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "enroll/P23_enroll_types.h"
#include "kive_trainer.h"

namespace kiv::test {

// The interface's record for the service's parameters.
inline KIVE_Trainer_init_parameters TrainerParams(const P23_enroll_init_parameters& p) {
  return {static_cast<int32_t>(p.mode), static_cast<int32_t>(p.micNumber), p.inputFolder, 0,
          p.debugFolder};
}

// What the diagnose that ended an attempt answered.
struct Diagnosed {
  int status = -2;
  int confidence = -1;
};

// Feeds a recording a block and its diagnosis at a time until the diagnosis is
// other than 10002.
inline Diagnosed Say(const std::vector<short>& pcm) {
  Diagnosed d;
  for (size_t i = 0; i + 160 <= pcm.size(); i += 160) {
    if (KIVE_Trainer_inputSignal(0, &pcm[i], 160) != 1) {
      ADD_FAILURE() << "block " << i / 160 << " refused";
      return d;
    }
    d.status = KIVE_Trainer_diagnose(&d.confidence);
    if (d.status != kive_continue) return d;
  }
  ADD_FAILURE() << "the recording ended before its attempt did";
  return d;
}

// The integer argument id as getArg answers it.
inline int IntArg(int id) {
  KIVE_Trainer_ArgValue v{};
  v.intValue = -1;
  int size = 0;
  EXPECT_EQ(KIVE_Trainer_getArg(id, &v, &size), 1);
  return v.intValue;
}

}  // namespace kiv::test
