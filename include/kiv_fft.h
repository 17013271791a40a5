/* In-place radix-2 complex FFT of 2^m points, natural order in and out. Neither
 * direction scales; DIF_FFT_normalize divides by the length. */
#ifndef KIV_FFT_H
#define KIV_FFT_H

#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

typedef struct Cmplx32 {
  float re;
  float im;
} Cmplx32;

/* out[i] = {in[i], 0}, then the forward transform of out. */
KIVE_API void fft_real(const float* in, int m, Cmplx32* out);
KIVE_API void DIF_FFT(Cmplx32* x, int m);
/* m taken as a 16-bit value. */
KIVE_API void fft_cmplx(Cmplx32* x, int m);
KIVE_API void DIF_FFT_C_code(Cmplx32* x, unsigned m);
KIVE_API void DIF_FFT_INV(Cmplx32* x, int m);
KIVE_API void DIF_FFT_INV_C_code(Cmplx32* x, unsigned m);
KIVE_API void DIF_FFT_normalize(Cmplx32* x, int m);

KIVE_EXTERN_C_END

#endif
