#include "common/ParamDict.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/Check.h"

// Header fields and values are read as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pn1 is little-endian");

namespace {

// The swap-pair mapping, shared by encoder, decoder and generator:
//   code 1: slots (0, 1)   code 2: (0, 2)   code 3: (0, 3)
//   code 4: slots (1, 2)   code 5: (1, 3)   code 6: (2, 3)
// kPairOfCode[code] is the pair; kCodeOfPair[a][b] the code of either order.
struct SlotPair {
  int p;
  int q;
};
// Entry 0 is a filler that lets a code index the table directly; SwapPair refuses code 0 before it
// can be read.
constexpr SlotPair kPairOfCode[7] = {{-1, -1}, {0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
// Symmetric, with 0 on the diagonal. For example [3][1] and [1][3] both give 5, and kPairOfCode[5]
// leads back to (1, 3), so the two tables must be changed together.
constexpr int kCodeOfPair[4][4] = {
    {0, 1, 2, 3},
    {1, 0, 4, 5},
    {2, 4, 0, 6},
    {3, 5, 6, 0},
};

ParameterDictionary g_dict;
char g_key[kParameterKeyBufferSize];
char g_digits[kParameterKeyBufferSize];

// The pair that a step swaps; false for a step that does nothing.
bool SwapPair(const CodingInstance* step, SlotPair* pair) {
  if (step->type < 1 || step->type > 6) return false;
  *pair = kPairOfCode[step->type];
  return true;
}

bool InRecord(int32_t offset) { return offset >= 0 && offset < kPacketSize; }

// Touches the record only when both real offsets lie inside it. With type 5 and offsets {7, 3, 9,
// 30} the pair is (1, 3), so record[3] and record[30] trade places while 7 and 9 are never looked
// at.
void ApplyStep(const CodingInstance* step, char* record) {
  SlotPair pair;
  if (!SwapPair(step, &pair)) return;
  const int32_t a = step->offsets[pair.p];
  const int32_t b = step->offsets[pair.q];
  if (!InRecord(a) || !InRecord(b)) return;
  const char t = record[a];
  record[a] = record[b];
  record[b] = t;
}

// Clamps the stored count so that the encode and decode loops stay within instances even for a
// header that has not passed CodingHeader_isSound: -1 gives 0 and 50 gives 12.
int StepCount(const CodingHeader* header) {
  if (header->num_instances < 0) return 0;
  return header->num_instances < kCodingCapacity ? header->num_instances : kCodingCapacity;
}

// The range must be positive, since a remainder by zero is undefined; callers pass 4 or an
// offset_range that CheckOffsetRange has accepted. Results follow the process-wide std::rand
// sequence, so they repeat with its seed.
int DrawBelow(int range) { return std::rand() % range; }

// Callers that draw two different offsets pass 2, because with a range of 1 their redraw loop
// would never end. The upper limit of 40 keeps drawn offsets inside a record.
void CheckOffsetRange(const CodingHeader* header, int at_least) {
  CHECK((header->offset_range >= at_least && header->offset_range <= 40));
}

bool HasNul(const char* field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

// Equality of a NUL-terminated field with text, reading neither past its width.
bool FieldEquals(const char* field, size_t width, const char* text) {
  // A shorter text stops the loop at its own NUL, which differs from the field's byte there, so
  // text is not read further. A field that fills its width without a NUL equals nothing.
  for (size_t i = 0; i < width; ++i) {
    if (field[i] != text[i]) return false;
    if (field[i] == '\0') return true;
  }
  return false;
}

// A null section matches every section, while a null key matches nothing. The first match wins, so
// a record loaded earlier hides a later one with the same names.
const ParameterInstancePacket* Find(const char* section, const char* key) {
  if (key == nullptr) return nullptr;
  for (int i = 0; i < g_dict.packet_count; ++i) {
    const ParameterInstancePacket& p = g_dict.packets[i];
    if (section != nullptr && !FieldEquals(p.section, sizeof(p.section), section)) continue;
    if (FieldEquals(p.key, sizeof(p.key), key)) return &p;
  }
  return nullptr;
}

int32_t ValueBits(const ParameterInstancePacket* p) {
  // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not
  // overflow a signed int. Bytes 01 02 00 00 give 0x0201, which is 513.
  const uint32_t u = static_cast<uint32_t>(p->value[0]) | static_cast<uint32_t>(p->value[1]) << 8 |
                     static_cast<uint32_t>(p->value[2]) << 16 |
                     static_cast<uint32_t>(p->value[3]) << 24;
  int32_t bits;
  std::memcpy(&bits, &u, sizeof(bits));
  return bits;
}

// Reinterprets the bits without converting the number: bytes 00 00 80 3F form 0x3F800000 and read
// as 1.0, whereas ValueBits returns 1065353216 for them. The record carries no type, so the caller
// must know which to ask for.
float ValueFloat(const ParameterInstancePacket* p) {
  const int32_t bits = ValueBits(p);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

void Warn(const char* source, const char* reason) {
  KIV_LOG(::kiv::kTagDefault, "%s: [Warning] Parameter dictionary %s not loaded: %s\n\n", source,
          reason);
}

// Copies count records, decoded with header when it is given, behind those held.
// Nothing is taken unless every record fits the table and keeps its texts inside
// their fields. Returns the reason of a refusal, or nullptr.
const char* AppendRecords(const CodingHeader* header, const char* records, size_t count) {
  // Compares with the remaining room instead of adding to the count, which could wrap for a huge
  // count. With 30 records held, 70 more pass and 71 are refused.
  if (count > static_cast<size_t>(kParameterCapacity - g_dict.packet_count)) {
    return "more than 100 records";
  }
  // Records are decoded and checked here first, so a bad one in the middle of a batch leaves
  // g_dict unchanged.
  ParameterInstancePacket staged[kParameterCapacity];
  for (size_t i = 0; i < count; ++i) {
    char* record = reinterpret_cast<char*>(&staged[i]);
    std::memcpy(record, records + i * kPacketSize, kPacketSize);
    // Decoding has to precede the NUL checks, because swaps can move bytes between section, key
    // and value.
    if (header != nullptr) CodingHeader_performDecodeBasedOnHeader(header, record);
    if (!HasNul(staged[i].section, sizeof(staged[i].section)) ||
        !HasNul(staged[i].key, sizeof(staged[i].key))) {
      return "a record's text lacks its NUL";
    }
  }
  std::memcpy(&g_dict.packets[g_dict.packet_count], staged, count * sizeof(staged[0]));
  g_dict.packet_count += static_cast<int32_t>(count);
  return nullptr;
}

const char* LoadImage(const char* image, size_t size) {
  if (size < sizeof(CodingHeader)) return "shorter than its coding header";
  CodingHeader header;
  // Copied out because a char pointer need not be aligned for the header's int32_t fields.
  std::memcpy(&header, image, sizeof(header));
  if (header.num_instances < 0 || header.num_instances > kCodingCapacity) {
    return "coding step count outside 0..12";
  }
  if (!CodingHeader_isSound(&header)) return "a coding step swaps outside the record";
  // The division drops an incomplete last record: 369 bytes leave 85 after the header, hence 2
  // records and 5 ignored bytes. A header alone is accepted with 0 records.
  const size_t count = (size - sizeof(header)) / kPacketSize;
  const char* refused = AppendRecords(&header, image + sizeof(header), count);
  // Stored only once the records are in, so a refused image keeps the previous header; after
  // several loads it is the latest accepted one.
  if (refused == nullptr) g_dict.coding_header = header;
  return refused;
}

}  // namespace

int CodingSwapCode(int slot_a, int slot_b) {
  if (slot_a < 0 || slot_a > 3 || slot_b < 0 || slot_b > 3) return 0;
  return kCodeOfPair[slot_a][slot_b];
}

CodingHeader* CodingHeader_realize(CodingHeader* header) {
  std::memset(header, 0, sizeof(*header));
  return header;
}

// Old entries in instances are left in place; a num_instances of 0 is what makes them inactive
// until steps are set.
int CodingHeader_alloc(CodingHeader* header, int id, int offset_range) {
  header->id = id;
  std::memset(header->time_text, 0, sizeof(header->time_text));
  const std::time_t now = std::time(nullptr);
  char text[64];
  if (ctime_r(&now, text) != nullptr) {
    // Copies at most 25 characters into the cleared 26-byte field, so its last byte stays NUL.
    std::memcpy(header->time_text, text, strnlen(text, sizeof(header->time_text) - 1));
  }
  header->offset_range = offset_range;
  header->num_instances = 0;
  header->capacity = kCodingCapacity;
  return 1;
}

int CodingHeader_setCodingSwap(CodingHeader* header, int index, int slot_a, int slot_b,
                               int offset_a, int offset_b) {
  CHECK((index >= 0 && index < 12));
  CHECK((slot_a >= 0 && slot_a < 4 && slot_b >= 0 && slot_b < 4 && slot_a != slot_b));
  CHECK((offset_a >= 0 && offset_a < 40 && offset_b >= 0 && offset_b < 40));
  CheckOffsetRange(header, 1);
  CodingInstance& step = header->instances[index];
  step.type = kCodeOfPair[slot_a][slot_b];
  // All four slots get decoys first, then the two real offsets overwrite theirs; the reverse order
  // would destroy the swap. Slots 3 and 1 with offsets 5 and 20 give type 5, offsets[3] = 5 and
  // offsets[1] = 20.
  for (int32_t& offset : step.offsets) offset = DrawBelow(header->offset_range);
  step.offsets[slot_a] = offset_a;
  step.offsets[slot_b] = offset_b;
  // Setting index 4 in an empty header makes the count 5, so steps 0 to 3 become active too. They
  // do nothing only if their type is still 0, as CodingHeader_realize leaves it.
  if (header->num_instances < index + 1) header->num_instances = index + 1;
  return 1;
}

int CodingHeader_setCodingSwap_randomField(CodingHeader* header, int index, int offset_a,
                                           int offset_b) {
  // The slots decide only where the offsets are stored, not which bytes are swapped. They must
  // differ, hence the redraw, or CodingHeader_setCodingSwap would refuse them.
  const int slot_a = DrawBelow(4);
  int slot_b = DrawBelow(4);
  while (slot_b == slot_a) slot_b = DrawBelow(4);
  return CodingHeader_setCodingSwap(header, index, slot_a, slot_b, offset_a, offset_b);
}

int CodingHeader_setCodingSwap_randomField_randomByte(CodingHeader* header, int index) {
  // Must come before the first draw, which divides by offset_range.
  CheckOffsetRange(header, 2);
  const int offset_a = DrawBelow(header->offset_range);
  int offset_b = DrawBelow(header->offset_range);
  while (offset_b == offset_a) offset_b = DrawBelow(header->offset_range);
  return CodingHeader_setCodingSwap_randomField(header, index, offset_a, offset_b);
}

// Draws in the same order as CodingHeader_setCodingSwap_randomField_randomByte called for indexes
// 0 to 11, so equal seeds give equal steps.
int CodingHeader_genContent(CodingHeader* header) {
  CheckOffsetRange(header, 2);
  header->num_instances = kCodingCapacity;
  for (int i = 0; i < kCodingCapacity; ++i) {
    const int offset_a = DrawBelow(header->offset_range);
    int offset_b = DrawBelow(header->offset_range);
    while (offset_b == offset_a) offset_b = DrawBelow(header->offset_range);
    const int slot_a = DrawBelow(4);
    int slot_b = DrawBelow(4);
    while (slot_b == slot_a) slot_b = DrawBelow(4);
    CodingInstance& step = header->instances[i];
    step.type = kCodeOfPair[slot_a][slot_b];
    for (int32_t& offset : step.offsets) offset = DrawBelow(header->offset_range);
    step.offsets[slot_a] = offset_a;
    step.offsets[slot_b] = offset_b;
  }
  return 1;
}

bool CodingHeader_isSound(const CodingHeader* header) {
  if (header->num_instances < 0 || header->num_instances > kCodingCapacity) return false;
  for (int i = 0; i < header->num_instances; ++i) {
    SlotPair pair;
    const CodingInstance& step = header->instances[i];
    // Steps of other types are inert and their offsets go unchecked, as do the decoys of real
    // swaps.
    if (!SwapPair(&step, &pair)) continue;
    if (!InRecord(step.offsets[pair.p]) || !InRecord(step.offsets[pair.q])) return false;
  }
  return true;
}

int CodingInstance_performEncode(const CodingInstance* step, char* record) {
  ApplyStep(step, record);
  return 1;
}

int CodingInstance_performDecode(const CodingInstance* step, char* record) {
  ApplyStep(step, record);  // a swap is its own inverse
  return 1;
}

int CodingHeader_performEncodeBasedOnHeader(const CodingHeader* header, char* record) {
  const int steps = StepCount(header);
  for (int i = 0; i < steps; ++i) CodingInstance_performEncode(&header->instances[i], record);
  return 1;
}

// Steps are undone last to first, since overlapping swaps do not commute. Swapping (0, 1) then (1,
// 2) turns ABC into BAC and BCA; undoing (1, 2) then (0, 1) restores ABC, while the forward order
// would yield CAB.
int CodingHeader_performDecodeBasedOnHeader(const CodingHeader* header, char* record) {
  for (int i = StepCount(header) - 1; i >= 0; --i) {
    CodingInstance_performDecode(&header->instances[i], record);
  }
  return 1;
}

int CodingHeader_explain(const CodingHeader*) { return 1; }
int CodingInstance_explain(const CodingInstance*) { return 1; }
int dumpParameterInstancePacket(const ParameterInstancePacket*) { return 1; }

int PD_realize() {
  std::memset(&g_dict, 0, sizeof(g_dict));
  return 1;
}

const ParameterDictionary* PD_dictionary() { return &g_dict; }

int PD_open(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  // One record more than the table holds is enough to tell a file that overfills it.
  char image[sizeof(CodingHeader) + (kParameterCapacity + 1) * kPacketSize];
  size_t size = 0;
  // Short reads are gathered until fread returns 0 or the buffer is full. A longer file is cut at
  // 101 records, which AppendRecords then refuses.
  while (size < sizeof(image)) {
    const size_t got = std::fread(image + size, 1, sizeof(image) - size, f);
    if (got == 0) break;
    size += got;
  }
  const char* refused = LoadImage(image, size);
  if (refused != nullptr) Warn(path, refused);
  return std::fclose(f);
}

// A negative size is caught before the cast, which would turn it into a huge size_t.
int PD_load(const char* image, int size) {
  const char* refused =
      image == nullptr || size < 0 ? "image missing" : LoadImage(image, static_cast<size_t>(size));
  if (refused == nullptr) return 1;
  Warn("image", refused);
  return 0;
}

// Takes records that are already plain, so no header is passed and none is stored. Input shorter
// than one record counts as success and adds nothing.
int PD_add_raw(const char* records, int size) {
  if (records == nullptr || size < kPacketSize) return 1;
  const char* refused =
      AppendRecords(nullptr, records, static_cast<size_t>(size) / kPacketSize);
  if (refused == nullptr) return 1;
  Warn("raw records", refused);
  return 0;
}

// On a miss *out is left untouched; the other PD_find functions with an out parameter do the same.
int PD_find_k_int(const char* key, int* out) {
  const ParameterInstancePacket* p = Find(nullptr, key);
  if (p == nullptr) return 0;
  *out = ValueBits(p);
  return 1;
}

int PD_find_k_float(const char* key, float* out) {
  const ParameterInstancePacket* p = Find(nullptr, key);
  if (p == nullptr) return 0;
  *out = ValueFloat(p);
  return 1;
}

int PD_find_sk_int(const char* section, const char* key, int* out) {
  // Find would take a null section as a match for all sections, so it is turned into a miss here.
  if (section == nullptr) return 0;
  const ParameterInstancePacket* p = Find(section, key);
  if (p == nullptr) return 0;
  *out = ValueBits(p);
  return 1;
}

int PD_find_sk_float(const char* section, const char* key, float* out) {
  if (section == nullptr) return 0;
  const ParameterInstancePacket* p = Find(section, key);
  if (p == nullptr) return 0;
  *out = ValueFloat(p);
  return 1;
}

int PD_find_k_default_int(const char* key, int default_value) {
  int v = default_value;
  return PD_find_k_int(key, &v) ? v : default_value;
}

float PD_find_k_default_float(const char* key, float default_value) {
  float v = default_value;
  return PD_find_k_float(key, &v) ? v : default_value;
}

int PD_find_sk_default_int(const char* section, const char* key, int default_value) {
  int v = default_value;
  return PD_find_sk_int(section, key, &v) ? v : default_value;
}

float PD_find_sk_default_float(const char* section, const char* key, float default_value) {
  float v = default_value;
  return PD_find_sk_float(section, key, &v) ? v : default_value;
}

const char* PD_ickey(const char* name, int n) {
  // The magnitude as unsigned: negating the most negative int would overflow.
  const unsigned int magnitude =
      n < 0 ? 0u - static_cast<unsigned int>(n) : static_cast<unsigned int>(n);
  // Zero has no digit of its own to put.
  const char* digits = n == 0 ? "0" : g_digits;
  const int count = n == 0 ? 1 : __recursive_put(magnitude, 0);
  std::snprintf(g_key, sizeof(g_key), "%s_%s%.*s", name != nullptr ? name : "",
                n < 0 ? "-" : "", count, digits);
  return g_key;
}

const char* PD_sckey(const char* name, const char* text) {
  std::snprintf(g_key, sizeof(g_key), "%s_%s", name != nullptr ? name : "",
                text != nullptr ? text : "");
  return g_key;
}

int __recursive_put(unsigned int value, int position) {
  if (value == 0) return position;
  const int at = __recursive_put(value / 10, position);
  if (at >= 0 && at < kParameterKeyBufferSize) g_digits[at] = static_cast<char>('0' + value % 10);
  return at + 1;
}

const char* PD_digits() { return g_digits; }
