// The pn1 loader on arbitrary bytes, as a file image and as raw records. Whatever
// it takes must stay within the table with every text terminated inside its
// field, and every record it holds must be found by its own key.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "common/ParamDict.h"

namespace {

using kiv::fuzz::Require;

void CheckDictionary() {
  const ParameterDictionary* d = PD_dictionary();
  Require(d->packet_count >= 0 && d->packet_count <= kParameterCapacity);
  for (int i = 0; i < d->packet_count; ++i) {
    const ParameterInstancePacket& p = d->packets[i];
    Require(std::memchr(p.section, 0, sizeof(p.section)) != nullptr);
    Require(std::memchr(p.key, 0, sizeof(p.key)) != nullptr);
    // The first record with this section and key is at i or before it.
    int bits = 0;
    Require(PD_find_sk_int(p.section, p.key, &bits) == 1);
    Require(PD_find_k_int(p.key, &bits) == 1);
  }
  (void)PD_find_sk_default_float("P25", PD_ickey("Th_Main_Arr", d->packet_count), 0.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::fuzz::QuietLog();
  if (size > 0x7fffffff) return 0;
  const auto image = kiv::fuzz::ExactCopy(data, size);
  const int n = static_cast<int>(size);

  PD_realize();
  const int loaded = PD_load(image.get(), n);
  Require(loaded == 1 || PD_dictionary()->packet_count == 0);
  CheckDictionary();

  // The same bytes as plain records behind whatever was loaded.
  const int before = PD_dictionary()->packet_count;
  if (PD_add_raw(image.get(), n) == 0) Require(PD_dictionary()->packet_count == before);
  CheckDictionary();

  // With the input's own header, if it has one, encoding undoes decoding inside the record.
  if (size >= sizeof(CodingHeader)) {
    CodingHeader header;
    std::memcpy(&header, image.get(), sizeof(header));
    char record[kPacketSize];
    for (int i = 0; i < kPacketSize; ++i) record[i] = static_cast<char>(i);
    CodingHeader_performDecodeBasedOnHeader(&header, record);
    CodingHeader_performEncodeBasedOnHeader(&header, record);
    for (int i = 0; i < kPacketSize; ++i) Require(record[i] == static_cast<char>(i));
  }
  return 0;
}
