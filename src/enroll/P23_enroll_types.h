// Records that pass from the formal layer through the service to the Enroller.
#pragma once

#include <cstdint>

// The detector's end of a speech segment, reported to the Enroller; never
// reaches the host.
inline constexpr uint32_t kive_segment_end = 990009;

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
