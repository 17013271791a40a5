// Typed access to the tracker of kiv_memcheck.h for the library's own modules.
//
//   float* data = nullptr;
//   MEM_MALLOC(data, n * sizeof(float));
//   ...
//   MEM_FREE(data);
#pragma once

#include <cstdint>

#include <cstddef>
#include <cstdio>

#include "kiv_memcheck.h"

#define KIV_SITE __FILE__, __LINE__, __func__

namespace kiv::mem {

// Blocks of at least this size get a mapping of their own, unmapped when freed,
// so that a release gives them back to the system: the C library keeps freed
// heap and, once large frees have raised its own threshold, serves even the
// enrollment's largest blocks (96 to 192 KB of samples and features) from it.
// 64 KiB takes all of those; the one system call per block is small beside the
// 16 or more page faults that filling it costs, and the page rounding wastes
// under 6.25%. Smaller blocks are many and short-lived: the heap does better.
// Under AddressSanitizer every block stays with malloc.
constexpr size_t kMappedBlockMin = 64 * 1024;

// Whether the tracker runs (between memcheck_init_impl and memcheck_release_impl).
bool IsTracking();
// Counts the starts of the tracker: a block taken under another count than the
// current one was freed with its release and must not be freed again.
uint64_t TrackingGeneration();

// Run by memcheck_release_impl before it frees what is registered, so that a
// module holding tracked blocks across calls (the printer) can give them back
// itself; null for none. One hook at a time; the previous one is returned.
using ReleaseHook = void (*)();
ReleaseHook SetReleaseHook(ReleaseHook hook);

// Lends a typed pointer to the tracker as a void* slot and writes the slot back,
// also when the tracker throws.
template <class T>
class Slot {
 public:
  explicit Slot(T*& p) : p_(p), raw_(const_cast<void*>(static_cast<const void*>(p))) {}
  ~Slot() { p_ = static_cast<T*>(raw_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  void** get() { return &raw_; }

 private:
  T*& p_;
  void* raw_;
};

template <class T>
int Malloc(const char* file, int line, const char* func, T*& p, size_t size) {
  Slot<T> slot(p);
  return memcheck_malloc_impl(file, line, func, slot.get(), size);
}

template <class T>
int Calloc(const char* file, int line, const char* func, T*& p, size_t count, size_t size) {
  Slot<T> slot(p);
  return memcheck_calloc_impl(file, line, func, slot.get(), count, size);
}

template <class T>
int MallocAligned(const char* file, int line, const char* func, T*& p, size_t size,
                  size_t align) {
  Slot<T> slot(p);
  return memcheck_malloc_align_impl(file, line, func, slot.get(), size, align);
}

template <class T>
int Free(const char* file, int line, const char* func, T*& p) {
  Slot<T> slot(p);
  return memcheck_free_impl(file, line, func, slot.get());
}

}  // namespace kiv::mem

#define MEM_MALLOC(p, size) ::kiv::mem::Malloc(KIV_SITE, p, size)
#define MEM_CALLOC(p, count, size) ::kiv::mem::Calloc(KIV_SITE, p, count, size)
#define MEM_MALLOC_ALIGN(p, size, align) ::kiv::mem::MallocAligned(KIV_SITE, p, size, align)
#define MEM_FREE(p) ::kiv::mem::Free(KIV_SITE, p)
#define MEM_FOPEN(f, path, mode) memcheck_fopen_impl(KIV_SITE, &(f), path, mode)
#define MEM_FCLOSE(f, path) memcheck_fclose_impl(KIV_SITE, &(f), path)
