/*
 * Speaker-model container: up to eight typed segments, each a 128-byte segment
 * header and its content, optionally behind a 128-byte container header. All
 * integers are little-endian.
 *
 * A descriptor borrows its segment contents: the caller's buffers when writing,
 * the loaded buffer when reading; they must outlive it. The one exception is
 * spk_model_fload, whose file buffer belongs to the descriptor until
 * spk_model_release.
 *
 * Every function returns 1; a malformed container, a bad id or an overflowing
 * MemBuf fails a check, which throws std::logic_error to a C++ caller.
 */
#ifndef KIV_SPEAKER_MODEL_H
#define KIV_SPEAKER_MODEL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

/* Segment ids; each has one slot of the descriptor. 0xAD00 is also the header's tag. */
typedef enum spkModelId {
  smid_quarn_format = 0xAD00,
  smid_quarn_info_model_path = 0xAD01,
  smid_quarn_info_phase_15_common = 0xAD02,
  smid_quarn_info_phase_2_common = 0xAD04,
  smid_quarn_info_phase_15_private = 0xAD08,
  smid_quarn_info_phase_2_private = 0xAD10,
  smid_quarn_info_phase_23 = 0xAD20,
  smid_quarn_info_phase_25 = 0xAD40
} spkModelId;

#define SPK_MODEL_MAX_SEGMENTS 8
#define SPK_MODEL_ALIGNMENT 128
#define SPK_MODEL_FORMAT_VERSION 10001
#define SPK_MODEL_HEADER_END 0xFFFFFFFFFFFFFFFFull
#define SPK_MODEL_SEGMENT_END 0x0F0F0F0F0F0F0F0Full

/* The segment info record, the same 16 bytes in memory and on file. */
typedef struct spk_model_info_t {
  uint32_t id;
  uint32_t content_size;
  uint64_t version;
} spk_model_info_t;

/* The rest of a 128-byte segment header after its info record. */
typedef struct spk_model_info_remain_t {
  uint8_t reserved[104];
  uint64_t end; /* SPK_MODEL_SEGMENT_END */
} spk_model_info_remain_t;

/* The optional container header, 128 bytes. */
typedef struct spk_model_header_t {
  uint32_t format; /* smid_quarn_format */
  uint32_t reserved0;
  uint32_t format_version; /* written as SPK_MODEL_FORMAT_VERSION, not examined on load */
  uint32_t reserved1[3];
  uint32_t aligment; /* SPK_MODEL_ALIGNMENT */
  uint32_t num_segment;
  uint32_t reserved2[22];
  uint64_t end; /* SPK_MODEL_HEADER_END */
} spk_model_header_t;

typedef struct spk_model_t {
  bool has_header;
  spk_model_info_t info_a[SPK_MODEL_MAX_SEGMENTS];
  /* Borrowed content by slot; a slot is present exactly when this is not NULL. */
  const char* content_p_a[SPK_MODEL_MAX_SEGMENTS];
  /* The file image of spk_model_fload, freed by spk_model_release; NULL otherwise. */
  char* file_buffer;
} spk_model_t;

/* A bounded output buffer owned by the caller. */
typedef struct MemBuf {
  char* ptr;
  size_t size; /* capacity in bytes */
  size_t pos;  /* next write position */
} MemBuf;

KIVE_API int mem_empty(MemBuf* buf);
KIVE_API int mem_init(MemBuf* buf, char* ptr, size_t size);
KIVE_API int mem_rewind(MemBuf* out);
/* Appends size bytes of in; with out NULL only reports the size in *n. */
KIVE_API int mem_write(MemBuf* out, size_t* n, const void* in, size_t size);

/* Zeroes the descriptor. Not for one that still holds an spk_model_fload buffer. */
KIVE_API int spk_model_init(spk_model_t* model);
/* Frees the spk_model_fload buffer, if any, and empties the descriptor with it;
 * a descriptor of borrowed contents is left as it is. */
KIVE_API int spk_model_release(spk_model_t* model);

KIVE_API int spk_model_writeSegment(spk_model_t* model, uint32_t id, const char* ptr,
                                    uint32_t segment_size, uint64_t version);
KIVE_API int spk_model_readSegment(const spk_model_t* model, uint32_t id, const char** ptr,
                                   uint32_t* size, uint64_t* version);
KIVE_API int spk_model_checkSegmentExists(const spk_model_t* model, uint32_t id);
KIVE_API int spk_model_checkSegmentExistsByArrIdx(const spk_model_t* model, int arr_idx);

/* Writers; present slots go out in slot order. *n receives the bytes written. */
KIVE_API int spk_model_write2mem(const spk_model_t* model, MemBuf* buf, size_t* n,
                                 bool write_header);
KIVE_API int spk_model_getWriteSize(const spk_model_t* model, size_t* n, bool write_header);
KIVE_API int spk_model_mwrite(const spk_model_t* model, char* buf, size_t model_size,
                              bool write_header);
KIVE_API int spk_model_write2file(const spk_model_t* model, FILE* model_file, size_t* n,
                                  bool write_header);
KIVE_API int spk_model_fwrite(const spk_model_t* model, const char* path, size_t* n,
                              bool write_header);

/* Parses a container in memory into an initialised descriptor; the contents point into buf. */
KIVE_API int spk_model_mload(spk_model_t* model, const char* buf, size_t model_size);
/* Loads a container file into a buffer that the descriptor keeps until spk_model_release. */
KIVE_API int spk_model_fload(spk_model_t* model, const char* path);

KIVE_EXTERN_C_END

#endif
