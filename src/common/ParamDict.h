// Parameter dictionary: the verifier's tunables from the optional file pn1, a
// 284-byte coding header in the clear followed by scrambled 40-byte records.
// One process-wide dictionary without a lock, filled at verifier init and read
// afterwards; a missing or malformed file leaves every lookup at its default.
#pragma once

#include <cstdint>

inline constexpr int kCodingCapacity = 12;       // swap steps in a header
inline constexpr int kPacketSize = 40;           // bytes of one record
inline constexpr int kParameterCapacity = 100;   // records in the dictionary
inline constexpr int kParameterKeyBufferSize = 40;

struct ParameterInstancePacket {
  char section[4];  // NUL-terminated within the field
  char key[32];     // NUL-terminated within the field
  unsigned char value[4];  // little-endian int32 or float32, as the lookup reads it
};

// One swap step: exchanges the bytes at offsets[p] and offsets[q], the pair (p, q)
// named by type; the two other offsets are decoys. Other types do nothing.
struct CodingInstance {
  int32_t type;
  int32_t offsets[4];
};

struct CodingHeader {
  int32_t id;
  char time_text[26];  // ctime text, not examined
  char reserved[2];
  int32_t offset_range;  // the generator draws offsets below this
  int32_t num_instances;
  int32_t capacity;  // kCodingCapacity
  CodingInstance instances[kCodingCapacity];
};

struct ParameterDictionary {
  CodingHeader coding_header;
  ParameterInstancePacket packets[kParameterCapacity];
  int32_t packet_count;
};

static_assert(sizeof(ParameterInstancePacket) == kPacketSize, "record is 40 bytes");
static_assert(sizeof(CodingInstance) == 20, "step is 20 bytes");
static_assert(sizeof(CodingHeader) == 284, "header is 284 bytes");

// The swap-pair code of two distinct slots (either order); 0 for a == b.
int CodingSwapCode(int slot_a, int slot_b);

CodingHeader* CodingHeader_realize(CodingHeader* header);
int CodingHeader_alloc(CodingHeader* header, int id, int offset_range);
// 12 random steps, offsets below offset_range (2 to 40).
int CodingHeader_genContent(CodingHeader* header);
// Step index swaps offset_a and offset_b held in the given slots; the other slots
// get random decoys. Raises num_instances to cover the step.
int CodingHeader_setCodingSwap(CodingHeader* header, int index, int slot_a, int slot_b,
                               int offset_a, int offset_b);
int CodingHeader_setCodingSwap_randomField(CodingHeader* header, int index, int offset_a,
                                           int offset_b);
int CodingHeader_setCodingSwap_randomField_randomByte(CodingHeader* header, int index);
// Steps beyond the capacity and swaps reaching outside the record are not applied.
int CodingHeader_performEncodeBasedOnHeader(const CodingHeader* header, char* record);
int CodingHeader_performDecodeBasedOnHeader(const CodingHeader* header, char* record);
int CodingInstance_performEncode(const CodingInstance* step, char* record);
int CodingInstance_performDecode(const CodingInstance* step, char* record);
int CodingHeader_explain(const CodingHeader* header);
int CodingInstance_explain(const CodingInstance* step);
int dumpParameterInstancePacket(const ParameterInstancePacket* packet);

// True when the header's steps all stay inside a record: at most 12 of them, every
// swap's two offsets in 0..39.
bool CodingHeader_isSound(const CodingHeader* header);

int PD_realize();
// Loads a pn1 file after the records already held; 0 when it cannot be opened,
// else the result of closing it. A malformed file loads nothing and logs a warning.
int PD_open(const char* path);
// The same from a file image of size bytes; 1 when loaded, 0 when refused.
int PD_load(const char* image, int size);
// Appends plain records; 1 when added, 0 when refused (table full, key without NUL).
int PD_add_raw(const char* records, int size);
// The process-wide dictionary, for inspection.
const ParameterDictionary* PD_dictionary();

int PD_find_k_int(const char* key, int* out);
int PD_find_k_float(const char* key, float* out);
int PD_find_sk_int(const char* section, const char* key, int* out);
int PD_find_sk_float(const char* section, const char* key, float* out);
int PD_find_k_default_int(const char* key, int default_value);
float PD_find_k_default_float(const char* key, float default_value);
int PD_find_sk_default_int(const char* section, const char* key, int default_value);
float PD_find_sk_default_float(const char* section, const char* key, float default_value);

// name + "_" + n / text, in one shared 40-byte buffer that the next call overwrites;
// longer texts are cut (no record key is that long).
const char* PD_ickey(const char* name, int n);
const char* PD_sckey(const char* name, const char* text);
// Writes the decimal digits of value, most significant first, into the digit
// buffer from position on; returns the position after the last digit. Zero writes
// no digit. No terminator is written, and digits past the buffer are dropped
// (the position still counts them).
int __recursive_put(unsigned int value, int position);
// The 40-byte digit buffer that __recursive_put writes, apart from the key buffer.
const char* PD_digits();
