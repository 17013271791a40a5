/*
 * The verifier's inform interface: the platform's audio processor tells the
 * verifier its scene value and the state of its echo canceller (40002: barge-in
 * on). A send of inform type 1 carries an S_DSP_InformDataPack; the values reach
 * the verifier's console, where the barge-in state is what P25_test_getIntegerArgument
 * reports for id 10002. Failures throw std::logic_error to a C++ caller.
 */
#ifndef KIV_P25_INFORM_H
#define KIV_P25_INFORM_H

#include <stdint.h>

#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

typedef struct KIVE_InformCarrier {
  void* data;
  int32_t byteSize;
} KIVE_InformCarrier;

/* Inform type 1, 8 bytes, little-endian. */
typedef struct S_DSP_InformDataPack {
  int16_t sceneDetection; /* values above 1 are kept as -1 */
  int16_t reserved;
  int32_t aecFlag;
} S_DSP_InformDataPack;

KIVE_API int P25_inform_init(void);
KIVE_API int P25_inform_reset(void);
KIVE_API int P25_inform_release(void);
KIVE_API int P25_inform_setIntegerArgument(int unused, int unusedValue);
/* 11; the carrier is not touched. */
KIVE_API int P25_inform_poll(int informType, KIVE_InformCarrier* carrier);
/* 0 for a type other than 1 (nothing stored); the carrier must hold 8 bytes. */
KIVE_API int P25_inform_send(int informType, KIVE_InformCarrier carrier);
KIVE_API const char* P25_inform_version(void);

KIVE_EXTERN_C_END

#endif
