#include "common/ModelVersion.h"

#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "common/Check.h"
#include "common/FileGuard.h"
#include "common/MemoryChecker.h"

namespace {

constexpr uint64_t kSumMask = 0x7FFFFFFFu;  // sums are kept modulo 2^31

// Returns the file's block to the tracker on every way out.
struct TrackedBlock {
  char* ptr = nullptr;
  ~TrackedBlock() { MEM_FREE(ptr); }
};

uint64_t VersionOf(const char* dir, std::initializer_list<const char*> names) {
  CHECK((dir) != NULL);
  // If none of the files exists, the version stays 0.
  Checksummer c{0, 0, 0};
  for (const char* name : names) {
    // A cut path would name another file, or none, and silently give another version.
    char path[kModelVersionPathCapacity];
    const int path_len = std::snprintf(path, sizeof(path), "%s/%s", dir, name);
    CHECK((path_len >= 0 && (size_t)path_len < sizeof(path)));
    Checksummer_check_in_file(&c, path);
  }
  return c.version;
}

}  // namespace

void Checksummer_check_in(Checksummer* c, const char* data, int size) {
  CHECK((size > 0));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // Only whole words count: a 10-byte input contributes its first 8 bytes.
  const int words = size / 4;
  uint64_t sum1 = c->sum1;
  uint64_t sum2 = c->sum2;
  for (int i = 0; i < words; ++i) {
    const unsigned char* b = bytes + 4 * static_cast<size_t>(i);
    // Assembled byte by byte, so the result depends neither on the host's byte order nor on
    // alignment.
    const uint64_t w = static_cast<uint64_t>(b[0]) | static_cast<uint64_t>(b[1]) << 8 |
                       static_cast<uint64_t>(b[2]) << 16 | static_cast<uint64_t>(b[3]) << 24;
    sum1 = (sum1 + w) & kSumMask;
    // Summing the running sum makes word order matter: from zero, the words 1, 2 give sums 3 and
    // 4, while 2, 1 give 3 and 5.
    sum2 = (sum2 + sum1) & kSumMask;
  }
  c->sum1 = sum1;
  c->sum2 = sum2;
  // Both sums stay below 2^31, so the halves cannot overlap: 3 and 4 give 0x0000000400000003.
  c->version = sum1 | sum2 << 32;
}

void Checksummer_check_in_file(Checksummer* c, const char* path) {
  if (access(path, F_OK) != 0) return;
  FILE* fin = std::fopen(path, "rb");
  CHECK_OPEN(fin, path);
  kiv::FileGuard guard(fin);
  std::fseek(fin, 0, SEEK_END);
  const long fileSize = std::ftell(fin);
  CHECK_NOT_EMPTY(fileSize, path);
  // The length becomes an int count and sizes the block.
  CHECK((fileSize <= 2147483647));
  std::rewind(fin);
  TrackedBlock block;
  MEM_MALLOC(block.ptr, static_cast<size_t>(fileSize));
  const size_t got = std::fread(block.ptr, 1, static_cast<size_t>(fileSize), fin);
  guard.Release();
  CHECK_CLOSE(fin, path);
  // A file that shrank under us would leave part of the block unread.
  CHECK((got == (size_t)fileSize));
  Checksummer_check_in(c, block.ptr, static_cast<int>(fileSize));
}

uint64_t get_P15_base_model_version(const char* dir) {
  return VersionOf(dir, {"nnp15_model.bin"});
}
uint64_t get_P2_base_model_version(const char* dir) { return VersionOf(dir, {"nnp2_model.bin"}); }
uint64_t get_P23_base_model_version(const char* dir) { return VersionOf(dir, {"model_0.bin"}); }
uint64_t get_P25_base_model_version(const char* dir) {
  // The order of the names is part of the result; swapping them would generally change the
  // version.
  return VersionOf(dir, {"format.txt", "KerasModel"});
}
uint64_t get_HMM_P2_parameter_version(const char* dir) { return VersionOf(dir, {"p0"}); }
uint64_t get_P23_parameter_version(const char* dir) { return VersionOf(dir, {"p0", "p1", "p1_0"}); }
uint64_t get_P25_parameter_version(const char* dir) { return VersionOf(dir, {"p0", "pn1"}); }
uint64_t get_P15_parameter_version(const char*) { return 0; }
uint64_t get_NN_P2_parameter_version(const char*) { return 0; }
uint64_t get_P_parameter_version(const char*) { return 0; }
