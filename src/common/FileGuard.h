// Closes a file that a failed check left open. The regular close, with its own
// check, takes the handle back with Release first.
//
//   FILE* fin = std::fopen(path, "rb");
//   CHECK_OPEN(fin, path);
//   kiv::FileGuard guard(fin);
//   CHECK_NOT_EMPTY(fileSize, path);  // throws: the guard closes fin
//   guard.Release();
//   CHECK_CLOSE(fin, path);
#pragma once

#include <cstdio>

namespace kiv {

class FileGuard {
 public:
  explicit FileGuard(FILE* f) : f_(f) {}
  ~FileGuard() {
    if (f_ != nullptr) std::fclose(f_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  FILE* Get() const { return f_; }
  // The caller owns the handle again; the guard closes nothing.
  FILE* Release() {
    FILE* f = f_;
    f_ = nullptr;
    return f;
  }

 private:
  FILE* f_;
};

}  // namespace kiv
