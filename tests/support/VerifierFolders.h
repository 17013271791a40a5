// Writes keyword-verifier recognizer folders: an optional pn1 (a coding header of
// no steps, then the records in the clear), format.txt and KerasModel, and the
// auxiliary pair.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ParamDict.h"
#include "support/KerasWriter.h"
#include "support/TempDir.h"

namespace kiv::test {

struct Pn1Entry {
  std::string key;  // section "P25"
  int32_t bits;     // the value as the lookup reads it
};

inline Pn1Entry PnInt(const std::string& key, int32_t value) { return {key, value}; }
inline Pn1Entry PnFloat(const std::string& key, float value) {
  int32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return {key, bits};
}

inline std::string Pn1Bytes(const std::vector<Pn1Entry>& entries) {
  CodingHeader h;
  CodingHeader_realize(&h);
  CodingHeader_alloc(&h, 7, kPacketSize);
  std::string out(reinterpret_cast<const char*>(&h), sizeof(h));
  for (const Pn1Entry& e : entries) {
    ParameterInstancePacket p{};
    std::memcpy(p.section, "P25", 4);
    std::strncpy(p.key, e.key.c_str(), sizeof(p.key) - 1);
    const uint32_t v = static_cast<uint32_t>(e.bits);
    for (int i = 0; i < 4; ++i) p.value[i] = static_cast<unsigned char>(v >> (8 * i));
    out.append(reinterpret_cast<const char*>(&p), sizeof(p));
  }
  return out;
}

// A network of D = width floats and one frame whose score (output 1) is
// score_weight * (first float of the frame) + bias.
inline KerasWriter LinearNet(int width, float score_weight, float bias) {
  KerasWriter net(width, 1);
  std::vector<float> weights(static_cast<size_t>(2 * width), 0.0f);
  weights[static_cast<size_t>(width)] = score_weight;
  net.Affine(width, 2, weights, {0.0f, bias});
  return net;
}

// Score = the mean of the frame's width floats.
inline KerasWriter MeanNet(int width) {
  KerasWriter net(width, 1);
  std::vector<float> weights(static_cast<size_t>(2 * width), 0.0f);
  for (int i = 0; i < width; ++i) weights[static_cast<size_t>(width + i)] = 1.0f / width;
  net.Affine(width, 2, weights, {0.0f, 0.0f});
  return net;
}

// The same score whatever the window.
inline KerasWriter ConstantNet(int width, float score) { return LinearNet(width, 0.0f, score); }

class RecognizerFolder {
 public:
  const std::string& path() const { return dir_.path(); }
  RecognizerFolder& Pn1(const std::vector<Pn1Entry>& entries) {
    WriteBytes(dir_.file("pn1"), Pn1Bytes(entries));
    return *this;
  }
  RecognizerFolder& Net(const KerasWriter& net) {
    net.WriteTo(dir_.path());
    return *this;
  }
  RecognizerFolder& AuxNet(const KerasWriter& net) {
    WriteBytes(dir_.file("format_aux.txt"), net.format());
    WriteBytes(dir_.file("KerasModel_aux"), net.weights());
    return *this;
  }
  RecognizerFolder& Bytes(const std::string& name, const std::string& bytes) {
    WriteBytes(dir_.file(name), bytes);
    return *this;
  }

 private:
  TempDir dir_;
};

}  // namespace kiv::test
