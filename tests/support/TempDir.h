// A scratch folder removed with everything in it when the object goes.
#pragma once

#include <string>
#include <vector>

namespace kiv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's path, ending with '/'.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

void WriteBytes(const std::string& path, const std::string& bytes);
void WriteSamples(const std::string& path, const std::vector<short>& samples);
std::string ReadBytes(const std::string& path);
// The 16-bit samples of a raw recording.
std::vector<short> ReadSamples(const std::string& path);
// Samples 0, 1, ..., n-1.
std::vector<short> Ramp(int n);

}  // namespace kiv::test
