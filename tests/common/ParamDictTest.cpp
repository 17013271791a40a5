// Parameter dictionary: the record scrambler and its swap-pair mapping, pn1 files
// synthesized with it, lookups, key builders, and hostile headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ParamDict.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"

namespace kiv::test {
namespace {

// Prefix that ExpectOutcome requires at the start of the warning logged for a refused image.
constexpr char kTag[] = "kivwordspot[---]";

// A record of 40 different bytes, 'A' (65) to 'h' (104), so that a swap of two different offsets
// always shows. With repeated bytes a wrong swap could go unnoticed.
std::string Identity() {
  std::string r(40, '\0');
  for (int i = 0; i < 40; ++i) r[static_cast<size_t>(i)] = static_cast<char>('A' + i);
  return r;
}

// The scrambler works in place, so the record is taken by value and the caller's string stays
// unchanged. The record must hold 40 bytes.
std::string Encode(const CodingHeader& h, std::string record) {
  CodingHeader_performEncodeBasedOnHeader(&h, record.data());
  return record;
}

std::string Decode(const CodingHeader& h, std::string record) {
  CodingHeader_performDecodeBasedOnHeader(&h, record.data());
  return record;
}

// Builds a header with a single step and no random content. The other steps stay as
// CodingHeader_realize left them.
CodingHeader OneStep(int32_t type, int32_t o0, int32_t o1, int32_t o2, int32_t o3) {
  CodingHeader h;
  CodingHeader_realize(&h);
  h.num_instances = 1;
  h.instances[0] = CodingInstance{type, {o0, o1, o2, o3}};
  return h;
}

// ---------------------------------------------------------------------------
// The swap-pair mapping

// Code 1 (0,1), 2 (0,2), 3 (0,3), 4 (1,2), 5 (1,3), 6 (2,3); others do nothing.
TEST(ParamDictScrambler, EachCodeSwapsItsPairOfSlots) {
  struct Row {
    int32_t type;
    int a;  // offsets swapped, -1 for none
    int b;
  };
  // Four distinct offsets, so that each code moves a different pair of bytes. Code 5, for example,
  // uses slots 1 and 3 and therefore swaps bytes 11 and 27.
  const int32_t offsets[4] = {3, 11, 19, 27};
  const Row rows[] = {{1, 3, 11}, {2, 3, 19}, {3, 3, 27}, {4, 11, 19}, {5, 11, 27},
                      {6, 19, 27}, {0, -1, -1}, {7, -1, -1}, {-1, -1, -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    const CodingHeader h = OneStep(row.type, offsets[0], offsets[1], offsets[2], offsets[3]);
    std::string expected = Identity();
    if (row.a >= 0) std::swap(expected[static_cast<size_t>(row.a)], expected[static_cast<size_t>(row.b)]);
    EXPECT_EQ(Encode(h, Identity()), expected);
    // A swap is its own inverse, so decoding the same single step restores the record. For the
    // codes that swap nothing, both directions leave it alone.
    EXPECT_EQ(Decode(h, expected), Identity());
  }
}

// Checks the function that turns two slots into a code against what the scrambler does with that
// code. Order does not matter, equal slots give 0, and the 4 * 3 / 2 = 6 pairs have to use the
// codes 1 to 6 without sharing any.
TEST(ParamDictScrambler, GeneratorTableGivesOneCodePerUnorderedPair) {
  std::set<int> codes;
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(CodingSwapCode(a, a), 0);
    for (int b = a + 1; b < 4; ++b) {
      EXPECT_EQ(CodingSwapCode(a, b), CodingSwapCode(b, a));
      codes.insert(CodingSwapCode(a, b));
      // The code names exactly this pair: it swaps the bytes held in slots a and b.
      int32_t o[4] = {0, 1, 2, 3};
      const CodingHeader h = OneStep(CodingSwapCode(a, b), o[0], o[1], o[2], o[3]);
      std::string expected = Identity();
      std::swap(expected[static_cast<size_t>(a)], expected[static_cast<size_t>(b)]);
      EXPECT_EQ(Encode(h, Identity()), expected) << a << "," << b;
    }
  }
  EXPECT_EQ(codes, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

// Steps that do not commute: encoding runs them forward, decoding backward.
TEST(ParamDictScrambler, HandBuiltHeaderEncodesInOrderAndDecodesInReverse) {
  CodingHeader h;
  CodingHeader_realize(&h);
  h.num_instances = 3;
  h.instances[0] = CodingInstance{1, {0, 1, 30, 31}};   // swap 0, 1
  h.instances[1] = CodingInstance{6, {5, 6, 1, 2}};     // swap 1, 2
  h.instances[2] = CodingInstance{3, {39, 7, 8, 0}};    // swap 39, 0
  std::string expected = Identity();  // ABC... -> BAC... -> BCA... -> then 0 <-> 39
  expected[0] = 'A' + 39;
  expected[1] = 'C';
  expected[2] = 'A';
  expected[39] = 'B';
  EXPECT_EQ(Encode(h, Identity()), expected);
  // Running the steps forward again would not undo them: starting from "hCA...B" it would give
  // "BAh...C" instead of "ABC...h". The steps share offsets 0 and 1, which is why the order
  // counts.
  EXPECT_EQ(Decode(h, expected), Identity());
  // Only num_instances steps count.
  h.num_instances = 0;
  EXPECT_EQ(Encode(h, Identity()), Identity());
}

TEST(ParamDictScrambler, GeneratedHeadersRoundTripEveryRecord) {
  for (unsigned seed : {1u, 2u, 77u}) {
    // Fixes the std::rand sequence, so the random records below repeat from run to run with the
    // same C library.
    std::srand(seed);
    CodingHeader h;
    CodingHeader_realize(&h);
    CodingHeader_alloc(&h, 42, 40);
    // CodingHeader_alloc prepares a header without steps: the capacity is 12 but the count is 0
    // until CodingHeader_genContent fills it.
    EXPECT_EQ(h.num_instances, 0);
    EXPECT_EQ(h.capacity, 12);
    EXPECT_EQ(h.id, 42);
    // The layout of ctime text: 24 characters, a newline at index 24 and the terminator at index
    // 25.
    EXPECT_EQ(h.time_text[24], '\n');
    EXPECT_EQ(h.time_text[25], '\0');
    CodingHeader_genContent(&h);
    ASSERT_EQ(h.num_instances, 12);
    EXPECT_TRUE(CodingHeader_isSound(&h));
    // The bounds cover all four offsets of a step, including the two that its code does not use.
    for (const CodingInstance& step : h.instances) {
      EXPECT_GE(step.type, 1);
      EXPECT_LE(step.type, 6);
      for (int32_t o : step.offsets) {
        EXPECT_GE(o, 0);
        EXPECT_LT(o, 40);
      }
    }
    std::string record = Identity();
    for (int r = 0; r < 20; ++r) {
      for (char& c : record) c = static_cast<char>(std::rand());
      EXPECT_EQ(Decode(h, Encode(h, record)), record);
    }
    // Twelve random swaps scramble a record with distinct bytes.
    EXPECT_NE(Encode(h, Identity()), Identity());
  }
}

TEST(ParamDictScrambler, SetCodingSwapMakesTheStepTakeEffect) {
  std::srand(5);
  CodingHeader h;
  CodingHeader_realize(&h);
  CodingHeader_alloc(&h, 1, 40);
  // Step 2 swaps the byte at offset 10, held in slot 3, with the byte at offset 20, held in slot
  // 1. Slots 3 and 1 give code 5 whichever comes first, and the step count rises to 3 so that the
  // step is reached.
  CodingHeader_setCodingSwap(&h, 2, 3, 1, 10, 20);
  EXPECT_EQ(h.num_instances, 3);
  EXPECT_EQ(h.instances[2].type, 5);
  EXPECT_EQ(h.instances[2].offsets[3], 10);
  EXPECT_EQ(h.instances[2].offsets[1], 20);
  std::string expected = Identity();
  std::swap(expected[10], expected[20]);
  // Steps 0 and 1 are now counted too but have not been set, and they must leave the record
  // unchanged.
  EXPECT_EQ(Encode(h, Identity()), expected);

  // These variants fill in part of the step at random, so only soundness and the round trip can be
  // checked, not an exact result.
  CodingHeader_setCodingSwap_randomField(&h, 0, 4, 5);
  CodingHeader_setCodingSwap_randomField_randomByte(&h, 1);
  EXPECT_TRUE(CodingHeader_isSound(&h));
  EXPECT_EQ(Decode(h, Encode(h, Identity())), Identity());
}

// Steps that a hostile header would make reach outside the record are not applied.
TEST(ParamDictScrambler, OutOfRecordStepsAreNotApplied) {
  // Offset 40 is one past the last byte of a record. The whole step is skipped, and the byte at
  // the valid offset stays in place too.
  EXPECT_EQ(Encode(OneStep(1, 0, 40, 0, 0), Identity()), Identity());
  EXPECT_EQ(Encode(OneStep(1, -1, 2, 0, 0), Identity()), Identity());
  CodingHeader h = OneStep(1, 0, 1, 0, 0);
  h.num_instances = 0x7fffffff;  // only the twelve steps the header has
  std::string expected = Identity();
  std::swap(expected[0], expected[1]);
  EXPECT_EQ(Encode(h, Identity()), expected);
}

// ---------------------------------------------------------------------------
// pn1 files

struct Rec {
  std::string section;
  std::string key;
  int32_t value;
};

// Lays out a record: section in bytes 0 to 3, key in bytes 4 to 35, value in bytes 36 to 39, least
// significant byte first, so 42 becomes 2A 00 00 00. Text that fills its field leaves no room for
// a terminator, which the cases with unterminated fields rely on.
std::string RecordBytes(const Rec& r) {
  std::string s(40, '\0');
  std::memcpy(s.data(), r.section.data(), std::min<size_t>(r.section.size(), 4));
  std::memcpy(s.data() + 4, r.key.data(), std::min<size_t>(r.key.size(), 32));
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(36 + i)] = static_cast<char>(static_cast<uint32_t>(r.value) >> (8 * i));
  return s;
}

// Copies the bits, because reading a float through an int pointer is undefined behavior. For
// -3.25f the result is 0xC0500000.
int32_t FloatBits(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// A header with all twelve steps filled. It reseeds std::rand, so it also resets the sequence for
// whatever draws from it afterwards.
CodingHeader GeneratedHeader(unsigned seed) {
  std::srand(seed);
  CodingHeader h;
  CodingHeader_realize(&h);
  CodingHeader_alloc(&h, 7, 40);
  CodingHeader_genContent(&h);
  return h;
}

// The image starts with the struct's own memory, padding included, so these bytes are valid only
// for a build with the same layout and byte order.
std::string HeaderBytes(const CodingHeader& h) {
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

// The file: the header in the clear, then each record encoded with it.
std::string Pn1(const CodingHeader& h, const std::vector<Rec>& records) {
  std::string out = HeaderBytes(h);
  for (const Rec& r : records) out += Encode(h, RecordBytes(r));
  return out;
}

// ExpectLookups depends on the number and order of these records: the first of two equal keys
// wins. The last key has 31 characters, the longest that still leaves room for a terminator in its
// 32-byte field.
const std::vector<Rec> kRecords = {
    {"P25", "Th_Main_Arr_0", FloatBits(-3.25f)},
    {"P25", "Frames", 42},
    {"HMM", "Frames", 7},  // same key, other section
    {"P25", "Frames", 99},  // a later duplicate: never found
    {"P25", "Half", FloatBits(1.5f)},
    {"P25", std::string(31, 'k'), 31},
};

class ParamDictFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dictionary is a single object shared by all tests, so it is emptied before each one and
    // again in TearDown. Otherwise records from an earlier test would be found first.
    PD_realize();
    fds_ = OpenFdCount();
  }
  void TearDown() override {
    EXPECT_EQ(OpenFdCount(), fds_) << "a file was left open";
    PD_realize();
  }
  // Reuses one file name, so a second call in a test replaces the first image.
  std::string Write(const std::string& bytes) {
    const std::string path = dir_.file("pn1");
    WriteBytes(path, bytes);
    return path;
  }

  TempDir dir_;
  LogCapture log_;
  int fds_ = 0;
};

// Expects kRecords to be loaded into an empty dictionary. The sk lookups match section and key,
// the k lookups match the key alone, and in both the earliest record wins.
void ExpectLookups() {
  EXPECT_EQ(PD_dictionary()->packet_count, 6);
  EXPECT_EQ(PD_find_sk_default_int("P25", "Frames", -1), 42);
  EXPECT_EQ(PD_find_sk_default_int("HMM", "Frames", -1), 7);
  EXPECT_EQ(PD_find_k_default_int("Frames", -1), 42);  // any section, first match
  EXPECT_EQ(PD_find_sk_default_float("P25", "Th_Main_Arr_0", 0.0f), -3.25f);
  // The built key lives in the shared buffer of the key builders, which is fine here because the
  // lookup uses it before another key is built.
  EXPECT_EQ(PD_find_sk_default_float("P25", PD_ickey("Th_Main_Arr", 0), 0.0f), -3.25f);
  EXPECT_EQ(PD_find_k_default_float("Half", 0.0f), 1.5f);
  // The value is read as the lookup's type: the bits of 1.5f as an int.
  EXPECT_EQ(PD_find_sk_default_int("P25", "Half", 0), 0x3FC00000);
  EXPECT_EQ(PD_find_sk_default_int("P25", "Missing", -5), -5);
  // "P2" is a prefix of "P25" and must not match it.
  EXPECT_EQ(PD_find_sk_default_int("P2", "Frames", -5), -5);
  EXPECT_EQ(PD_find_sk_default_float("P25", "Missing", 2.5f), 2.5f);

  int i = 0;
  float f = 0.0f;
  EXPECT_EQ(PD_find_k_int("Frames", &i), 1);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(PD_find_sk_float("P25", "Half", &f), 1);
  EXPECT_EQ(f, 1.5f);
  // The lookups that take a pointer return 1 and store the value, or return 0 and leave the target
  // alone, so a caller can set its default beforehand.
  i = 123;
  EXPECT_EQ(PD_find_sk_int("P25", "Missing", &i), 0);
  EXPECT_EQ(i, 123);
  EXPECT_EQ(PD_find_k_float("Missing", &f), 0);
}

TEST_F(ParamDictFile, SynthesizedFileAnswersItsLookups) {
  const CodingHeader h = GeneratedHeader(11);
  // PD_open returns 0 here, for an absent file and for a refused one alike, so the result does not
  // say whether anything was loaded. The tests look at packet_count for that.
  EXPECT_EQ(PD_open(Write(Pn1(h, kRecords)).c_str()), 0);
  ExpectLookups();
  // The header is kept byte for byte along with the records.
  EXPECT_EQ(std::memcmp(&PD_dictionary()->coding_header, &h, sizeof(h)), 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ParamDictFile, ImageInMemoryLoadsAlike) {
  const std::string image = Pn1(GeneratedHeader(12), kRecords);
  // Unlike PD_open, PD_load reports the outcome: 1 when the image was taken and 0 when it was
  // refused.
  EXPECT_EQ(PD_load(image.data(), static_cast<int>(image.size())), 1);
  ExpectLookups();
}

TEST_F(ParamDictFile, KeysCompareWithinTheFieldWidth) {
  PD_open(Write(Pn1(GeneratedHeader(13), kRecords)).c_str());
  // Only the exact 31-character key matches. One character fewer is a prefix, and 32 or 200
  // characters must not match just because the first 31 agree.
  EXPECT_EQ(PD_find_sk_default_int("P25", std::string(31, 'k').c_str(), 0), 31);
  EXPECT_EQ(PD_find_sk_default_int("P25", std::string(30, 'k').c_str(), 0), 0);
  EXPECT_EQ(PD_find_sk_default_int("P25", std::string(32, 'k').c_str(), 0), 0);
  EXPECT_EQ(PD_find_sk_default_int("P25", std::string(200, 'k').c_str(), 0), 0);
  EXPECT_EQ(PD_find_sk_default_int("P25X", "Frames", 0), 0);
  EXPECT_EQ(PD_find_sk_default_int("P2", "Frames", 0), 0);
}

TEST_F(ParamDictFile, WholeRecordsOnly) {
  const CodingHeader h = GeneratedHeader(14);
  const std::vector<Rec> three(kRecords.begin(), kRecords.begin() + 3);
  // The 20 extra bytes are half a record. They are ignored without a warning, and the three whole
  // records still load.
  PD_open(Write(Pn1(h, three) + std::string(20, '\x5a')).c_str());
  EXPECT_EQ(PD_dictionary()->packet_count, 3);
  // Loading appends to what is already held, so the dictionary has to be emptied before the second
  // image is counted.
  PD_realize();
  // A header with nothing after it is a valid image with zero records.
  PD_open(Write(HeaderBytes(h)).c_str());
  EXPECT_EQ(PD_dictionary()->packet_count, 0);
  EXPECT_EQ(PD_find_k_default_int("Frames", -1), -1);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ParamDictFile, MissingFileLoadsNothingQuietly) {
  EXPECT_EQ(PD_open(dir_.file("absent").c_str()), 0);
  EXPECT_EQ(PD_dictionary()->packet_count, 0);
  EXPECT_EQ(PD_find_sk_default_int("P25", "Frames", 3), 3);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ParamDictFile, TheTableHoldsAHundredRecords) {
  std::vector<Rec> records;
  for (int i = 0; i < 100; ++i) records.push_back({"P25", "K_" + std::to_string(i), i});
  PD_open(Write(Pn1(GeneratedHeader(15), records)).c_str());
  EXPECT_EQ(PD_dictionary()->packet_count, 100);
  // Finds the record in the last slot, so the search has to cover the full table.
  EXPECT_EQ(PD_find_sk_default_int("P25", "K_99", -1), 99);
  // The table is full: one raw record more is refused whole.
  const std::string extra = RecordBytes({"P25", "Extra", 1});
  EXPECT_EQ(PD_add_raw(extra.data(), 40), 0);
  EXPECT_EQ(PD_dictionary()->packet_count, 100);
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(ParamDictFile, RawRecordsFollowTheLoadedOnes) {
  PD_open(Write(Pn1(GeneratedHeader(16), kRecords)).c_str());
  // Raw records are stored as they stand, without decoding. The four bytes of "tail" do not make a
  // record and are dropped, so the count goes from 6 to 8. The second "Frames" comes after the
  // loaded one and stays hidden behind it.
  const std::string raw = RecordBytes({"P25", "Frames", 1}) + RecordBytes({"P25", "Raw", 5}) + "tail";
  EXPECT_EQ(PD_add_raw(raw.data(), static_cast<int>(raw.size())), 1);
  EXPECT_EQ(PD_dictionary()->packet_count, 8);
  EXPECT_EQ(PD_find_sk_default_int("P25", "Frames", -1), 42);
  EXPECT_EQ(PD_find_sk_default_int("P25", "Raw", -1), 5);
}

// ---------------------------------------------------------------------------
// Hostile files: nothing is loaded, one warning is logged, nothing is read or
// written outside the buffers (ASan).

std::string Hostile(void (*edit)(CodingHeader*), size_t records = 2) {
  // Starts from a sound header, so that the edit is the one thing that can cause a refusal.
  CodingHeader h = GeneratedHeader(21);
  edit(&h);
  std::vector<Rec> recs;
  for (size_t i = 0; i < records; ++i) recs.push_back({"P25", "K" + std::to_string(i), 1});
  std::string out = HeaderBytes(h);
  for (const Rec& r : recs) out += RecordBytes(r);  // plain: the edited steps may not be sound
  return out;
}

struct HostileCase {
  const char* name;
  // A plain function pointer: the lambdas in the table capture nothing and convert to it. The
  // image is built when the test runs, not when the table is set up.
  std::string (*make)();
  bool loads;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class ParamDictHostile : public ParamDictFile, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // One record already held: a refused file must leave it alone.
  void SetUp() override {
    // The base SetUp empties the dictionary, so it has to run before the held record is added.
    ParamDictFile::SetUp();
    const std::string held = RecordBytes({"P25", "Held", 8});
    PD_add_raw(held.data(), 40);
  }
  void ExpectOutcome() {
    const HostileCase& c = GetParam();
    if (c.loads) {
      // The held record is one, so anything above it came from the image.
      EXPECT_GT(PD_dictionary()->packet_count, 1);
      EXPECT_TRUE(log_.lines().empty());
    } else {
      EXPECT_EQ(PD_dictionary()->packet_count, 1);
      // The count alone would not show a record that had been written and was still reachable; the
      // lookup checks that "K0" cannot be found either.
      EXPECT_EQ(PD_find_sk_default_int("P25", "K0", -1), -1);
      const std::vector<std::string> texts = log_.texts();
      ASSERT_EQ(texts.size(), 1u);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(texts[0].rfind(std::string(kTag) + ": [Warning] ", 0), 0u) << texts[0];
      EXPECT_EQ(texts[0].substr(texts[0].size() - 2), "\n\n");
    }
    // Whether the image was loaded or refused, the record held before must still be found.
    EXPECT_EQ(PD_find_sk_default_int("P25", "Held", -1), 8);
  }
};

TEST_P(ParamDictHostile, FromFile) {
  EXPECT_EQ(PD_open(Write(GetParam().make()).c_str()), 0);
  ExpectOutcome();
}

TEST_P(ParamDictHostile, FromMemory) {
  const std::string bytes = GetParam().make();
  // Exactly the image's length, so that a read past it shows.
  std::unique_ptr<char[]> image(new char[bytes.size()]);
  std::memcpy(image.get(), bytes.data(), bytes.size());
  // The empty image arrives as a non-null pointer with length 0, since new char[0] does not return
  // null.
  EXPECT_EQ(PD_load(image.get(), static_cast<int>(bytes.size())), GetParam().loads ? 1 : 0);
  ExpectOutcome();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParamDictHostile,
    ::testing::Values(
        HostileCase{"ThirteenSteps", [] { return Hostile([](CodingHeader* h) { h->num_instances = 13; }); },
                    false},
        HostileCase{"HugeStepCount",
                    [] { return Hostile([](CodingHeader* h) { h->num_instances = 0x7fffffff; }); }, false},
        HostileCase{"NegativeStepCount",
                    [] { return Hostile([](CodingHeader* h) { h->num_instances = -1; }); }, false},
        HostileCase{"SwapOffsetForty",
                    [] {
                      // Code 1 uses slots 0 and 1, so the offset 40 in slot 0 is really used, one
                      // past the end of the record.
                      return Hostile([](CodingHeader* h) { h->instances[3] = CodingInstance{1, {40, 2, 0, 0}}; });
                    },
                    false},
        HostileCase{"SwapOffsetNegative",
                    [] {
                      // This is the last of the twelve steps, so the header check has to go all
                      // the way to the end. Code 6 uses slots 2 and 3, and slot 3 holds the -1.
                      return Hostile([](CodingHeader* h) { h->instances[11] = CodingInstance{6, {0, 0, 5, -1}}; });
                    },
                    false},
        HostileCase{"SwapOffsetHuge",
                    [] {
                      // Code 4 uses slots 1 and 2, so the large offset in slot 1 would be applied.
                      return Hostile(
                          [](CodingHeader* h) { h->instances[0] = CodingInstance{4, {0, 0x40000000, 1, 0}}; });
                    },
                    false},
        // Decoys are never used, and a step past num_instances is never applied.
        HostileCase{"DecoyOutsideRecord",
                    [] {
                      return Hostile([](CodingHeader* h) {
                        // With no steps to apply, decoding changes nothing, so the plain records
                        // are read as they are and the image loads.
                        h->num_instances = 0;
                        h->instances[0] = CodingInstance{1, {0, 1, 9999, -9999}};
                        h->instances[5] = CodingInstance{1, {-1, 40, 0, 0}};
                      });
                    },
                    true},
        HostileCase{"HundredAndOneRecords",
                    [] { return Hostile([](CodingHeader* h) { h->num_instances = 0; }, 101); }, false},
        HostileCase{"HundredRecordsOverOneHeld",
                    [] { return Hostile([](CodingHeader* h) { h->num_instances = 0; }, 100); }, false},
        HostileCase{"KeyWithoutNul",
                    [] {
                      // The first record is well formed and the second has a key of 32 characters
                      // without a terminator. The image is refused as a whole, so "Ok" is not kept
                      // either.
                      CodingHeader h = GeneratedHeader(22);
                      std::string rec = RecordBytes({"P25", std::string(32, 'q'), 1});
                      return HeaderBytes(h) + Encode(h, RecordBytes({"P25", "Ok", 1})) + Encode(h, rec);
                    },
                    false},
        HostileCase{"SectionWithoutNul",
                    [] {
                      // "P255" fills all four bytes of the section field, so no terminator is
                      // left.
                      CodingHeader h = GeneratedHeader(23);
                      return HeaderBytes(h) + Encode(h, RecordBytes({"P255", "Key", 1}));
                    },
                    false},
        HostileCase{"ShorterThanHeader", [] { return HeaderBytes(GeneratedHeader(24)).substr(0, 283); }, false},
        HostileCase{"EmptyImage", [] { return std::string(); }, false}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Key builders

TEST(ParamDictKeys, BuildTheirText) {
  struct Row {
    const char* name;
    int n;
    const char* text;
  };
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int. The
  // negative rows show that the sign is kept after the underscore.
  const Row rows[] = {
      {"Th_Main_Arr", 3, "Th_Main_Arr_3"},
      {"MIN", -12, "MIN_-12"},
      {"A", 0, "A_0"},
      {"X", 2147483647, "X_2147483647"},
      {"X", -2147483647 - 1, "X_-2147483648"},
      {"", 5, "_5"},
  };
  for (const Row& r : rows) EXPECT_STREQ(PD_ickey(r.name, r.n), r.text);
  EXPECT_STREQ(PD_sckey("Mode", "fast"), "Mode_fast");
}

TEST(ParamDictKeys, ShareOneBoundedBuffer) {
  // Each builder overwrites the text of the one before, so after the second call the first pointer
  // also reads "B_c". A key has to be used or copied before the next one is built.
  const char* first = PD_ickey("A", 1);
  const char* second = PD_sckey("B", "c");
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "B_c");
  // Longer texts are cut to the 40-byte buffer, never written past it.
  const std::string name(100, 'n');
  // The name alone fills the 39 characters before the terminator, so the number is lost, and long
  // names that differ only in their number give the same key.
  EXPECT_EQ(std::string(PD_ickey(name.c_str(), 12345)), std::string(39, 'n'));
  // The two characters of "s_" leave room for 37 more.
  EXPECT_EQ(std::string(PD_sckey("s", name.c_str())), "s_" + std::string(37, 'n'));
}

// Digits go into a buffer of their own, from the given position on; a put over
// a buffer of 8s shows exactly which bytes it wrote.
TEST(ParamDictKeys, RecursivePutWritesDigitsFromAPosition) {
  struct Row {
    unsigned int value;
    int position;
    int end;
    const char* digits;  // written at position, cut at the buffer's end
  };
  const Row rows[] = {
      {0u, 5, 5, ""},  // zero writes no digit
      {7u, 0, 1, "7"},
      {100u, 2, 5, "100"},
      {4294967295u, 30, 40, "4294967295"},
      {1234567u, 36, 43, "1234"},  // past the buffer: dropped, still counted
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    for (int at = 0; at < 40; at += 9) ASSERT_EQ(__recursive_put(888888888u, at), at + 9);
    ASSERT_EQ(std::string(PD_digits(), 40), std::string(40, '8'));

    EXPECT_EQ(__recursive_put(r.value, r.position), r.end);

    std::string expected(40, '8');
    expected.replace(static_cast<size_t>(r.position), std::strlen(r.digits), r.digits);
    EXPECT_EQ(std::string(PD_digits(), 40), expected);
  }
  // The key buffer is another one.
  const char* key = PD_ickey("A", 12);
  __recursive_put(999u, 0);
  EXPECT_STREQ(key, "A_12");
  EXPECT_NE(static_cast<const void*>(key), static_cast<const void*>(PD_digits()));
}

}  // namespace
}  // namespace kiv::test
