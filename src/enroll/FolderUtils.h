// Folder texts of the input and debug folders and the paths formed in them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "common/FileGuard.h"

// Path buffers of the configuration loaders and the training data hold this many
// characters, the terminator included.
inline constexpr size_t kPathCapacity = 1024;

// True for a null path or one whose last character is '/' or '\'; false otherwise,
// the empty text included.
bool CheckDirNotNullAndEndWithSeparator(const char* path);

// out = dir + name. A path that does not fit capacity (terminator included) fails
// the check "(path_len >= 0 && (size_t)path_len < capacity)" and leaves out empty.
void JoinFolderPath(char* out, size_t capacity, const char* dir, const char* name);

// Closes a file that a failed check left open (the common runtime's guard).
using kiv::FileGuard;

// A descriptor handed to the library to write to: closed when the guard goes,
// unless Release passed it on to the next owner (a stream, a lower layer).
class DescriptorGuard {
 public:
  explicit DescriptorGuard(int fd) : fd_(fd) {}
  ~DescriptorGuard() {
    if (fd_ >= 0) close(fd_);
  }
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};
