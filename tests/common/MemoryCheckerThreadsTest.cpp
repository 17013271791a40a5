// Worker threads allocate and free through the one tracker at the same time,
// as the enrollment's embedding workers do. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/MemoryChecker.h"

namespace kiv::test {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

bool Holds(const unsigned char* p, size_t n, unsigned char b) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != b) return false;
  return true;
}

// A block on one side of the size that gets a mapping of its own, zeroed, then
// resized to the other side, the worker's byte carried over.
int LargeRound(unsigned char mark, int round) {
  int failures = 0;
  auto expect = [&failures](bool ok) { failures += ok ? 0 : 1; };
  const bool grows = round % 8 == 0;
  const size_t from = grows ? mem::kMappedBlockMin - 1 : mem::kMappedBlockMin + 4096;
  const size_t to = grows ? mem::kMappedBlockMin + 1 : mem::kMappedBlockMin - 4096;
  unsigned char* big = nullptr;
  expect(MEM_CALLOC(big, from, 1) == 1);
  if (failures != 0) return failures;
  expect(Holds(big, from, 0));
  std::memset(big, mark, from);
  void* moved = big;
  expect(memcheck_realloc_impl(KIV_SITE, &moved, to) == 1);
  big = static_cast<unsigned char*>(moved);
  expect(Holds(big, from < to ? from : to, mark));
  expect(MEM_FREE(big) == 1 && big == nullptr);
  return failures;
}

// One round of a worker: every kind of tracked call, each block filled with the
// worker's own byte and read back, so that a block handed to two threads shows.
int Round(unsigned char mark, int round) {
  int failures = round % 4 == 0 ? LargeRound(mark, round) : 0;
  auto expect = [&failures](bool ok) { failures += ok ? 0 : 1; };
  const size_t n = 64 + static_cast<size_t>(round % 7) * 96;

  unsigned char* plain = nullptr;
  float* aligned = nullptr;
  int* zeroed = nullptr;
  expect(MEM_MALLOC(plain, n) == 1);
  expect(MEM_MALLOC_ALIGN(aligned, n * sizeof(float), round % 2 ? 64 : 128) == 1);
  expect(MEM_CALLOC(zeroed, n, sizeof(int)) == 1);
  if (failures != 0) return failures;
  std::memset(plain, mark, n);
  std::memset(aligned, mark, n * sizeof(float));
  expect(Holds(reinterpret_cast<unsigned char*>(zeroed), n * sizeof(int), 0));
  std::memset(zeroed, mark, n * sizeof(int));

  void* grown = plain;
  expect(memcheck_realloc_impl(KIV_SITE, &grown, 2 * n) == 1);
  plain = static_cast<unsigned char*>(grown);
  expect(Holds(plain, n, mark));
  expect(Holds(reinterpret_cast<unsigned char*>(aligned), n * sizeof(float), mark));
  expect(Holds(reinterpret_cast<unsigned char*>(zeroed), n * sizeof(int), mark));

  expect(MEM_FREE(plain) == 1 && plain == nullptr);
  expect(MEM_FREE(aligned) == 1 && aligned == nullptr);
  expect(MEM_FREE(zeroed) == 1 && zeroed == nullptr);
  return failures;
}

TEST(MemoryCheckerThreads, ConcurrentAllocationsAndFreesLeaveTheRegistryEmpty) {
  ASSERT_EQ(memcheck_init_impl(KIV_SITE), 1);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t, &failures, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) failures += Round(static_cast<unsigned char>(0xA0 + t), r);
    });
  }
  go.store(true);
  for (std::thread& w : workers) w.join();

  EXPECT_EQ(failures.load(), 0);
  // Every free found its entry, and no entry outlived its block.
  EXPECT_EQ(memcheck_release_impl(KIV_SITE), 1);
}

}  // namespace
}  // namespace kiv::test
