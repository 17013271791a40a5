// Reads back the speaker-model container that an enrollment wrote, for the demo's
// summary: the header, and each segment's id, size and version. It parses the
// bytes itself (the demo sees only the library's C interface).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kive_demo {

struct ContainerSegment {
  uint32_t id;
  uint32_t content_size;
  uint64_t version;
  size_t offset;  // of the content in the file
};

struct Container {
  bool has_header = false;
  uint32_t format_version = 0;
  uint32_t num_segment = 0;  // as the header says
  std::vector<ContainerSegment> segments;
};

// Refuses, with a reason, anything that does not follow the format: a header or
// segment header cut short, a wrong tag or end marker, a size that is not a
// positive multiple of 128 or runs past the end, more segments than the header
// names, bytes left over.
bool ParseContainer(const std::string& bytes, Container* out, std::string* error);

// The segment's name, or "" for an id outside the table.
const char* SegmentName(uint32_t id);

// The text of the model-path segment: its bytes up to the first zero.
std::string SegmentText(const std::string& bytes, const ContainerSegment& segment);

}  // namespace kive_demo
