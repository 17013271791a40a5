/* A caller-owned byte block: the verifier's recognizer blocks and model blobs. */
#ifndef KIV_BYTE_DATA_H
#define KIV_BYTE_DATA_H

#include <stdint.h>

typedef struct ByteDataSection {
  int32_t length;
  char* beginPtr;
} ByteDataSection;

#endif
