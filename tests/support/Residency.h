// How much of a block the process has committed, to tell pages that nothing touched.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KIV_TEST_ASAN 1
#endif

namespace kiv::test {

// Pages of [p, p + n) that are resident, counting only whole pages.
inline size_t ResidentPages(const void* p, size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
  if (end <= start) return 0;
  std::vector<unsigned char> in_core((end - start) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, in_core.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char c : in_core) resident += c & 1;
  return resident;
}

}  // namespace kiv::test
