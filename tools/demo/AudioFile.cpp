/*
 * Turns a recording into 16-bit samples in two stages: the whole file is read into a string, then
 * the bytes are taken as raw samples or walked chunk by chunk as WAV. The byte readers do no
 * bounds checks of their own, so the parsing code compares sizes before it calls them. Failures
 * return false with a reason in *error, and the sample vector is filled only once the input has
 * been accepted.
 */
#include "demo/AudioFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kive_demo {
namespace {

// Little-endian: the bytes 80 3E give 0x3E80, which is 16000. The cast to unsigned char matters
// where char is signed, since a byte such as 0xFF would otherwise spread ones over the upper bits.
// The caller guarantees that at + 1 is inside the string.
uint32_t U16(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

void Samples(const std::string& b, size_t at, size_t bytes, std::vector<int16_t>* pcm) {
  pcm->resize(bytes / 2);
  for (size_t i = 0; i < pcm->size(); ++i) {
    (*pcm)[i] = static_cast<int16_t>(static_cast<uint16_t>(U16(b, at + 2 * i)));
  }
}

// The format chunk: PCM (or the extensible form whose sub-format is PCM), one
// channel, 16 kHz, 16 bits.
bool CheckFormat(const std::string& b, size_t at, uint32_t size, std::string* error) {
  if (size < 16) {
    *error = "WAV format chunk shorter than 16 bytes";
    return false;
  }
  uint32_t tag = U16(b, at);
  // The extensible tag only says that the real format comes later, in the sub-format at offset 24,
  // so the chunk must be long enough to hold it.
  if (tag == 0xFFFE) {
    if (size < 40) {
      *error = "WAV extensible format chunk shorter than 40 bytes";
      return false;
    }
    tag = U16(b, at + 24);  // the first two bytes of the sub-format GUID
  }
  const uint32_t channels = U16(b, at + 2), rate = U32(b, at + 4), block = U16(b, at + 12),
                 bits = U16(b, at + 14);
  // A block is one sample for every channel, so 16-bit mono must give 2 bytes.
  if (tag != 1 || channels != 1 || rate != 16000 || bits != 16 || block != 2) {
    *error = "WAV must be 16 kHz mono 16-bit PCM; this one is format " + std::to_string(tag) +
             ", " + std::to_string(channels) + " channel(s), " + std::to_string(rate) + " Hz, " +
             std::to_string(bits) + " bits";
    return false;
  }
  return true;
}

bool ParseWav(const std::string& b, std::vector<int16_t>* pcm, std::string* error) {
  if (b.size() < 12 || b.compare(8, 4, "WAVE") != 0) {
    *error = "RIFF file that is not WAVE";
    return false;
  }
  bool have_format = false;
  size_t at = 12;
  // The subtraction is unsigned and would wrap if at passed the end; the break at the bottom of
  // the loop prevents that. Fewer than 8 bytes left cannot hold a chunk header and end the walk.
  while (b.size() - at >= 8) {
    const std::string id = b.substr(at, 4);
    const uint32_t size = U32(b, at + 4);
    at += 8;
    const size_t left = b.size() - at;
    if (id == "data") {
      if (!have_format) {
        *error = "WAV data chunk before its format chunk";
        return false;
      }
      // Streaming writers leave the size open: take what the file holds.
      const size_t bytes = size <= left ? size : left;
      // A trailing odd byte is dropped: 5 bytes give 2 samples.
      Samples(b, at, bytes - bytes % 2, pcm);
      return true;
    }
    // Data chunks have already returned, so only other chunks are refused for running past the
    // end. The check also keeps CheckFormat's reads inside the file.
    if (size > left) {
      *error = "WAV chunk \"" + id + "\" runs past the end of the file";
      return false;
    }
    if (id == "fmt ") {
      if (!CheckFormat(b, at, size, error)) return false;
      have_format = true;
    }
    // A chunk of 5 bytes takes up 6. If the last chunk is odd and its pad byte is absent, at lands
    // one past the end.
    at += size + (size % 2);  // chunks are padded to an even length
    if (at > b.size()) break;
  }
  *error = have_format ? "WAV file without a data chunk" : "WAV file without a format chunk";
  return false;
}

// What a file that is not a WAV holds, from its first bytes, for the refusal.
std::string Kind(const std::string& b) {
  if (b.empty()) return "an empty file";
  if (b.compare(0, 4, "FORM") == 0) return "AIFF (starts with \"FORM\")";
  if (b.compare(0, 4, "fLaC") == 0) return "FLAC (starts with \"fLaC\")";
  if (b.compare(0, 4, "OggS") == 0) return "Ogg (starts with \"OggS\")";
  if (b.compare(0, 3, "ID3") == 0) return "MP3 (starts with \"ID3\")";
  // An MPEG frame starts with 11 set bits: 0xFF, then a byte whose top three bits are set, such as
  // 0xFB.
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
      (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0) {
    return "MP3 (starts with a frame sync)";
  }
  return "an unknown format";
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    // Only the name is lowered, so tail must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
  }
  return true;
}

}  // namespace

bool IsRawName(const std::string& path) { return EndsWith(path, ".raw") || EndsWith(path, ".pcm"); }

bool ParseAudio(const std::string& bytes, bool raw, std::vector<int16_t>* pcm,
                std::string* error) {
  if (!raw) {
    if (bytes.compare(0, 4, "RIFF") == 0) return ParseWav(bytes, pcm, error);
    *error = "not a WAV file but " + Kind(bytes) +
             "; give 16 kHz mono 16-bit WAV, or raw samples with --raw or a .raw/.pcm name";
    return false;
  }
  // An empty raw recording passes this check and yields zero samples.
  if (bytes.size() % 2 != 0) {
    *error = "raw recording with an odd number of bytes (not 16-bit samples)";
    return false;
  }
  Samples(bytes, 0, bytes.size(), pcm);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  bytes->clear();
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes->append(buffer, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart. errno is
  // saved next because fclose may change it.
  const bool read = std::ferror(f) == 0;
  const int read_errno = errno;
  std::fclose(f);
  if (!read) {
    *error = std::string("cannot read: ") + std::strerror(read_errno);
    return false;
  }
  return true;
}

bool ReadAudioFile(const std::string& path, bool raw, std::vector<int16_t>* pcm,
                   std::string* error) {
  std::string bytes;
  return ReadWholeFile(path, &bytes, error) &&
         ParseAudio(bytes, raw || IsRawName(path), pcm, error);
}

}  // namespace kive_demo
