// Reads the committed little-endian fixtures and goldens of tests/data.
#pragma once

#include <string>
#include <vector>

namespace kiv::test {

std::string DataPath(const std::string& relative);
std::vector<float> ReadFloats(const std::string& relative);
std::vector<short> ReadShorts(const std::string& relative);

}  // namespace kiv::test
