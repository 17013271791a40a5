// The demo's recordings: raw 16-bit little-endian samples at 16 kHz, mono, or a
// WAV file of exactly that format. Anything else is refused with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kive_demo {

// Parses a whole file's bytes. A file that starts with "RIFF" is read as WAV;
// every other file as raw samples (an odd last byte is refused).
bool ParseAudio(const std::string& bytes, std::vector<int16_t>* pcm, std::string* error);

bool ReadAudioFile(const std::string& path, std::vector<int16_t>* pcm, std::string* error);

}  // namespace kive_demo
