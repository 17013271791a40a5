// Recognizer folders of the keyword verifier (p2.5/): a network in the Keras-export
// format and, for most presets, a pn1 with its thresholds.
#pragma once

#include <string>
#include <vector>

#include "gen/KerasWriter.h"
#include "gen/Pn1Writer.h"

namespace kive_gen {

// The front end's frame width.
inline constexpr int kVerifierWidth = 40;

struct VerifierOptions {
  // accept-all-default, accept-all, reject-all, energy-gate or conv.
  std::string preset = "energy-gate";
  double energy_level = 8.0;  // L of energy-gate and conv
  bool pn1_scrambled = false;
  unsigned seed = 1;  // of the scrambling steps
};

struct VerifierFiles {
  KerasWriter net{kVerifierWidth, 1};
  bool has_pn1 = false;
  std::vector<Pn1Entry> pn1;
};

// The preset names, in the order the usage text lists them.
const std::vector<std::string>& VerifierPresets();
// The files of a preset; false for an unknown name.
bool VerifierPreset(const VerifierOptions& o, VerifierFiles* files);
// Writes format.txt, KerasModel and the preset's pn1 into dir (existing, ending
// with '/'); false, with a message on stderr, when it could not.
bool WriteVerifierFolder(const std::string& dir, const VerifierOptions& o);

// A network of one frame of width floats whose score (output 1) is
// score_weight * (first float of the frame) + bias.
KerasWriter LinearNet(int width, float score_weight, float bias);
// The same score whatever the window.
KerasWriter ConstantNet(int width, float score);
// Score = the mean of the frame's width floats + bias.
KerasWriter MeanNet(int width, float bias = 0.0f);

}  // namespace kive_gen
