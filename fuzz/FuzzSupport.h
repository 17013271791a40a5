// Shared by the fuzz targets: a quiet log and inputs copied to exact-size blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/Log.h"

namespace kiv::fuzz {

// Failed checks log a line each; at fuzzing rates the lines only cost time.
inline void QuietLog() {
  static const bool installed = [] {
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

}  // namespace kiv::fuzz
