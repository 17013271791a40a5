#include "common/MemoryChecker.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "common/Check.h"
#include "common/FileGuard.h"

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
};

using PtrMap = std::unordered_map<void*, PtrInfo>;

constexpr size_t kFileHandleSize = 8;

}  // namespace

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

// Registers the block in *slot. When registration throws (tracker off), the block
// is freed and the slot cleared so that nothing leaks.
int AdoptBlock(const char* file, int line, const char* func, void** slot, size_t size) {
  try {
    return append_address_map_and_check(file, line, func, MemCheckInfoPtr(), *slot, size, false);
  } catch (...) {
    std::free(*slot);
    *slot = nullptr;
    throw;
  }
}

int AdoptFile(const char* file, int line, const char* func, FILE** slot) {
  try {
    return append_address_map_and_check(file, line, func, MemCheckInfoPtr(), *slot,
                                        kFileHandleSize, true);
  } catch (...) {
    std::fclose(*slot);
    *slot = nullptr;
    throw;
  }
}

// Removes address from the map; false when it was not registered.
bool Unregister(MemCheckInfoImpl* info, PtrMap MemCheckInfoImpl::*map, void* address) {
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
  if (address == nullptr) throw std::bad_alloc();
  if (!info->initialized.load(std::memory_order_relaxed)) throw std::bad_alloc();
  PtrInfo entry = MakeInfo(file, line, func, address, size);
  std::lock_guard<std::mutex> lock(info->mutex);
  PtrMap& map = is_file ? info->file_map : info->mem_map;
  return map.emplace(address, std::move(entry)).second ? 1 : 0;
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
  for (auto& entry : info->mem_map) std::free(entry.first);
  for (auto& entry : info->file_map) std::fclose(static_cast<FILE*>(entry.first));
  info->mem_map.clear();
  info->file_map.clear();
  info->initialized.store(false);
  return had_entries ? 0 : 1;
}

int memcheck_malloc_impl(const char* file, int line, const char* func, void** slot, size_t size) {
  *slot = std::malloc(size);
  return AdoptBlock(file, line, func, slot, size);
}

int memcheck_calloc_impl(const char* file, int line, const char* func, void** slot, size_t count,
                         size_t size) {
  *slot = std::calloc(count, size);
  return AdoptBlock(file, line, func, slot, count * size);
}

int memcheck_malloc_align_impl(const char* file, int line, const char* func, void** slot,
                               size_t size, size_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, align, size) != 0) p = nullptr;
  *slot = p;
  return AdoptBlock(file, line, func, slot, size);
}

int memcheck_realloc_impl(const char* file, int line, const char* func, void** slot,
                          size_t size) {
  MemCheckInfoImpl* info = MemCheckInfoPtr();
  void* const old = *slot;
  PtrMap::node_type entry;
  if (old != nullptr) {
    std::lock_guard<std::mutex> lock(info->mutex);
    entry = info->mem_map.extract(old);
  }
  const bool registered = !entry.empty();
  // A zero size would let realloc free the block and answer NULL; keep one byte.
  const size_t bytes = size == 0 ? 1 : size;
  // An unregistered old block is left alone: it gets a fresh block, not its contents.
  void* const p = registered ? std::realloc(old, bytes) : std::malloc(bytes);
  if (p == nullptr) {
    // The old block is still valid: it stays in the slot and in the registry.
    if (registered) {
      std::lock_guard<std::mutex> lock(info->mutex);
      info->mem_map.insert(std::move(entry));
    }
    throw std::bad_alloc();
  }
  *slot = p;
  return AdoptBlock(file, line, func, slot, size);
}

int memcheck_free_impl(const char*, int, const char*, void** slot) {
  MemCheckInfoImpl* info = MemCheckInfoPtr();
  if (!info->initialized.load(std::memory_order_relaxed)) return 0;
  if (*slot == nullptr) return 1;
  if (!Unregister(info, &MemCheckInfoImpl::mem_map, *slot)) return 0;
  std::free(*slot);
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
