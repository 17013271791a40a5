// Streams for the network-format suites: a read stream over any bytes, the bytes
// a writer produced, and network files made by the generator (kive_gen's writer,
// independent of the library's). Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "gen/NetworkWriter.h"
#include "support/TempDir.h"

namespace kiv::test {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A stream positioned at the start of bytes, whatever their values.
class ByteStream {
 public:
  explicit ByteStream(const std::string& bytes) : f_(std::tmpfile()) {
    EXPECT_NE(f_.get(), nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f_.get());
    std::rewind(f_.get());
  }
  FILE* get() const { return f_.get(); }
  // What the reader left unread.
  std::string Rest() const {
    std::string rest;
    for (int c = std::getc(f_.get()); c != EOF; c = std::getc(f_.get())) {
      rest.push_back(static_cast<char>(c));
    }
    return rest;
  }

 private:
  FilePtr f_;
};

// The bytes that write(FILE*) writes; its result goes to *result when given.
template <class Write>
std::string Written(Write&& write, int* result = nullptr) {
  FilePtr f(std::tmpfile());
  EXPECT_NE(f.get(), nullptr);
  const int r = write(f.get());
  if (result != nullptr) *result = r;
  std::fflush(f.get());
  const long size = std::ftell(f.get());
  std::rewind(f.get());
  std::string bytes(static_cast<size_t>(size), '\0');
  if (size > 0) {
    EXPECT_EQ(std::fread(&bytes[0], 1, bytes.size(), f.get()), bytes.size());
  }
  return bytes;
}

// A network file of the generator's kind and seed, with the final layer's
// AffineReInit word replaced by a non-empty reinit.
inline std::string GeneratedNetwork(const std::string& kind, unsigned seed,
                                    const std::string& reinit = "") {
  TempDir dir;
  const std::string path = dir.file("model_0.bin");
  EXPECT_TRUE(kive_gen::WriteNetworkFile(path, kind, seed, reinit)) << kind;
  return ReadBytes(path);
}

// The "<Nnet>" block at the start of a network file.
inline std::string NetworkBlockOf(const std::string& file) {
  const std::string end = "</Nnet>\n";
  const size_t at = file.find(end);
  EXPECT_NE(at, std::string::npos);
  return file.substr(0, at + end.size());
}

}  // namespace kiv::test
