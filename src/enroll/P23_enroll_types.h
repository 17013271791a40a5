// Records that pass from the formal layer through the service to the Enroller.
#pragma once

#include <cstdint>

struct P23_enroll_init_parameters {
  uint32_t mode;
  uint32_t micNumber;
  uint32_t frameLength;  // always 400
  uint32_t frameShift;   // always 160
  const char* inputFolder;
  const char* debugFolder;
};

struct P23_enroll_diagnosis_result {
  uint32_t status;
  int32_t tail_frame_num;
  uint32_t segment_frame_num;
  uint32_t frame_num;
};
