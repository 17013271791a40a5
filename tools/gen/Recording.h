// A user's recording for tests and the demo: floor noise with utterances in it,
// each followed by enough floor noise for the detector to close it and learn the
// noise again after the host's push-to-talk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kive_gen {

struct RecordingPlan {
  long utterances = 5;
  long seed = 1;
  bool spoken = false;  // espeak-ng and sox; bursts when they are missing
  std::string phrase = "hello lantern";
  double lead = 1.0;        // seconds of floor noise first
  double gap = 1.0;         // at least this much floor noise after each utterance
  double floor_rms = 30.0;  // the floor's level
  double level = 0.0;       // utterance RMS; 0: 4000 for bursts, 3000 spoken
};

struct UtteranceRange {
  size_t start, end;  // samples, end exclusive
};

struct Recording {
  std::vector<int16_t> pcm;  // 16 kHz mono
  std::vector<UtteranceRange> utterances;
  bool spoken = false;  // false when the bursts stood in
};

// The smallest gap: the detector needs 25 non-speech blocks plus the 8-block delay
// of its spectrum mean to close a segment (0.33 s), then 0.17 s after the reset to
// learn the floor before its first decision.
inline constexpr double kMinGap = 0.6;

// Spoken utterances are placed where the phrase is audible, without espeak-ng's own
// silences, so the ranges are where speech is. Fails only when spoken was asked
// and the speech could not be placed (a phrase that yields no sound).
bool MakeRecording(const RecordingPlan& plan, Recording* out, std::string* error);

}  // namespace kive_gen
