/* Tables of the verifier's 512-point fixed-point real FFT, exported for hosts
 * that run the same transform. */
#ifndef KIV_FFT_Q31_H
#define KIV_FFT_Q31_H

#include <stdint.h>

#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

/* cos and sin of 2*pi*i/256 in Q31, i = 0..191, interleaved. */
KIVE_API extern const int32_t my_twiddleCoef_256_q31[384];
/* 120 pairs of byte offsets of complex Q31 values; swapping each pair puts 256
 * values into 8-bit bit-reversed order. */
KIVE_API extern const uint16_t myBitRevIndexTable_fixed_256[240];
/* With t = 2*pi*k/512: the pairs 0.5(1 - sin t), -0.5 cos t for k = 1..128, then
 * -0.5 cos t for k = 129..255, in Q31. */
KIVE_API extern const int32_t myrealCoefAQ31[383];
/* 0.5(1 + sin t) in Q31 for k = 1..128, the last saturated. */
KIVE_API extern const int32_t myrealCoefBQ31[128];

KIVE_EXTERN_C_END

#endif
