/*
 * Makes a uniquely named scratch folder for a test and deletes it with its contents when the
 * object dies. Free helpers write and read whole files as raw bytes, and the sample versions go
 * through them in the machine's own byte order. Writing throws on a failed stream, while reading a
 * missing file gives an empty result.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kiv::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kive_test_XXXXXX";
  // mkdtemp replaces the six X's inside pattern itself, so path_ can be built from it only
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteSamples(const std::string& path, const std::vector<short>& samples) {
  WriteBytes(path, std::string(reinterpret_cast<const char*>(samples.data()),
                               samples.size() * sizeof(short)));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<short> ReadSamples(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  std::vector<short> samples(bytes.size() / 2);
  // An odd last byte is dropped: 5 bytes give 2 samples.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), 2 * samples.size());
  return samples;
}

std::vector<short> Ramp(int n) {
  std::vector<short> samples(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) samples[static_cast<size_t>(i)] = static_cast<short>(i);
  return samples;
}

}  // namespace kiv::test
