// Speaker-model container: byte format of the writers, the loader's checks on
// malformed images, the descriptor's slots, MemBuf bounds and the file loader's
// ownership of its buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/S_SpeakerModel.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Builds container images byte by byte and holds the writers and the loader of the model
// descriptor to them. The same strings serve as expected writer output and, copied into an Image,
// as loader input. The fixture owns the segment contents while the slots only borrow pointers, so
// contents and images must stay alive as long as slots are read. Refusals are recognised by the
// text of the thrown logic error, in places also by the captured log lines. Two tables feed the
// loader one image per case, and the last tests cover a file image that the descriptor owns.
constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/common/S_SpeakerModel.cpp";

// ---------------------------------------------------------------------------
// The format, assembled byte by byte.

void PutU32(std::string& s, uint32_t v) {
  // Least significant byte first on any host: the cast keeps the low eight bits of each shift, so
  // 0xAD00 becomes 00 AD 00 00. The expected bytes therefore owe nothing to struct layout or to
  // the byte order of the machine running the test.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The header is 128 bytes: three words in bytes 0 to 11, twelve zero bytes, the alignment at 24,
// the segment count at 28, 88 zero bytes and the end marker at 120. Alignment and end are
// parameters so that a malformed case can spoil one of them alone.
std::string ContainerHeader(uint32_t num_segment, uint32_t alignment = 128,
                            uint64_t end = 0xFFFFFFFFFFFFFFFFull) {
  std::string h;
  PutU32(h, 0xAD00);
  PutU32(h, 0);
  PutU32(h, 10001);
  h.append(12, '\0');
  PutU32(h, alignment);
  PutU32(h, num_segment);
  h.append(88, '\0');
  PutU64(h, end);
  return h;
}

// A head is 128 bytes too: id at 0, content size at 4, version at 8, zero bytes from 16 and the
// end marker at 120. The size is written as given, whatever follows, so a case can announce
// content that is not there.
std::string SegmentHead(uint32_t id, uint32_t size, uint64_t version,
                        uint64_t end = 0x0F0F0F0F0F0F0F0Full) {
  std::string s;
  PutU32(s, id);
  PutU32(s, size);
  PutU64(s, version);
  s.append(104, '\0');
  PutU64(s, end);
  return s;
}

// Distinct bytes per segment, so that a swapped or shifted content shows.
std::string Content(size_t n, int seed) {
  std::string s(n, '\0');
  // Seed 1 gives 1, 8, 15 and so on. As 7 is odd, the bytes take all 256 values before they
  // repeat, so a shift by less than 256 bytes changes the content.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xFF);
  return s;
}

std::string Segment(uint32_t id, uint32_t size, uint64_t version, int seed) {
  return SegmentHead(id, size, version) + Content(size, seed);
}

constexpr uint64_t kPathVersion = 0x1122334455667788ull;
constexpr uint64_t kP23Version = 0x0102030405060708ull;

// The 0xAD01 (256 bytes) and 0xAD20 (1024 bytes) segments in slot order.
std::string TwoSegments() {
  return Segment(0xAD01, 256, kPathVersion, 1) + Segment(0xAD20, 1024, kP23Version, 2);
}

// A copy of exactly the image's length, so that ASan sees any read past it.
class Image {
 public:
  explicit Image(const std::string& bytes)
      : size_(bytes.size()), data_(new char[bytes.empty() ? 1 : bytes.size()]) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

// SetUp must initialise model_ before any other call on it. The two content strings are filled
// there and must not change afterwards, because the slots keep their addresses. TearDown also runs
// after tests that have released the descriptor themselves, so release has to bear a second call.
class SpeakerModel : public ::testing::Test {
 protected:
  void SetUp() override {
    spk_model_init(&model_);
    path_content_ = Content(256, 1);
    p23_content_ = Content(1024, 2);
  }
  void TearDown() override { spk_model_release(&model_); }

  // Segments set in reverse slot order: the writers must sort them.
  void SetTwoSegments() {
    spk_model_writeSegment(&model_, smid_quarn_info_phase_23, p23_content_.data(), 1024,
                           kP23Version);
    spk_model_writeSegment(&model_, smid_quarn_info_model_path, path_content_.data(), 256,
                           kPathVersion);
  }

  // Asks for the size first and hands mwrite a buffer of exactly that length: too small a count
  // ends in a refusal, too large a one shows as extra bytes. Both calls must get the same header
  // flag, which makes a difference of 128 bytes.
  std::string WriteToMemory(bool header) {
    size_t size = 0;
    spk_model_getWriteSize(&model_, &size, header);
    std::string out(size, '\0');
    spk_model_mwrite(&model_, out.data(), out.size(), header);
    return out;
  }

  spk_model_t model_;
  std::string path_content_;
  std::string p23_content_;
  LogCapture log_;
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Writers

TEST_F(SpeakerModel, WritersEmitTheGoldenContainer) {
  SetTwoSegments();
  const std::string golden = ContainerHeader(2) + TwoSegments();
  // 128 for the header, 128 + 256 for the first segment and 128 + 1024 for the second make 1664.
  // This guards the helpers themselves before the writers are compared with them.
  ASSERT_EQ(golden.size(), 1664u);

  size_t size = 0;
  spk_model_getWriteSize(&model_, &size, true);
  EXPECT_EQ(size, 1664u);
  EXPECT_EQ(WriteToMemory(true), golden);

  // Into a MemBuf with room to spare: *n is what was written, pos follows it.
  std::string big(2000, '\x55');
  MemBuf buf;
  mem_init(&buf, big.data(), big.size());
  size_t n = 0;
  spk_model_write2mem(&model_, &buf, &n, true);
  EXPECT_EQ(n, 1664u);
  EXPECT_EQ(buf.pos, 1664u);
  EXPECT_EQ(big.substr(0, 1664), golden);
  EXPECT_EQ(big.substr(1664), std::string(2000 - 1664, '\x55'));

  FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  // Back to 0 so that the 1664 left by the previous writer cannot satisfy the next check.
  n = 0;
  spk_model_write2file(&model_, stream, &n, true);
  EXPECT_EQ(n, 1664u);
  std::rewind(stream);
  std::string streamed(1700, '\0');
  streamed.resize(std::fread(streamed.data(), 1, streamed.size(), stream));
  std::fclose(stream);
  EXPECT_EQ(streamed, golden);

  const int fds = OpenFdCount();
  n = 0;
  spk_model_fwrite(&model_, dir_.file("m.bin").c_str(), &n, true);
  EXPECT_EQ(n, 1664u);
  EXPECT_EQ(ReadBytes(dir_.file("m.bin")), golden);
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SpeakerModel, HeaderlessWriteIsTheSegmentsAlone) {
  SetTwoSegments();
  size_t size = 0;
  spk_model_getWriteSize(&model_, &size, false);
  EXPECT_EQ(size, 1536u);
  EXPECT_EQ(WriteToMemory(false), TwoSegments());
}

TEST_F(SpeakerModel, EmptyDescriptorWritesAHeaderThatDoesNotLoad) {
  EXPECT_EQ(WriteToMemory(true), ContainerHeader(0));
  const Image image(ContainerHeader(0));
  spk_model_t loaded;
  spk_model_init(&loaded);
  EXPECT_EQ(LogicErrorText([&] { spk_model_mload(&loaded, image.data(), image.size()); }),
            "(header.num_segment > 0)");
}

TEST_F(SpeakerModel, MwriteRefusesABufferTooSmallAndWritesNothing) {
  SetTwoSegments();
  // One byte less than the 1664 needed, the tightest refusal. The intact fill shows that the size
  // is compared before the first byte goes out, not when the buffer runs full.
  std::string out(1663, '\x55');
  EXPECT_EQ(LogicErrorText([&] { spk_model_mwrite(&model_, out.data(), out.size(), true); }),
            "(calculated_model_size <= model_size)");
  EXPECT_EQ(out, std::string(1663, '\x55'));
}

TEST_F(SpeakerModel, FileWritersCheckTheirHandle) {
  SetTwoSegments();
  size_t n = 0;
  EXPECT_EQ(LogicErrorText([&] { spk_model_write2file(&model_, nullptr, &n, true); }),
            "(model_file != __null)");
  const std::string path = dir_.file("no/such/folder/m.bin");
  EXPECT_EQ(LogicErrorText([&] { spk_model_fwrite(&model_, path.c_str(), &n, true); }),
            "((f) != __null)");
  const std::vector<std::string> texts = log_.texts();
  // One line comes from the refused null stream and two from fwrite: the failed open with its
  // path, then the check on the handle. The thrown text has NULL expanded to __null while the log
  // line keeps NULL, so the two expected texts differ.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], std::string(kTag) + ": [Error] Cannot open file: " + path + "\n\n");
  EXPECT_TRUE(IsCheckLine(texts[2], kTag, "((f) != NULL)", kSource, "spk_model_fwrite"));
}

// ---------------------------------------------------------------------------
// Loader: well-formed images

TEST_F(SpeakerModel, GoldenContainerLoadsWithPointersIntoTheBuffer) {
  for (const bool header : {true, false}) {
    SCOPED_TRACE(header ? "with header" : "headerless");
    const Image image((header ? ContainerHeader(2) : std::string()) + TwoSegments());
    // With a header the contents start at 256 and 640, without one at 128 and 512: a 128-byte head
    // before each and 256 content bytes in between. Equal pointers, not just equal bytes, show
    // that mload copies nothing, so the descriptor is usable only while the image lives.
    const size_t base = header ? 128 : 0;
    spk_model_t m;
    spk_model_init(&m);
    EXPECT_EQ(spk_model_mload(&m, image.data(), image.size()), 1);
    EXPECT_EQ(m.has_header, header);

    const char* ptr = nullptr;
    uint32_t size = 0;
    uint64_t version = 0;
    spk_model_readSegment(&m, smid_quarn_info_model_path, &ptr, &size, &version);
    EXPECT_EQ(ptr, image.data() + base + 128);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(version, kPathVersion);
    EXPECT_EQ(std::string(ptr, size), path_content_);

    spk_model_readSegment(&m, smid_quarn_info_phase_23, &ptr, &size, &version);
    EXPECT_EQ(ptr, image.data() + base + 128 + 256 + 128);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(version, kP23Version);
    EXPECT_EQ(std::string(ptr, size), p23_content_);

    for (int slot : {0, 2, 3, 4, 5, 7}) EXPECT_EQ(spk_model_checkSegmentExistsByArrIdx(&m, slot), 0);
    spk_model_release(&m);
  }
}

TEST_F(SpeakerModel, LoadedDescriptorWritesTheSameBytes) {
  const std::string golden = ContainerHeader(2) + TwoSegments();
  const Image image(golden);
  spk_model_mload(&model_, image.data(), image.size());
  EXPECT_EQ(WriteToMemory(true), golden);
}

// Accepted images that look odd: the loader's tolerances.
struct AcceptCase {
  const char* name;
  std::string (*make)();
  int segments;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test;
// TestWithParam would bring in a second Test base.
class SpeakerModelAccepts : public SpeakerModel, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(SpeakerModelAccepts, Loads) {
  const Image image(GetParam().make());
  EXPECT_EQ(spk_model_mload(&model_, image.data(), image.size()), 1);
  int present = 0;
  for (int slot = 0; slot < 8; ++slot) present += spk_model_checkSegmentExistsByArrIdx(&model_, slot);
  EXPECT_EQ(present, GetParam().segments);
  EXPECT_TRUE(log_.lines().empty());
}

std::string AllEightSegments() {
  std::string s;
  // Index i is at once the slot, the version and the content seed. At 256 bytes per segment the
  // image is 2048 bytes long and fills each slot once, so a ninth segment has no free slot left.
  const uint32_t ids[] = {0xAD00, 0xAD01, 0xAD02, 0xAD04, 0xAD08, 0xAD10, 0xAD20, 0xAD40};
  // Reverse order, and 0xAD00 not first so that the image stays headerless.
  for (int i = 7; i >= 0; --i) s += Segment(ids[i], 128, static_cast<uint64_t>(i), i);
  return s;
}

// The header may announce one segment more than is found: with 3 announced and 2 present, i is 2
// and equals num_segment - 1. Fewer than 16 bytes at the end cannot hold the id, size and version
// of another head and are ignored, hence 15 as the largest tolerated rest. The ninth segment
// repeats 0xAD01 and would fail as a duplicate if it were read.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeakerModelAccepts,
    ::testing::Values(
        AcceptCase{"CountOneTooMany", [] { return ContainerHeader(3) + TwoSegments(); }, 2},
        AcceptCase{"FifteenTrailingBytes",
                   [] { return ContainerHeader(2) + TwoSegments() + std::string(15, '\x7f'); }, 2},
        AcceptCase{"SegmentsInAnyOrder",
                   [] {
                     return Segment(0xAD40, 128, 9, 3) + Segment(0xAD01, 256, 8, 4) +
                            Segment(0xAD02, 384, 7, 5);
                   },
                   3},
        // The loop stops after the eighth segment; what follows is not read.
        AcceptCase{"NinthSegmentIgnored",
                   [] { return AllEightSegments() + Segment(0xAD01, 128, 0, 9); }, 8}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Loader: malformed images, each with the check that refuses it

struct MalformedCase {
  const char* name;
  std::string (*make)();
  const char* check;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// Some cases pin the order of the loader's checks. Sixteen zero bytes after the segments carry id
// 0, size 0 and no end marker, yet the id check answers; a known id with only sixteen bytes fails
// at the end of its head. A first segment 0xAD00 is taken for a header, and its zero bytes at 24
// read as alignment 0.
class SpeakerModelMalformed : public SpeakerModel,
                              public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(SpeakerModelMalformed, FailsItsCheck) {
  const MalformedCase& c = GetParam();
  const Image image(c.make());
  EXPECT_EQ(LogicErrorText([&] { spk_model_mload(&model_, image.data(), image.size()); }), c.check);
  const std::vector<std::string> texts = log_.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(IsCheckLine(texts[0], kTag, c.check, kSource, "spk_model_mload")) << texts[0];
}

// Works on its own copy and overwrites four bytes in place, so the length stays the same. At least
// four bytes must follow the offset, otherwise replace() would lengthen the string.
std::string WithU32(std::string s, size_t offset, uint32_t v) {
  std::string word;
  PutU32(word, v);
  return s.replace(offset, 4, word);
}

// An image must be sound up to its fault, or another check answers first. With two segments i ends
// at 2, so a count of 4 fails (neither 4 nor 3) and so does 1 (neither 1 nor 0).
// ContentSizeBeyondImage patches the size at offset 132 to 2048, more than the image's 1664 bytes.
// ContentPastTheEnd has 1536 bytes: 1024 passes the size check, but the second content would run
// from 640 to 1664.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeakerModelMalformed,
    ::testing::Values(
        MalformedCase{"Empty", [] { return std::string(); }, "(offset_next <= model_size)"},
        MalformedCase{"ShortHeaderlessImage", [] { return TwoSegments().substr(0, 127); },
                      "(offset_next <= model_size)"},
        MalformedCase{"ShortHeader", [] { return ContainerHeader(2).substr(0, 127); },
                      "(offset_next <= model_size)"},
        MalformedCase{"HeaderOnly", [] { return ContainerHeader(2); }, "(i > 0)"},
        MalformedCase{"HeaderAlignment", [] { return ContainerHeader(2, 64) + TwoSegments(); },
                      "(header.aligment == (128))"},
        MalformedCase{"HeaderCountNine", [] { return ContainerHeader(9) + TwoSegments(); },
                      "(header.num_segment <= 8)"},
        MalformedCase{"HeaderEnd", [] { return ContainerHeader(2, 128, 0) + TwoSegments(); },
                      "(header.end == (0xffffffffffffffff))"},
        MalformedCase{"CountTwoTooMany", [] { return ContainerHeader(4) + TwoSegments(); },
                      "(i == header.num_segment || i == header.num_segment - 1)"},
        MalformedCase{"CountOneTooFew", [] { return ContainerHeader(1) + TwoSegments(); },
                      "(i == header.num_segment || i == header.num_segment - 1)"},
        // A headerless image whose first segment is 0xAD00 reads as a header.
        MalformedCase{"FirstSegmentIsFormatId", [] { return Segment(0xAD00, 128, 0, 1); },
                      "(header.aligment == (128))"},
        MalformedCase{"ContentSizeZero", [] { return ContainerHeader(1) + SegmentHead(0xAD01, 0, 0); },
                      "(tmp_info.content_size > 0)"},
        MalformedCase{"ContentSizeNotAligned",
                      [] { return ContainerHeader(1) + Segment(0xAD01, 200, 0, 1); },
                      "(tmp_info.content_size % (128) == 0)"},
        MalformedCase{"ContentSizeBeyondImage",
                      [] { return WithU32(ContainerHeader(2) + TwoSegments(), 128 + 4, 2048); },
                      "(tmp_info.content_size <= model_size)"},
        MalformedCase{"ContentPastTheEnd",
                      [] { return ContainerHeader(2) + TwoSegments().substr(0, 1536 - 128); },
                      "(offset_next <= model_size)"},
        MalformedCase{"SegmentEndMarker",
                      [] {
                        return ContainerHeader(1) + SegmentHead(0xAD01, 128, 0, 0x0F0F0F0F0F0F0F0Eull) +
                               Content(128, 1);
                      },
                      "(tmp_remain.end == (0x0f0f0f0f0f0f0f0f))"},
        // 16 to 127 bytes left: the end marker is not there to be read.
        MalformedCase{"SegmentHeadCutShort",
                      [] { return ContainerHeader(2) + SegmentHead(0xAD01, 128, 0).substr(0, 119); },
                      "(offset_head_end <= model_size)"},
        MalformedCase{"SegmentHeadOnlyInfo",
                      [] { return Segment(0xAD01, 128, 0, 1) + SegmentHead(0xAD02, 128, 0).substr(0, 16); },
                      "(offset_head_end <= model_size)"},
        MalformedCase{"DuplicateId",
                      [] { return ContainerHeader(2) + Segment(0xAD20, 128, 0, 1) + Segment(0xAD20, 128, 1, 2); },
                      "(! spk_model_checkSegmentExistsByArrIdx(model, arr_idx))"},
        MalformedCase{"UnknownId", [] { return ContainerHeader(1) + Segment(0xAD03, 128, 0, 1); },
                      "(arr_idx >= 0)"},
        MalformedCase{"SixteenTrailingBytes",
                      [] { return ContainerHeader(2) + TwoSegments() + std::string(16, '\0'); },
                      "(arr_idx >= 0)"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Descriptor slots

TEST(SpeakerModelIds, SlotsAndNames) {
  struct Row {
    uint32_t id;
    int slot;
    const char* name;
  };
  // From slot 1 on, the low byte of a valid id has a single bit set, bit slot - 1: 0xAD08 has bit
  // 3 and takes slot 4. 0xAD03 sets two bits and 0xAD80 the bit after the last slot, so both
  // answer -1.
  const Row rows[] = {
      {0xAD00, 0, "smid_quarn_format"},
      {0xAD01, 1, "smid_quarn_info_model_path"},
      {0xAD02, 2, "smid_quarn_info_phase_15_common"},
      {0xAD04, 3, "smid_quarn_info_phase_2_common"},
      {0xAD08, 4, "smid_quarn_info_phase_15_private"},
      {0xAD10, 5, "smid_quarn_info_phase_2_private"},
      {0xAD20, 6, "smid_quarn_info_phase_23"},
      {0xAD40, 7, "smid_quarn_info_phase_25"},
      {0xAD03, -1, ""},
      {0xAD80, -1, ""},
      {0, -1, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(spkModelId_to_spkModelIdArrIdx(r.id), r.slot) << std::hex << r.id;
    EXPECT_STREQ(spkModelId_to_spkModelIdName(r.id), r.name) << std::hex << r.id;
  }
}

TEST_F(SpeakerModel, SegmentChecks) {
  const char* ptr = nullptr;
  uint32_t size = 0;
  uint64_t version = 0;
  EXPECT_EQ(LogicErrorText([&] { spk_model_writeSegment(&model_, 0xAD03, path_content_.data(), 256, 0); }),
            "(arr_idx >= 0)");
  EXPECT_EQ(LogicErrorText([&] { spk_model_writeSegment(&model_, 0xAD01, path_content_.data(), 200, 0); }),
            "(segment_size % (128) == 0)");
  // Relies on the two writes above being refused: slot 1 must still be empty for this read to
  // fail.
  EXPECT_EQ(LogicErrorText([&] { spk_model_readSegment(&model_, 0xAD01, &ptr, &size, &version); }),
            "(spk_model_checkSegmentExistsByArrIdx(model, arr_idx))");
  EXPECT_EQ(LogicErrorText([&] { spk_model_checkSegmentExists(&model_, 0xAD03); }), "(arr_idx >= 0)");
  EXPECT_EQ(LogicErrorText([&] { spk_model_checkSegmentExistsByArrIdx(&model_, -1); }),
            "(arr_idx >= 0)");
  EXPECT_EQ(LogicErrorText([&] { spk_model_checkSegmentExistsByArrIdx(&model_, 8); }),
            "(arr_idx < 8)");
  // A refused write leaves the slot empty.
  EXPECT_EQ(spk_model_checkSegmentExists(&model_, 0xAD01), 0);
}

TEST_F(SpeakerModel, WriteSegmentReplacesAndAcceptsSizeZero) {
  spk_model_writeSegment(&model_, 0xAD01, path_content_.data(), 256, 1);
  // Unlike the loader, which refuses duplicates and a content size of 0, a direct write takes over
  // an occupied slot, and 0 passes the alignment check because 0 % 128 is 0. Presence does not
  // depend on the size.
  spk_model_writeSegment(&model_, 0xAD01, p23_content_.data(), 0, 2);
  EXPECT_EQ(spk_model_checkSegmentExists(&model_, 0xAD01), 1);
  const char* ptr = nullptr;
  uint32_t size = 99;
  uint64_t version = 0;
  spk_model_readSegment(&model_, 0xAD01, &ptr, &size, &version);
  EXPECT_EQ(ptr, p23_content_.data());
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(version, 2u);
  // Borrowed contents are the caller's: release leaves them as they are.
  EXPECT_EQ(spk_model_release(&model_), 1);
  EXPECT_EQ(spk_model_checkSegmentExists(&model_, 0xAD01), 1);
}

// ---------------------------------------------------------------------------
// MemBuf

TEST(SpeakerModelMemBuf, CountsWritesAndRefusesOverflow) {
  LogCapture log;
  char storage[8] = {};
  const char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  size_t n = 0;

  // Counting: nothing is written anywhere, the input must still be there.
  EXPECT_EQ(mem_write(nullptr, &n, bytes, 5), 1);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(LogicErrorText([&] { mem_write(nullptr, &n, nullptr, 5); }), "(in) != __null");

  MemBuf buf;
  mem_init(&buf, storage, sizeof(storage));
  mem_write(&buf, &n, bytes, 5);
  EXPECT_EQ(buf.pos, 5u);
  EXPECT_EQ(LogicErrorText([&] { mem_write(&buf, &n, bytes, 4); }), "(out->size >= out->pos + size)");
  // A size that would wrap pos + size is refused as well.
  EXPECT_EQ(LogicErrorText([&] { mem_write(&buf, &n, bytes, SIZE_MAX); }),
            "(out->size >= out->pos + size)");
  // 5 + SIZE_MAX wraps to 4, which would seem to fit in 8 bytes. Neither this refusal nor the one
  // of 5 + 4 = 9 has moved pos, so the 3 bytes written next fill the storage exactly.
  EXPECT_EQ(buf.pos, 5u);
  mem_write(&buf, &n, bytes, 3);
  EXPECT_EQ(buf.pos, 8u);
  EXPECT_EQ(std::string(storage, 8), std::string("\1\2\3\4\5\1\2\3", 8));

  // Set by hand past the 8 bytes of storage. A check of its own refuses even a write of 0 bytes
  // from here, while mem_rewind accepts the state and repairs it.
  buf.pos = 9;
  EXPECT_EQ(LogicErrorText([&] { mem_write(&buf, &n, bytes, 0); }), "(out->size >= out->pos)");
  mem_rewind(&buf);
  EXPECT_EQ(buf.pos, 0u);

  mem_empty(&buf);
  EXPECT_EQ(buf.ptr, nullptr);
  EXPECT_EQ(LogicErrorText([&] { mem_write(&buf, &n, bytes, 1); }), "(out->ptr) != __null");
  EXPECT_EQ(LogicErrorText([&] { mem_rewind(&buf); }), "(out->ptr) != __null");
  mem_init(&buf, storage, 0);
  EXPECT_EQ(LogicErrorText([&] { mem_write(&buf, &n, bytes, 1); }), "(out->size > 0)");
  EXPECT_EQ(LogicErrorText([&] { mem_rewind(&buf); }), "(out->size > 0)");
}

// ---------------------------------------------------------------------------
// File loader: the descriptor keeps the file's image until release

TEST_F(SpeakerModel, FloadKeepsTheImageUntilRelease) {
  const std::string path = dir_.file("m.bin");
  WriteBytes(path, ContainerHeader(2) + TwoSegments());
  const int fds = OpenFdCount();
  EXPECT_EQ(spk_model_fload(&model_, path.c_str()), 1);
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_TRUE(model_.has_header);
  // The contents are read after fload has returned: a freed image shows under ASan.
  const char* ptr = nullptr;
  uint32_t size = 0;
  uint64_t version = 0;
  spk_model_readSegment(&model_, smid_quarn_info_phase_23, &ptr, &size, &version);
  ASSERT_NE(model_.file_buffer, nullptr);
  EXPECT_EQ(ptr, model_.file_buffer + 128 + 128 + 256 + 128);
  EXPECT_EQ(std::string(ptr, size), p23_content_);
  EXPECT_EQ(version, kP23Version);

  // A second load would overwrite the only pointer to the first image, so it is refused until
  // release has cleared file_buffer. The refusal leaves the first image for the release below to
  // free.
  EXPECT_EQ(LogicErrorText([&] { spk_model_fload(&model_, path.c_str()); }),
            "(model->file_buffer == __null)");

  EXPECT_EQ(spk_model_release(&model_), 1);
  EXPECT_EQ(model_.file_buffer, nullptr);
  // Borrowed contents stay in their slots after a release, but this slot must be emptied: its
  // pointer led into the image just freed.
  EXPECT_EQ(spk_model_checkSegmentExists(&model_, smid_quarn_info_phase_23), 0);
  // A second release has nothing left to free.
  EXPECT_EQ(spk_model_release(&model_), 1);
}

TEST_F(SpeakerModel, FloadFailuresLeaveNothingBehind) {
  const std::string bad = dir_.file("bad.bin");
  WriteBytes(bad, ContainerHeader(4) + TwoSegments());
  const std::string empty = dir_.file("empty.bin");
  WriteBytes(empty, "");
  const std::string missing = dir_.file("missing.bin");
  const int fds = OpenFdCount();

  // The count is compared after the segments have been walked, and the walk fills slots as it
  // goes, which the duplicate check depends on. This image therefore fails with slots already
  // pointing into it, and fload has to clear them as well as free the buffer.
  EXPECT_EQ(LogicErrorText([&] { spk_model_fload(&model_, bad.c_str()); }),
            "(i == header.num_segment || i == header.num_segment - 1)");
  // No pointer into the freed image survives; ASan's leak check sees the image freed.
  EXPECT_EQ(model_.file_buffer, nullptr);
  for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(model_.content_p_a[slot], nullptr);

  // Both loads reach their own checks because the failure before left file_buffer null. The empty
  // file is refused for its size, before mload could answer with its own text.
  EXPECT_EQ(LogicErrorText([&] { spk_model_fload(&model_, empty.c_str()); }), "fileSize > 0");
  EXPECT_EQ(LogicErrorText([&] { spk_model_fload(&model_, missing.c_str()); }), "((fptr) != __null)");
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(model_.file_buffer, nullptr);
}

}  // namespace
}  // namespace kiv::test
