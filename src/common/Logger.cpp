#include "common/Logger.h"

#include "common/Check.h"
#include "common/FileGuard.h"

int readPCM(FILE* f, int n, short* out) {
  if (n <= 0) return 1;
  return std::fread(out, sizeof(short), static_cast<size_t>(n), f) == static_cast<size_t>(n) ? 1
                                                                                             : 0;
}

int getFileSizeByPtr(FILE* f) {
  std::rewind(f);
  std::fseek(f, 0, SEEK_END);
  const long fileSize = std::ftell(f);
  std::rewind(f);
  // A cast would turn 4 GiB + n into n and read a prefix as the whole file.
  CHECK((fileSize <= 2147483647));
  return static_cast<int>(fileSize);
}

int getFileSize(const char* path) {
  FILE* fptr = std::fopen(path, "rb");
  CHECK_OPEN(fptr, path);
  kiv::FileGuard guard(fptr);
  const int size = getFileSizeByPtr(fptr);
  guard.Release();
  CHECK_CLOSE(fptr, path);
  return size;
}

int loadFile(char* buf, size_t capacity, const char* path) {
  const int length = getFileSize(path);
  FILE* fptr = std::fopen(path, "rb");
  CHECK_OPEN(fptr, path);
  kiv::FileGuard guard(fptr);
  std::fseek(fptr, 0, SEEK_END);
  const long fileSize = std::ftell(fptr);
  CHECK_NOT_EMPTY(fileSize, path);
  std::rewind(fptr);
  const size_t expected =
      static_cast<size_t>(length) < capacity ? static_cast<size_t>(length) : capacity;
  const size_t got = std::fread(buf, 1, expected, fptr);
  CHECK((got == expected));
  guard.Release();
  CHECK_CLOSE(fptr, path);
  return 1;
}

namespace {

template <class T>
int Ascend(const void* a, const void* b) {
  const T x = *static_cast<const T*>(a);
  const T y = *static_cast<const T*>(b);
  if (x > y) return 1;
  if (x == y) return 0;
  return -1;
}

template <class T>
int Descend(const void* a, const void* b) {
  const T x = *static_cast<const T*>(a);
  const T y = *static_cast<const T*>(b);
  if (x > y) return -1;
  if (x == y) return 0;
  return 1;
}

}  // namespace

int cmp_float_ascend(const void* a, const void* b) { return Ascend<float>(a, b); }
int cmp_float_descend(const void* a, const void* b) { return Descend<float>(a, b); }
int cmp_double_ascend(const void* a, const void* b) { return Ascend<double>(a, b); }
int cmp_double_descend(const void* a, const void* b) { return Descend<double>(a, b); }
