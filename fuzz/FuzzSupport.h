// Shared by the fuzz targets: a quiet log, inputs copied to exact-size blocks, and
// inputs handed over as the streams and files that the readers take.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_memcheck.h"
#include "platform/Log.h"

namespace kiv::fuzz {

// Failed checks log a line each; at fuzzing rates the lines only cost time.
// KIVE_FUZZ_LOG=1 keeps them, to see why a reproducer is refused.
inline void QuietLog() {
  static const bool installed = [] {
    if (std::getenv("KIVE_FUZZ_LOG") != nullptr) return false;
    platform::SetLogSink([](int, const char*, const char*, void*) {}, nullptr);
    return true;
  }();
  (void)installed;
}

// The input in a block of exactly its size, so that ASan sees the first byte past it.
inline std::unique_ptr<char[]> ExactCopy(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  return copy;
}

// Reads every byte of [p, p + n): ASan reports a range outside its block.
inline unsigned Touch(const char* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
  return sum;
}

// Exits on a broken property: libFuzzer keeps the input as a crash.
inline void Require(bool condition) {
  if (!condition) std::abort();
}

// The memory tracker runs for one input as it runs for one init of the interface.
// Whatever the reader took, the record's release gives back, also after a refusal;
// a block still tracked at the end is a leak.
class TrackerScope {
 public:
  TrackerScope() { memcheck_init_impl(__FILE__, __LINE__, __func__); }
  ~TrackerScope() { Require(memcheck_release_impl(__FILE__, __LINE__, __func__) == 1); }
  TrackerScope(const TrackerScope&) = delete;
  TrackerScope& operator=(const TrackerScope&) = delete;
};

// One scratch folder per process for the readers that take a path; making one per
// input would cost more than most reads. In memory where the machine has it: a disk
// flushes a rewritten file on close. Removed when the process exits normally.
inline const std::string& ScratchDir() {
  // Never destroyed: the removal at exit still reads it.
  static const std::string* const dir = [] {
    char name[] = "/dev/shm/kive_fuzz_XXXXXX";
    if (mkdtemp(name) == nullptr) {
      std::memcpy(name, "/tmp/kive_fuzz_XXXXXX", sizeof("/tmp/kive_fuzz_XXXXXX"));
      Require(mkdtemp(name) != nullptr);
    }
    auto* path = new std::string(std::string(name) + "/");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return path;
  }();
  return *dir;
}

// Writes bytes to name in the scratch folder; the file's path.
inline std::string WriteScratch(const std::string& name, std::string_view bytes) {
  const std::string path = ScratchDir() + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  Require(f != nullptr);
  Require(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  Require(std::fclose(f) == 0);
  return path;
}

inline void RemoveScratch(const std::string& name) { std::remove((ScratchDir() + name).c_str()); }

// A read stream over bytes that must outlive it; an empty input is an empty stream.
inline FILE* OpenMemory(const char* bytes, size_t size) {
  FILE* f = size > 0 ? fmemopen(const_cast<char*>(bytes), size, "rb") : std::tmpfile();
  Require(f != nullptr);
  return f;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The input cut at each separator byte, at most max_parts parts (the last takes the
// rest, separators included).
inline std::vector<std::string_view> SplitInput(std::string_view bytes, char separator,
                                                size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const size_t at = bytes.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(bytes.substr(0, at));
    bytes.remove_prefix(at + 1);
  }
  parts.push_back(bytes);
  return parts;
}

}  // namespace kiv::fuzz
