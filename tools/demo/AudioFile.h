// The demo's recordings: a WAV file of 16 kHz mono 16-bit PCM, or, when asked
// for, raw 16-bit little-endian samples at 16 kHz. Anything else is refused with
// a reason (what the file looks like).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kive_demo {

// Parses a whole file's bytes: as raw samples when raw (an odd last byte is
// refused), else as WAV; a file that is not RIFF is refused, naming what it is.
bool ParseAudio(const std::string& bytes, bool raw, std::vector<int16_t>* pcm,
                std::string* error);

// A name ending in .raw or .pcm (any case) asks for raw samples.
bool IsRawName(const std::string& path);

// Every byte of a file; false, with the system's reason (not the path) in *error,
// when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error);

// Reads raw samples when raw or IsRawName(path), else a WAV file. The reasons
// in *error do not name the path.
bool ReadAudioFile(const std::string& path, bool raw, std::vector<int16_t>* pcm,
                   std::string* error);

}  // namespace kive_demo
