/*
 * Memory and file tracker. Every heap block and dump file of an enrollment is
 * registered here with its call site, so that stopping the tracker frees and
 * closes whatever an enrollment left behind, also after an exception.
 *
 * Each call takes the call site and the address of the caller's pointer (the
 * slot), which it fills or clears. Allocations throw std::bad_alloc when they
 * fail or when the tracker is off; the slot is then NULL.
 */
#ifndef KIV_MEMCHECK_H
#define KIV_MEMCHECK_H

#include <stddef.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

typedef struct MemCheckInfoImpl MemCheckInfoImpl;

KIVE_API int memcheck_init_impl(const char* file, int line, const char* func);
KIVE_API int memcheck_release_impl(const char* file, int line, const char* func);
KIVE_API int memcheck_malloc_impl(const char* file, int line, const char* func, void** slot,
                                  size_t size);
KIVE_API int memcheck_calloc_impl(const char* file, int line, const char* func, void** slot,
                                  size_t count, size_t size);
KIVE_API int memcheck_malloc_align_impl(const char* file, int line, const char* func,
                                        void** slot, size_t size, size_t align);
KIVE_API int memcheck_realloc_impl(const char* file, int line, const char* func, void** slot,
                                   size_t size);
KIVE_API int memcheck_free_impl(const char* file, int line, const char* func, void** slot);
KIVE_API int memcheck_fopen_impl(const char* file, int line, const char* func, FILE** slot,
                                 const char* path, const char* mode);
KIVE_API int memcheck_fopen_readable_impl(const char* file, int line, const char* func,
                                          FILE** slot, const char* path, const char* mode);
KIVE_API int memcheck_fclose_impl(const char* file, int line, const char* func, FILE** slot,
                                  const char* path);
KIVE_API MemCheckInfoImpl* MemCheckInfoPtr(void);
KIVE_API int append_address_map_and_check(const char* file, int line, const char* func,
                                          MemCheckInfoImpl* info, void* address, size_t size,
                                          bool is_file);

KIVE_EXTERN_C_END

#endif
