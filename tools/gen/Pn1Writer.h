// Writes the verifier's parameter file pn1: the coding header in the clear, then
// one 40-byte record per entry, each scrambled with the header's swap steps.
// Every field is laid out here, little-endian; the library lends only the
// header's generator and the record encoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ParamDict.h"

namespace kive_gen {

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

inline void AppendInt32(std::string* out, int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(u >> (8 * i)));
}

inline std::string CodingHeaderBytes(const CodingHeader& h) {
  std::string out;
  AppendInt32(&out, h.id);
  out.append(h.time_text, sizeof(h.time_text));
  out.append(2, '\0');
  AppendInt32(&out, h.offset_range);
  AppendInt32(&out, h.num_instances);
  AppendInt32(&out, h.capacity);
  for (const CodingInstance& step : h.instances) {
    AppendInt32(&out, step.type);
    for (int32_t offset : step.offsets) AppendInt32(&out, offset);
  }
  return out;
}

// One record in the clear: section, key (cut to leave its NUL), value.
inline std::string Pn1Record(const Pn1Entry& e) {
  std::string out(kPacketSize, '\0');
  std::memcpy(&out[0], "P25", 3);
  std::memcpy(&out[4], e.key.data(), std::min<size_t>(e.key.size(), 31));
  const uint32_t v = static_cast<uint32_t>(e.bits);
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(36 + i)] = static_cast<char>(v >> (8 * i));
  return out;
}

// Plain: a header of no steps and the records in the clear; scrambled: 12 swap
// steps drawn from seed.
inline std::string Pn1Bytes(const std::vector<Pn1Entry>& entries, bool scrambled = false,
                            unsigned seed = 1) {
  CodingHeader h;
  CodingHeader_realize(&h);
  CodingHeader_alloc(&h, 7, kPacketSize);
  if (scrambled) {
    // The library's generator draws from rand(); seeding it keeps the file repeatable.
    std::srand(seed);
    CodingHeader_genContent(&h);
  }
  std::string out = CodingHeaderBytes(h);
  for (const Pn1Entry& e : entries) {
    std::string record = Pn1Record(e);
    CodingHeader_performEncodeBasedOnHeader(&h, &record[0]);
    out += record;
  }
  return out;
}

}  // namespace kive_gen
