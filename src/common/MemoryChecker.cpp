#include "common/MemoryChecker.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "common/Check.h"
#include "common/FileGuard.h"

// AddressSanitizer finds overflows and leaks only in blocks of its own allocator
// (it pads each with poisoned bytes); a mapping of ours has no such padding, so
// under it every block stays with malloc.
#if defined(__SANITIZE_ADDRESS__)
#define KIV_MEM_KEEP_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_MEM_KEEP_MALLOC 1
#endif
#endif

namespace {

std::atomic<::kiv::mem::ReleaseHook> g_release_hook{nullptr};
std::atomic<uint64_t> g_generation{0};

struct PtrInfo {
  void* ptr;
  size_t size;
  std::string file;
  int32_t line;
  std::string func;
  std::string desc;
  // Length of the block's own mapping; 0 for a block of the C library.
  size_t map_length = 0;
};

using PtrMap = std::unordered_map<void*, PtrInfo>;

constexpr size_t kFileHandleSize = 8;

#ifdef KIV_MEM_KEEP_MALLOC
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

bool MapsBlock(size_t size) { return kMapLargeBlocks && size >= ::kiv::mem::kMappedBlockMin; }

// The alignments posix_memalign accepts that a mapping's page start satisfies.
bool MapsAligned(size_t size, size_t align) {
  return MapsBlock(size) && align != 0 && (align & (align - 1)) == 0 &&
         align % sizeof(void*) == 0 && align <= PageSize();
}

// Whole pages holding size bytes; 0 when that does not fit a size_t.
size_t MapLength(size_t size) {
  const size_t page = PageSize();
  if (size > SIZE_MAX - (page - 1)) return 0;
  return (size + page - 1) & ~(page - 1);
}

// Fresh anonymous pages: zero, and not committed until first touched. *length
// gets the mapping's length, 0 with a null answer.
void* MapBlock(size_t size, size_t* length) {
  *length = 0;
  const size_t bytes = MapLength(size);
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  *length = bytes;
  return p;
}

// mapped: the block's mapping length as registered, 0 for malloc's.
void FreeBlock(void* p, size_t mapped) {
  if (mapped != 0) {
    munmap(p, mapped);
  } else {
    std::free(p);
  }
}

// A block of size bytes from the path its size calls for.
void* TakeBlock(size_t size, size_t* mapped) {
  if (MapsBlock(size)) return MapBlock(size, mapped);
  *mapped = 0;
  return std::malloc(size);
}

}  // namespace

// Blocks and files sit in separate maps because release ends them differently, with free for one
// and fclose for the other.
struct MemCheckInfoImpl {
  PtrMap mem_map;
  PtrMap file_map;
  std::mutex mutex;
  // Read without the lock on every tracked call; written by init and release only.
  std::atomic<bool> initialized{false};
};

namespace {

PtrInfo MakeInfo(const char* file, int line, const char* func, void* address, size_t size) {
  const std::string file_text = file ? file : "";
  const std::string func_text = func ? func : "";
  std::string desc = "allocate " + std::to_string(size) + " bytes in file: " + file_text +
                     ", line: " + std::to_string(line) + ", func: " + func_text;
  return PtrInfo{address, size, file_text, static_cast<int32_t>(line), func_text,
                 std::move(desc)};
}

// Enters a block or file in its map; mapped as for FreeBlock.
int Register(const char* file, int line, const char* func, MemCheckInfoImpl* info, void* address,
             size_t size, bool is_file, size_t mapped) {
  if (address == nullptr) throw std::bad_alloc();
  if (!info->initialized.load(std::memory_order_relaxed)) throw std::bad_alloc();
  PtrInfo entry = MakeInfo(file, line, func, address, size);
  entry.map_length = mapped;
  std::lock_guard<std::mutex> lock(info->mutex);
  PtrMap& map = is_file ? info->file_map : info->mem_map;
  return map.emplace(address, std::move(entry)).second ? 1 : 0;
}

// Registers the block in *slot (mapped: its mapping's length, 0 for malloc's).
// When registration throws (tracker off), the block is freed and the slot
// cleared so that nothing leaks.
int AdoptBlock(const char* file, int line, const char* func, void** slot, size_t size,
               size_t mapped) {
  try {
    return Register(file, line, func, MemCheckInfoPtr(), *slot, size, false, mapped);
  } catch (...) {
    if (*slot != nullptr) FreeBlock(*slot, mapped);
    *slot = nullptr;
    throw;
  }
}

int AdoptFile(const char* file, int line, const char* func, FILE** slot) {
  try {
    return append_address_map_and_check(file, line, func, MemCheckInfoPtr(), *slot,
                                        kFileHandleSize, true);
  } catch (...) {
    // The callers check the handle before coming here, so it is not null, which fclose could not
    // take.
    std::fclose(*slot);
    *slot = nullptr;
    throw;
  }
}

// Takes address's entry out of the block map; empty when it was not registered.
PtrMap::node_type UnregisterBlock(MemCheckInfoImpl* info, void* address) {
  std::lock_guard<std::mutex> lock(info->mutex);
  return info->mem_map.extract(address);
}

// Removes address from the map; false when it was not registered.
bool Unregister(MemCheckInfoImpl* info, PtrMap MemCheckInfoImpl::*map, void* address) {
  // The lock ends with this function, so callers release the resource outside it. If two threads
  // free the same address, only one sees erase return 1 and goes on to release it.
  std::lock_guard<std::mutex> lock(info->mutex);
  return (info->*map).erase(address) == 1;
}

}  // namespace

extern "C" {

MemCheckInfoImpl* MemCheckInfoPtr(void) {
  static MemCheckInfoImpl info;
  return &info;
}

int append_address_map_and_check(const char* file, int line, const char* func,
                                 MemCheckInfoImpl* info, void* address, size_t size,
                                 bool is_file) {
  // A caller's own block is the C library's.
  return Register(file, line, func, info, address, size, is_file, 0);
}

int memcheck_init_impl(const char*, int, const char*) {
  MemCheckInfoImpl* info = MemCheckInfoPtr();
  if (info->initialized.load()) return 1;
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    info->mem_map.clear();
    info->file_map.clear();
  }
  g_generation.fetch_add(1);
  info->initialized.store(true);
  return 1;
}

int memcheck_release_impl(const char*, int, const char*) {
  MemCheckInfoImpl* info = MemCheckInfoPtr();
  bool had_entries;
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    had_entries = !info->mem_map.empty() || !info->file_map.empty();
  }
  // A module that holds blocks of ours across calls (the printer's handle table)
  // gives them back while we are still on, instead of keeping a freed one.
  const ::kiv::mem::ReleaseHook hook = g_release_hook.exchange(nullptr);
  if (hook != nullptr) hook();
  std::lock_guard<std::mutex> lock(info->mutex);
  for (auto& entry : info->mem_map) FreeBlock(entry.first, entry.second.map_length);
  for (auto& entry : info->file_map) std::fclose(static_cast<FILE*>(entry.first));
  info->mem_map.clear();
  info->file_map.clear();
  info->initialized.store(false);
  return had_entries ? 0 : 1;
}

int memcheck_malloc_impl(const char* file, int line, const char* func, void** slot, size_t size) {
  size_t mapped = 0;
  *slot = TakeBlock(size, &mapped);
  return AdoptBlock(file, line, func, slot, size, mapped);
}

int memcheck_calloc_impl(const char* file, int line, const char* func, void** slot, size_t count,
                         size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    *slot = nullptr;
    throw std::bad_alloc();
  }
  size_t mapped = 0;
  // A mapping is zero already; writing it would commit pages nobody may touch.
  *slot = MapsBlock(bytes) ? MapBlock(bytes, &mapped) : std::calloc(count, size);
  return AdoptBlock(file, line, func, slot, bytes, mapped);
}

int memcheck_malloc_align_impl(const char* file, int line, const char* func, void** slot,
                               size_t size, size_t align) {
  void* p = nullptr;
  size_t mapped = 0;
  if (MapsAligned(size, align)) {
    p = MapBlock(size, &mapped);
  } else if (posix_memalign(&p, align, size) != 0) {
    p = nullptr;
  }
  *slot = p;
  return AdoptBlock(file, line, func, slot, size, mapped);
}

int memcheck_realloc_impl(const char* file, int line, const char* func, void** slot,
                          size_t size) {
  MemCheckInfoImpl* info = MemCheckInfoPtr();
  void* const old = *slot;
  PtrMap::node_type entry;
  if (old != nullptr) entry = UnregisterBlock(info, old);
  const bool registered = !entry.empty();
  const size_t old_mapped = registered ? entry.mapped().map_length : 0;
  // A zero size would let realloc free the block and answer NULL; keep one byte.
  const size_t bytes = size == 0 ? 1 : size;
  void* p = nullptr;
  size_t mapped = 0;
  if (registered && old_mapped == 0 && !MapsBlock(bytes)) {
    p = std::realloc(old, bytes);
  } else if (registered && old_mapped != 0 && MapsBlock(bytes)) {
    // The kernel moves the pages: nothing is copied, untouched ones stay uncommitted.
    const size_t length = MapLength(bytes);
    void* const moved = length == 0 ? MAP_FAILED : mremap(old, old_mapped, length, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) {
      p = moved;
      mapped = length;
    }
  } else {
    // An unregistered old block is left alone: it gets a fresh block, not its contents.
    p = TakeBlock(bytes, &mapped);
    if (p != nullptr && registered) {
      std::memcpy(p, old, std::min(entry.mapped().size, bytes));
      FreeBlock(old, old_mapped);
    }
  }
  if (p == nullptr) {
    // The old block is still valid: it stays in the slot and in the registry.
    if (registered) {
      std::lock_guard<std::mutex> lock(info->mutex);
      info->mem_map.insert(std::move(entry));
    }
    throw std::bad_alloc();
  }
  *slot = p;
  return AdoptBlock(file, line, func, slot, size, mapped);
}

int memcheck_free_impl(const char*, int, const char*, void** slot) {
  MemCheckInfoImpl* info = MemCheckInfoPtr();
  if (!info->initialized.load(std::memory_order_relaxed)) return 0;
  if (*slot == nullptr) return 1;
  const PtrMap::node_type entry = UnregisterBlock(info, *slot);
  if (entry.empty()) return 0;
  FreeBlock(*slot, entry.mapped().map_length);
  *slot = nullptr;
  return 1;
}

int memcheck_fopen_impl(const char* file, int line, const char* func, FILE** slot,
                        const char* path, const char* mode) {
  FILE* fptr = std::fopen(path, mode);
  *slot = fptr;
  CHECK_OPEN(fptr, path);
  return AdoptFile(file, line, func, slot);
}

int memcheck_fopen_readable_impl(const char* file, int line, const char* func, FILE** slot,
                                 const char* path, const char* mode) {
  const bool isFileExist = access(path, F_OK) == 0;
  if (!isFileExist) KIV_LOG(kiv::kTagDefault, "%s: file, %s, does not exist!\n\n", path);
  CHECK(isFileExist);
  FILE* ptr = std::fopen(path, mode);
  *slot = ptr;
  CHECK_OPEN(ptr, path);
  // Not registered yet: the guard closes it when the length check throws.
  *slot = nullptr;
  kiv::FileGuard guard(ptr);
  std::fseek(ptr, 0, SEEK_END);
  const long fileSize = std::ftell(ptr);
  CHECK_NOT_EMPTY(fileSize, path);
  std::rewind(ptr);
  *slot = guard.Release();
  return AdoptFile(file, line, func, slot);
}

int memcheck_fclose_impl(const char*, int, const char*, FILE** slot, const char* path) {
  MemCheckInfoImpl* info = MemCheckInfoPtr();
  if (!info->initialized.load(std::memory_order_relaxed)) return 0;
  if (*slot == nullptr) return 1;
  if (!Unregister(info, &MemCheckInfoImpl::file_map, *slot)) return 0;
  // The stream is gone even when fclose reports an error: clear the slot first.
  FILE* fptr = *slot;
  *slot = nullptr;
  CHECK_CLOSE(fptr, path);
  return 1;
}

}  // extern "C"

bool kiv::mem::IsTracking() { return MemCheckInfoPtr()->initialized.load(); }

::kiv::mem::ReleaseHook kiv::mem::SetReleaseHook(ReleaseHook hook) { return g_release_hook.exchange(hook); }

uint64_t kiv::mem::TrackingGeneration() { return g_generation.load(); }
