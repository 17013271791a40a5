/*
 * Lays out up to eight segments as one flat container and indexes such a container again without
 * copying its contents. A slot counts as present exactly when its content_p_a entry is non-null,
 * and that pointer is borrowed from whoever supplied the bytes. For output, spk_model_writeSegment
 * fills slots and WriteContainer emits them to memory or a file, or merely sums their size. For
 * input, spk_model_mload points the slots into the caller's buffer, which must outlive the
 * descriptor, while spk_model_fload owns its buffer until spk_model_release. A descriptor needs
 * spk_model_init before its first use.
 */
#include "common/S_SpeakerModel.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/Check.h"
#include "common/Logger.h"

// The records are written and read as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the container is little-endian");
static_assert(sizeof(spk_model_info_t) == 16, "info record is 16 bytes");
// Together with the 16-byte info record this makes the 128 bytes of a segment header.
static_assert(sizeof(spk_model_info_remain_t) == 112, "segment header is 128 bytes");
static_assert(sizeof(spk_model_header_t) == 128, "container header is 128 bytes");
static_assert(offsetof(spk_model_header_t, aligment) == 24, "header layout");
static_assert(offsetof(spk_model_header_t, num_segment) == 28, "header layout");
static_assert(offsetof(spk_model_header_t, end) == 120, "header layout");

namespace {

// The container header, this head and the contents are all multiples of 128 bytes, so each content
// starts at a multiple of 128 from the container's start.
constexpr size_t kSegmentHeadSize = sizeof(spk_model_info_t) + sizeof(spk_model_info_remain_t);

// An entry's position in kSegments is its slot, used as the index into info_a and content_p_a and
// as the output order; reordering entries changes the layout of written containers.
struct SegmentEntry {
  uint32_t id;
  const char* name;
};

// By slot.
constexpr SegmentEntry kSegments[SPK_MODEL_MAX_SEGMENTS] = {
    {smid_quarn_format, "smid_quarn_format"},
    {smid_quarn_info_model_path, "smid_quarn_info_model_path"},
    {smid_quarn_info_phase_15_common, "smid_quarn_info_phase_15_common"},
    {smid_quarn_info_phase_2_common, "smid_quarn_info_phase_2_common"},
    {smid_quarn_info_phase_15_private, "smid_quarn_info_phase_15_private"},
    {smid_quarn_info_phase_2_private, "smid_quarn_info_phase_2_private"},
    {smid_quarn_info_phase_23, "smid_quarn_info_phase_23"},
    {smid_quarn_info_phase_25, "smid_quarn_info_phase_25"},
};

// The end marker set here is what spk_model_mload demands behind each info record.
spk_model_info_remain_t SegmentRemain() {
  spk_model_info_remain_t remain;
  std::memset(&remain, 0, sizeof(remain));
  remain.end = SPK_MODEL_SEGMENT_END;
  return remain;
}

// Emits the container in order through sink(data, size), which returns the
// bytes it took; the sum goes to *n.
template <class Sink>
void WriteContainer(const spk_model_t* model, size_t* n, bool write_header, Sink&& sink) {
  *n = 0;
  if (write_header) {
    // Built from the model at this moment, so num_segment agrees with the segments emitted below.
    spk_model_header_t header;
    _update_header(&header, model);
    *n += sink(&header, sizeof(header));
  }
  const spk_model_info_remain_t remain = SegmentRemain();
  // Segments come out in ascending slot order, whatever the order of the spk_model_writeSegment
  // calls.
  for (int slot = 0; slot < SPK_MODEL_MAX_SEGMENTS; ++slot) {
    if (model->content_p_a[slot] == NULL) continue;
    *n += sink(&model->info_a[slot], sizeof(spk_model_info_t));
    *n += sink(&remain, sizeof(remain));
    *n += sink(model->content_p_a[slot], model->info_a[slot].content_size);
  }
}

}  // namespace

int spkModelId_to_spkModelIdArrIdx(uint32_t id) {
  for (int slot = 0; slot < SPK_MODEL_MAX_SEGMENTS; ++slot) {
    if (kSegments[slot].id == id) return slot;
  }
  return -1;
}

const char* spkModelId_to_spkModelIdName(uint32_t id) {
  const int slot = spkModelId_to_spkModelIdArrIdx(id);
  return slot < 0 ? "" : kSegments[slot].name;
}

int _update_header(spk_model_header_t* header, const spk_model_t* model) {
  std::memset(header, 0, sizeof(*header));
  header->format = smid_quarn_format;
  header->format_version = SPK_MODEL_FORMAT_VERSION;
  header->aligment = SPK_MODEL_ALIGNMENT;
  header->end = SPK_MODEL_HEADER_END;
  for (int slot = 0; slot < SPK_MODEL_MAX_SEGMENTS; ++slot) {
    if (model->content_p_a[slot] != NULL) ++header->num_segment;
  }
  return 1;
}

// Only zeroes and frees nothing, so a descriptor that owns a loaded file must go through
// spk_model_release instead.
int spk_model_init(spk_model_t* model) {
  std::memset(model, 0, sizeof(*model));
  return 1;
}

// Acts only on a descriptor filled by spk_model_fload; one with borrowed segments alone is left as
// it is. The reset clears file_buffer, so a second call does nothing.
int spk_model_release(spk_model_t* model) {
  if (model->file_buffer != NULL) {
    // The fload image bypasses the tracker: it is not an enrollment's block. Its
    // segments go with it, so that no pointer outlives it.
    std::free(model->file_buffer);
    spk_model_init(model);
  }
  return 1;
}

// Stores the pointer, not the bytes, so they must stay valid until the container has been written.
// A second call for the same id replaces the first.
int spk_model_writeSegment(spk_model_t* model, uint32_t id, const char* ptr,
                           uint32_t segment_size, uint64_t version) {
  const int arr_idx = spkModelId_to_spkModelIdArrIdx(id);
  CHECK((arr_idx >= 0));
  CHECK((arr_idx < 8));
  // Sizes such as 128 or 256 pass, but 200 does not; callers have to pad the content themselves.
  CHECK((segment_size % (128) == 0));
  model->content_p_a[arr_idx] = ptr;
  model->info_a[arr_idx].id = id;
  model->info_a[arr_idx].content_size = segment_size;
  model->info_a[arr_idx].version = version;
  return 1;
}

int spk_model_checkSegmentExistsByArrIdx(const spk_model_t* model, int arr_idx) {
  CHECK((arr_idx >= 0));
  CHECK((arr_idx < 8));
  return model->content_p_a[arr_idx] != NULL ? 1 : 0;
}

// An unknown id fails the CHECK instead of being reported as absent.
int spk_model_checkSegmentExists(const spk_model_t* model, uint32_t id) {
  const int arr_idx = spkModelId_to_spkModelIdArrIdx(id);
  CHECK((arr_idx >= 0));
  CHECK((arr_idx < 8));
  return model->content_p_a[arr_idx] != NULL ? 1 : 0;
}

int spk_model_readSegment(const spk_model_t* model, uint32_t id, const char** ptr,
                          uint32_t* size, uint64_t* version) {
  const int arr_idx = spkModelId_to_spkModelIdArrIdx(id);
  CHECK((arr_idx >= 0));
  CHECK((arr_idx < 8));
  // Asking for an absent segment is an error, so callers that can do without one test
  // spk_model_checkSegmentExists first.
  CHECK((spk_model_checkSegmentExistsByArrIdx(model, arr_idx)));
  *ptr = model->content_p_a[arr_idx];
  *size = model->info_a[arr_idx].content_size;
  *version = model->info_a[arr_idx].version;
  return 1;
}

int spk_model_write2mem(const spk_model_t* model, MemBuf* buf, size_t* n, bool write_header) {
  WriteContainer(model, n, write_header, [buf](const void* data, size_t size) {
    size_t written = 0;
    mem_write(buf, &written, data, size);
    return written;
  });
  return 1;
}

// Runs the same pass as a real write, so size and output cannot drift apart. A header with
// segments of 256 and 128 bytes gives 128 + (128 + 256) + (128 + 128) = 768.
int spk_model_getWriteSize(const spk_model_t* model, size_t* n, bool write_header) {
  return spk_model_write2mem(model, NULL, n, write_header);
}

int spk_model_mwrite(const spk_model_t* model, char* buf, size_t model_size, bool write_header) {
  MemBuf out;
  mem_init(&out, buf, model_size);
  size_t calculated_model_size = 0;
  spk_model_getWriteSize(model, &calculated_model_size, write_header);
  // The needed size is settled before the first byte goes into buf.
  CHECK((calculated_model_size <= model_size));
  mem_rewind(&out);
  size_t written = 0;
  return spk_model_write2mem(model, &out, &written, write_header);
}

int spk_model_write2file(const spk_model_t* model, FILE* model_file, size_t* n,
                         bool write_header) {
  CHECK((model_file != NULL));
  WriteContainer(model, n, write_header, [model_file](const void* data, size_t size) {
    // The sum in *n counts what fwrite accepted, so a short write leaves it below the size from
    // spk_model_getWriteSize.
    return std::fwrite(data, 1, size, model_file);
  });
  return 1;
}

int spk_model_fwrite(const spk_model_t* model, const char* path, size_t* n, bool write_header) {
  FILE* f = std::fopen(path, "wb");
  CHECK_OPEN(f, path);
  spk_model_write2file(model, f, n, write_header);
  CHECK_CLOSE(f, path);
  return 1;
}

int spk_model_mload(spk_model_t* model, const char* buf, size_t model_size) {
  size_t offset_next = sizeof(spk_model_header_t);
  // At least 128 bytes must be there, which covers the reads of the first word and of the
  // container header below.
  CHECK((offset_next <= model_size));

  uint32_t first_word = 0;
  std::memcpy(&first_word, buf, sizeof(first_word));
  // The first word decides the layout: the format id means a container header comes first,
  // otherwise segments start at offset 0.
  model->has_header = first_word == smid_quarn_format;

  spk_model_header_t header;
  std::memset(&header, 0, sizeof(header));
  size_t offset = 0;
  if (model->has_header) {
    std::memcpy(&header, buf, sizeof(header));
    CHECK((header.format == smid_quarn_format));
    CHECK((header.aligment == (128)));
    CHECK((header.num_segment > 0));
    CHECK((header.num_segment <= 8));
    CHECK((header.end == (0xffffffffffffffff)));
    offset = sizeof(header);
  }

  uint32_t i = 0;
  // The subtraction cannot wrap, because offset has been checked against model_size on every path
  // here. A tail shorter than an info record ends the loop without an error.
  while (i < 8 && model_size - offset >= sizeof(spk_model_info_t)) {
    spk_model_info_t tmp_info;
    std::memcpy(&tmp_info, buf + offset, sizeof(tmp_info));
    const int arr_idx = spkModelId_to_spkModelIdArrIdx(tmp_info.id);
    CHECK((arr_idx >= 0));
    CHECK((arr_idx < 8));
    CHECK((tmp_info.content_size > 0));
    CHECK((tmp_info.content_size <= model_size));
    CHECK((tmp_info.content_size % (128) == 0));
    // The end marker is read only once the whole segment header is known to be there.
    const size_t offset_head_end = offset + kSegmentHeadSize;
    CHECK((offset_head_end <= model_size));
    spk_model_info_remain_t tmp_remain;
    std::memcpy(&tmp_remain, buf + offset + sizeof(tmp_info), sizeof(tmp_remain));
    CHECK((tmp_remain.end == (0x0f0f0f0f0f0f0f0f)));
    // With a container header and a first content of 256 bytes, the segment starts at 128, its
    // content at 256, and the next segment at 512.
    offset_next = offset_head_end + tmp_info.content_size;
    CHECK((offset_next <= model_size));
    // Refuses a repeated id within one container and also a slot filled before this call, so
    // several containers can share a descriptor only if their ids differ.
    CHECK((! spk_model_checkSegmentExistsByArrIdx(model, arr_idx)));
    model->info_a[arr_idx] = tmp_info;
    model->content_p_a[arr_idx] = buf + offset_head_end;
    offset = offset_next;
    ++i;
  }
  CHECK((i > 0));
  if (model->has_header) {
    // A count one below the header's is accepted too: a header saying 3 passes with 3 or 2
    // segments. A header saying 1 needs exactly 1, since zero was refused above.
    CHECK((i == header.num_segment || i == header.num_segment - 1));
  }
  return 1;
}

int spk_model_fload(spk_model_t* model, const char* path) {
  // One image per descriptor: a second would orphan the first or its borrowers.
  CHECK((model->file_buffer == NULL));
  const int fileSize = getFileSize(path);
  CHECK_NOT_EMPTY(fileSize, path);
  char* file_buffer = static_cast<char*>(std::malloc(static_cast<size_t>(fileSize)));
  CHECK((file_buffer) != NULL);
  try {
    loadFile(file_buffer, static_cast<size_t>(fileSize), path);
    spk_model_mload(model, file_buffer, static_cast<size_t>(fileSize));
  } catch (...) {
    // A half-filled descriptor must not keep pointers into the freed image.
    std::free(file_buffer);
    // This also drops segments that were set before the call, not just those of the failed file.
    spk_model_init(model);
    throw;
  }
  // Ownership passes to the descriptor only after everything has succeeded; until then the handler
  // above is what frees the buffer.
  model->file_buffer = file_buffer;
  return 1;
}
