// The demo's reader of the written speaker model: a well-formed container is
// listed segment by segment; every malformed one is refused, never read past
// its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "demo/ContainerFile.h"

namespace kiv::test {
namespace {

using kive_demo::Container;
using kive_demo::ParseContainer;

// Overwrites bytes in place, lowest first, and never grows the string: b must already reach at +
// bytes.
void Put(std::string& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The count is written as given and not tied to what follows, so Header(1) alone serves as a
// container whose segment is absent.
std::string Header(uint32_t segments) {
  std::string h(128, '\0');
  Put(h, 0, 0xAD00, 4);
  Put(h, 8, 10001, 4);
  Put(h, 24, 128, 4);
  Put(h, 28, segments, 4);
  Put(h, 120, 0xFFFFFFFFFFFFFFFFull, 8);
  return h;
}

std::string Segment(uint32_t id, const std::string& content, uint64_t version) {
  std::string s(128, '\0');
  Put(s, 0, id, 4);
  // The size covers the content without this 128-byte header. Content is appended unpadded, so a
  // valid segment needs a multiple of 128 bytes from the caller.
  Put(s, 4, static_cast<uint32_t>(content.size()), 4);
  Put(s, 8, version, 8);
  Put(s, 120, 0x0F0F0F0F0F0F0F0Full, 8);
  return s + content;
}

std::string Folder(const std::string& text) {
  // The outer remainder keeps a text that already fills its blocks from gaining another: 12 bytes
  // get 116 zeros, 128 bytes get none.
  return text + std::string((128 - text.size() % 128) % 128, '\0');
}

// What an enrollment writes: the header, the folder text, a patch.
std::string Written() {
  return Header(2) + Segment(0xAD01, Folder("/data/input/"), 0) +
         Segment(0xAD20, std::string(256, 'p'), 0x1122334455667788ull);
}

TEST(ContainerFileTest, ListsTheSegmentsOfAWrittenModel) {
  const std::string b = Written();
  Container c;
  std::string error;
  ASSERT_TRUE(ParseContainer(b, &c, &error)) << error;
  EXPECT_TRUE(c.has_header);
  EXPECT_EQ(c.format_version, 10001u);
  ASSERT_EQ(c.segments.size(), 2u);
  EXPECT_EQ(c.segments[0].id, 0xAD01u);
  EXPECT_EQ(c.segments[0].content_size, 128u);
  EXPECT_EQ(kive_demo::SegmentText(b, c.segments[0]), "/data/input/");
  EXPECT_EQ(c.segments[1].id, 0xAD20u);
  EXPECT_EQ(c.segments[1].content_size, 256u);
  EXPECT_EQ(c.segments[1].version, 0x1122334455667788ull);
  // The offset points at the content, past the segment's own header: 128 for the file header, 256
  // for the whole first segment, 128 for the second header, 512 in all.
  EXPECT_EQ(c.segments[1].offset, 128u + 256u + 128u);
  EXPECT_STREQ(kive_demo::SegmentName(0xAD20), "smid_quarn_info_phase_23");
}

TEST(ContainerFileTest, FolderTextFillingItsSegmentHasNoTerminator) {
  const std::string text(128, 'a');
  // Without a file header the first segment starts at byte 0. Its text leaves no room for a zero
  // byte, so the reader must stop at the content size.
  const std::string b = Segment(0xAD01, text, 0) + Segment(0xAD20, std::string(128, '\0'), 1);
  Container c;
  std::string error;
  ASSERT_TRUE(ParseContainer(b, &c, &error)) << error;
  EXPECT_FALSE(c.has_header);
  EXPECT_EQ(kive_demo::SegmentText(b, c.segments[0]), text);
}

struct Case {
  const char* name;
  // A function, so the bytes are built when the case runs.
  std::function<std::string()> bytes;
  const char* error;
};

class MalformedContainerTest : public ::testing::TestWithParam<Case> {};

TEST_P(MalformedContainerTest, IsRefused) {
  Container c;
  std::string error;
  EXPECT_FALSE(ParseContainer(GetParam().bytes(), &c, &error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// Damages one field of an otherwise valid container, so the expected error can have just that
// cause.
std::string With(size_t at, uint64_t v, int bytes) {
  std::string b = Written();
  Put(b, at, v, bytes);
  return b;
}

constexpr size_t kSecond = 128 + 128 + 128;  // the patch's segment header

// Several sizes are chosen so that one check alone can refuse them. 200 fits in the file but is no
// multiple of 128; 384 is a multiple but only 256 bytes remain. 0xFFFFFF80 is a multiple too, and
// added to the content offset 512 in 32 bits it would wrap to 384, which lies inside the file.
// TruncatedContent leaves 255 bytes for a segment of 256.
INSTANTIATE_TEST_SUITE_P(
    Containers, MalformedContainerTest,
    ::testing::Values(
        Case{"Empty", [] { return std::string(); }, "shorter than 128"},
        Case{"HeaderOnly", [] { return Header(1); }, "no segment"},
        Case{"NoSegmentsNamed", [] { return With(28, 0, 4); }, "names 0 segments"},
        Case{"NineSegmentsNamed", [] { return With(28, 9, 4); }, "names 9 segments"},
        Case{"OneSegmentMoreNamed", [] { return With(28, 3, 4); }, "the file holds 2"},
        Case{"WrongAlignment", [] { return With(24, 64, 4); }, "alignment"},
        Case{"WrongHeaderEnd", [] { return With(120, 0, 8); }, "end marker"},
        Case{"WrongSegmentEnd", [] { return With(kSecond + 120, 0, 8); }, "end marker"},
        Case{"UnknownId", [] { return With(kSecond, 0xAD03, 4); }, "unknown segment id"},
        Case{"RepeatedId", [] { return With(kSecond, 0xAD01, 4); }, "twice"},
        Case{"ZeroSize", [] { return With(kSecond + 4, 0, 4); }, "segment of 0 bytes"},
        Case{"SizeNotAMultiple", [] { return With(kSecond + 4, 200, 4); }, "segment of 200"},
        Case{"SizePastTheEnd", [] { return With(kSecond + 4, 384, 4); }, "segment of 384"},
        Case{"HugeSize", [] { return With(kSecond + 4, 0xFFFFFF80u, 4); }, "segment of"},
        Case{"SegmentHeaderCutShort", [] { return Written() + std::string(64, '\0'); },
             "cut short"},
        Case{"TruncatedContent", [] { return Written().substr(0, Written().size() - 1); },
             "segment of 256"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::test
