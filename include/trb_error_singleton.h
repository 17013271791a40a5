/* Process-wide error latch: the trainer interface stores 1 when it refuses a call
 * made in the wrong order. Only the host reads and clears it. */
#ifndef TRB_ERROR_SINGLETON_H
#define TRB_ERROR_SINGLETON_H

#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

KIVE_API void TRB_error_singleton_set(int value);
KIVE_API void TRB_error_singleton_reset(void);
KIVE_API int TRB_error_singleton_get(void);

KIVE_EXTERN_C_END

#endif
