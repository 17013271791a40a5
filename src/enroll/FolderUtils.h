// Folder texts of the input and debug folders and the paths formed in them.
#pragma once

#include <cstddef>
#include <cstdio>

// Path buffers of the configuration loaders and the training data hold this many
// characters, the terminator included.
inline constexpr size_t kPathCapacity = 1024;

// True for a null path or one whose last character is '/' or '\'; false otherwise,
// the empty text included.
bool CheckDirNotNullAndEndWithSeparator(const char* path);

// out = dir + name. A path that does not fit capacity (terminator included) fails
// the check "(path_len >= 0 && (size_t)path_len < capacity)" and leaves out empty.
void JoinFolderPath(char* out, size_t capacity, const char* dir, const char* name);

// Closes a file that a failed check left open; the regular close, with its own
// check, takes the handle back with Release first.
class FileGuard {
 public:
  explicit FileGuard(FILE* f) : f_(f) {}
  ~FileGuard() {
    if (f_ != nullptr) std::fclose(f_);
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  FILE* Get() const { return f_; }
  FILE* Release() {
    FILE* f = f_;
    f_ = nullptr;
    return f;
  }

 private:
  FILE* f_;
};
