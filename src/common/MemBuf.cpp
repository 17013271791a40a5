/*
 * Appends bytes to a caller-owned buffer through a cursor that moves only after the checks pass,
 * so a refused write leaves contents and position unchanged.
 */
#include "kiv_speaker_model.h"

#include <cstring>

#include "common/Check.h"

int mem_empty(MemBuf* buf) {
  buf->ptr = NULL;
  buf->size = 0;
  buf->pos = 0;
  return 1;
}

int mem_init(MemBuf* buf, char* ptr, size_t size) {
  buf->ptr = ptr;
  buf->size = size;
  buf->pos = 0;
  return 1;
}

int mem_rewind(MemBuf* out) {
  CHECK((out->ptr) != NULL);
  CHECK((out->size > 0));
  out->pos = 0;
  return 1;
}

int mem_write(MemBuf* out, size_t* n, const void* in, size_t size) {
  CHECK((in) != NULL);
  if (out == NULL) {
    *n = size;
    return 1;
  }
  CHECK((out->ptr) != NULL);
  CHECK((out->size > 0));
  // Must precede the subtraction below, which would wrap if pos were beyond size. With size 100
  // and pos 90, 10 bytes fit and 11 fail.
  CHECK((out->size >= out->pos));
  // Same condition as its text, without the wrap of pos + size for a huge size.
  if (size > out->size - out->pos) {
    ::kiv::CheckFailed(::kiv::kTagDefault, "(out->size >= out->pos + size)",
                       "(out->size >= out->pos + size)", __FILE__, __LINE__, __func__);
  }
  std::memcpy(out->ptr + out->pos, in, size);
  out->pos += size;
  *n = size;
  return 1;
}
