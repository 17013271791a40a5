/*
 * Reads a file under the test data directory as raw bytes and copies them into a vector of the
 * element type, so length comes from file size alone.
 */
#include "support/Golden.h"

#include <cstring>
#include <stdexcept>

#include "support/TempDir.h"

namespace kiv::test {
namespace {

template <class T>
std::vector<T> ReadArray(const std::string& relative) {
  const std::string bytes = ReadBytes(DataPath(relative));
  // Empty files and partial elements both throw: 10 bytes read as float would leave 2 over.
  if (bytes.empty() || bytes.size() % sizeof(T) != 0) {
    throw std::runtime_error("bad fixture " + relative);
  }
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), bytes.size());  // the fixtures are little-endian
  return values;
}

}  // namespace

std::string DataPath(const std::string& relative) {
  return std::string(KIVE_TEST_DATA_DIR) + "/" + relative;
}

std::vector<float> ReadFloats(const std::string& relative) { return ReadArray<float>(relative); }
std::vector<short> ReadShorts(const std::string& relative) { return ReadArray<short>(relative); }

}  // namespace kiv::test
