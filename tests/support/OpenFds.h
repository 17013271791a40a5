// The number of descriptors this process has open, to tell a file left open.
#pragma once

#include <filesystem>
#include <iterator>

namespace kiv::test {

inline int OpenFdCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

}  // namespace kiv::test
