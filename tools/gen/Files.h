// Writing the generators' files, with the reason when it fails, and the sample
// forms of a recording: headerless 16-bit little-endian samples, or the same
// samples in a WAV file of 16 kHz mono 16-bit PCM.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kive_gen {

// Replaces path with bytes; false, with the path and the system's reason in
// *error when given, when it could not.
inline bool WriteBytes(const std::string& path, std::string_view bytes,
                       std::string* error = nullptr) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    if (error != nullptr) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    if (error != nullptr) {
      *error = "cannot write " + path + ": " + std::strerror(written ? errno : write_errno);
    }
    return false;
  }
  return true;
}

// 16-bit little-endian samples, whatever the host's byte order.
inline std::string PcmBytes(const std::vector<int16_t>& pcm) {
  std::string bytes(2 * pcm.size(), '\0');
  for (size_t i = 0; i < pcm.size(); ++i) {
    const uint16_t u = static_cast<uint16_t>(pcm[i]);
    bytes[2 * i] = static_cast<char>(u & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return bytes;
}

// RIFF, a 16-byte PCM format chunk (mono, 16 kHz, 16 bits) and the data chunk.
inline std::string WavBytes(const std::vector<int16_t>& pcm) {
  const auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  constexpr uint32_t kWavRate = 16000;
  const std::string data = PcmBytes(pcm);
  const uint32_t size = static_cast<uint32_t>(data.size());
  return "RIFF" + le(36 + size, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(kWavRate, 4) + le(2 * kWavRate, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4) +
         data;
}

// A name ending in .wav (any case) asks for a WAV file.
inline bool IsWavName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".wav";
}

}  // namespace kive_gen
