/* Marks the functions that the shared library exports; everything else is hidden. */
#ifndef KIVE_EXPORT_H
#define KIVE_EXPORT_H

#if defined(_WIN32)
#define KIVE_API __declspec(dllexport)
#else
#define KIVE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KIVE_EXTERN_C_BEGIN extern "C" {
#define KIVE_EXTERN_C_END }
#else
#define KIVE_EXTERN_C_BEGIN
#define KIVE_EXTERN_C_END
#endif

#endif
