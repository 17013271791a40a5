/*
 * Walks a container front to back with a single offset: an optional 128-byte header block, then
 * segments, each a 128-byte header block with its content right behind it. ParseContainer clears
 * its result first and appends each segment once its checks pass, so after a refusal the result
 * can hold the segments before the bad one. It stores offsets, not content, which is why
 * SegmentText must be given the same bytes that were parsed.
 */
#include "demo/ContainerFile.h"

#include <cstring>

namespace kive_demo {
namespace {

constexpr size_t kBlock = 128;
constexpr uint32_t kFormatTag = 0xAD00;
constexpr uint64_t kHeaderEnd = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kSegmentEnd = 0x0F0F0F0F0F0F0F0Full;
constexpr uint32_t kMaxSegments = 8;

// Goes from the highest byte down, so the first byte ends up lowest: 00 AD 00 00 gives 0xAD00. The
// caller makes sure the bytes exist, and 8 is the most that fits.
uint64_t Le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  }
  return v;
}

struct Named {
  uint32_t id;
  const char* name;
};
constexpr Named kNames[] = {{0xAD00, "smid_quarn_format"},
                            {0xAD01, "smid_quarn_info_model_path"},
                            {0xAD02, "smid_quarn_info_phase_15_common"},
                            {0xAD04, "smid_quarn_info_phase_2_common"},
                            {0xAD08, "smid_quarn_info_phase_15_private"},
                            {0xAD10, "smid_quarn_info_phase_2_private"},
                            {0xAD20, "smid_quarn_info_phase_23"},
                            {0xAD40, "smid_quarn_info_phase_25"}};

}  // namespace

const char* SegmentName(uint32_t id) {
  for (const Named& n : kNames) {
    if (n.id == id) return n.name;
  }
  // An empty string instead of null lets ParseContainer test the first character directly; the
  // table thus also decides which ids are accepted.
  return "";
}

bool ParseContainer(const std::string& b, Container* out, std::string* error) {
  *out = Container();
  if (b.size() < kBlock) {
    *error = "shorter than 128 bytes";
    return false;
  }
  size_t at = 0;
  // Without the tag the first segment is expected at offset 0, and the count comparison at the end
  // is skipped.
  if (Le(b, 0, 4) == kFormatTag) {
    out->has_header = true;
    out->format_version = static_cast<uint32_t>(Le(b, 8, 4));
    out->num_segment = static_cast<uint32_t>(Le(b, 28, 4));
    if (Le(b, 24, 4) != kBlock || Le(b, 120, 8) != kHeaderEnd) {
      *error = "header without its alignment 128 or its end marker";
      return false;
    }
    if (out->num_segment == 0 || out->num_segment > kMaxSegments) {
      *error = "header names " + std::to_string(out->num_segment) + " segments (1 to 8)";
      return false;
    }
    at = kBlock;
  }
  while (at < b.size()) {
    if (b.size() - at < kBlock) {
      *error = "segment header cut short at offset " + std::to_string(at);
      return false;
    }
    // Checked before the append, so bytes left after an eighth segment are refused even when no
    // header gave a count.
    if (out->segments.size() == kMaxSegments) {
      *error = "more than 8 segments";
      return false;
    }
    ContainerSegment s{static_cast<uint32_t>(Le(b, at, 4)), static_cast<uint32_t>(Le(b, at + 4, 4)),
                       Le(b, at + 8, 8), at + kBlock};
    if (SegmentName(s.id)[0] == '\0') {
      *error = "unknown segment id at offset " + std::to_string(at);
      return false;
    }
    if (Le(b, at + 120, 8) != kSegmentEnd) {
      *error = "segment header without its end marker at offset " + std::to_string(at);
      return false;
    }
    // The subtraction cannot wrap, because a full header block was found at this position. In a
    // 384-byte file with a segment header at 128, the content starts at 256 and may take 128 bytes
    // at most.
    if (s.content_size == 0 || s.content_size % kBlock != 0 ||
        s.content_size > b.size() - s.offset) {
      *error = "segment of " + std::to_string(s.content_size) + " bytes at offset " +
               std::to_string(at) + " (a positive multiple of 128 within the file)";
      return false;
    }
    for (const ContainerSegment& seen : out->segments) {
      if (seen.id == s.id) {
        *error = std::string("segment ") + SegmentName(s.id) + " twice";
        return false;
      }
    }
    out->segments.push_back(s);
    // This never passes the end of the file, so the loop either stops exactly there or finds a
    // tail to check as another segment header.
    at = s.offset + s.content_size;
  }
  if (out->segments.empty()) {
    *error = "no segment";
    return false;
  }
  if (out->has_header && out->segments.size() != out->num_segment) {
    *error = "header names " + std::to_string(out->num_segment) + " segments, the file holds " +
             std::to_string(out->segments.size());
    return false;
  }
  return true;
}

std::string SegmentText(const std::string& bytes, const ContainerSegment& segment) {
  const char* p = bytes.data() + segment.offset;
  // The length limit keeps the scan inside the segment when its content has no zero byte.
  const size_t n = strnlen(p, segment.content_size);
  return std::string(p, n);
}

}  // namespace kive_demo
