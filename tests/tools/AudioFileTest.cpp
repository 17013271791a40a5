// The demo's recording reader: WAV files of 16 kHz mono 16-bit PCM are read, raw
// samples only when asked for; every other format and every malformed header is
// refused, naming what the file is.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "demo/AudioFile.h"

namespace kiv::test {
namespace {

using kive_demo::ParseAudio;

// Builds a little-endian field, lowest byte first: Le(16000, 4) is 0x3E80 and gives 80 3E 00 00.
// bytes must not exceed 4, since a shift by 32 or more on a uint32_t is undefined.
std::string Le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The size field counts the body without its pad byte: "abc" gives 4 + 4 + 3 + 1 = 12 bytes with 3
// in the size field.
std::string Chunk(const std::string& id, const std::string& body) {
  std::string c = id + Le(static_cast<uint32_t>(body.size()), 4) + body;
  // RIFF chunks start at even offsets, so a reader that skips only the stated size would look for
  // the next id one byte too early.
  if (body.size() % 2 != 0) c += '\0';
  return c;
}

// The 16 bytes of a plain format chunk, with both derived fields kept consistent: 1 channel, 16
// bits and 16000 Hz give a block of 2 bytes and 32000 bytes per second.
std::string Fmt(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
  const uint32_t block = channels * bits / 8;
  return Le(tag, 2) + Le(channels, 2) + Le(rate, 4) + Le(rate * block, 4) + Le(block, 2) +
         Le(bits, 2);
}

const std::string kPcm16 = Fmt(1, 1, 16000, 16);
// Samples 1, -1, 32767, -32768.
const std::string kData = std::string("\x01\x00\xff\xff\xff\x7f\x00\x80", 8);
// kData read as little-endian pairs: 01 00 is 1, FF FF is -1, FF 7F is 32767 and 00 80 is -32768,
// so both sign and byte order are tested at the limits of the range.
const std::vector<int16_t> kSamples = {1, -1, 32767, -32768};

// The RIFF size covers "WAVE" and the chunks but not its own 8 bytes. Text appended to the result,
// as WavOpenDataSize does, lies outside that size.
std::string Wav(const std::string& chunks) {
  return "RIFF" + Le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

struct Case {
  const char* name;
  std::string bytes;
  const char* error;  // nullptr: read as kSamples
  bool raw = false;
};

class AudioFileTest : public ::testing::TestWithParam<Case> {};

TEST_P(AudioFileTest, ReadsOrRefuses) {
  const Case& c = GetParam();
  std::vector<int16_t> pcm;
  std::string error;
  const bool ok = ParseAudio(c.bytes, c.raw, &pcm, &error);
  // An accepted file must give exactly kSamples, so padding or a neighbouring chunk read as audio
  // fails here. For a refusal a part of the message is enough, and pcm is not looked at.
  if (c.error == nullptr) {
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(pcm, kSamples);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The extensible form: 22 more bytes, the sub-format GUID's first two bytes the tag.
std::string Extensible(uint32_t sub) {
  // The 22 counts what follows it: 2 for the valid bits, 4 for the channel mask, 2 for the tag and
  // 14 for the rest of the GUID. Those 14 are filler, so the reader has to decide by the tag
  // alone.
  return Fmt(0xFFFE, 1, 16000, 16) + Le(22, 2) + Le(16, 2) + Le(0, 4) + Le(sub, 2) +
         std::string(14, '\x11');
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioFileTest,
    ::testing::Values(
        Case{"Raw", kData, nullptr, true},
        Case{"RawOddLength", kData + "x", "odd number of bytes", true},
        Case{"RawNotAsked", kData, "unknown format"},
        Case{"Empty", "", "empty file"},
        Case{"Aiff", "FORM" + Le(4, 4) + "AIFF", "AIFF"},
        Case{"Flac", "fLaC" + kData, "FLAC"},
        Case{"Ogg", "OggS" + kData, "Ogg"},
        Case{"Mp3Tagged", "ID3" + kData, "MP3"},
        Case{"Mp3Frame", std::string("\xff\xfb\x90\x00", 4), "MP3"},
        Case{"RefusalSaysHowToAskForRaw", kData, "--raw"},
        Case{"Wav", Wav(Chunk("fmt ", kPcm16) + Chunk("data", kData)), nullptr},
        Case{"WavWithOddChunkBefore",
             Wav(Chunk("LIST", "abc") + Chunk("fmt ", kPcm16) + Chunk("data", kData)), nullptr},
        Case{"WavFormatChunkLongerThan16",
             Wav(Chunk("fmt ", kPcm16 + Le(0, 2)) + Chunk("data", kData)), nullptr},
        Case{"WavExtensiblePcm", Wav(Chunk("fmt ", Extensible(1)) + Chunk("data", kData)), nullptr},
        Case{"WavExtensibleFloat", Wav(Chunk("fmt ", Extensible(3)) + Chunk("data", kData)),
             "format 3"},
        Case{"WavOpenDataSize", Wav(Chunk("fmt ", kPcm16)) + "data" + Le(0xFFFFFFFF, 4) + kData,
             nullptr},
        Case{"WavStereo", Wav(Chunk("fmt ", Fmt(1, 2, 16000, 16)) + Chunk("data", kData)),
             "2 channel"},
        Case{"Wav44k", Wav(Chunk("fmt ", Fmt(1, 1, 44100, 16)) + Chunk("data", kData)), "44100 Hz"},
        Case{"Wav8Bit", Wav(Chunk("fmt ", Fmt(1, 1, 16000, 8)) + Chunk("data", kData)), "8 bits"},
        Case{"WavFloat", Wav(Chunk("fmt ", Fmt(3, 1, 16000, 32)) + Chunk("data", kData)),
             "format 3"},
        Case{"WavDataFirst", Wav(Chunk("data", kData) + Chunk("fmt ", kPcm16)),
             "before its format"},
        Case{"WavNoData", Wav(Chunk("fmt ", kPcm16)), "without a data chunk"},
        Case{"WavNoFormat", Wav(Chunk("LIST", "abcd")), "without a format chunk"},
        Case{"WavShortFormat", Wav(Chunk("fmt ", kPcm16.substr(0, 14)) + Chunk("data", kData)),
             "shorter than 16"},
        Case{"WavChunkPastEnd", Wav("LIST" + Le(1000, 4) + "ab"), "past the end"},
        Case{"WavFormatPastEnd", Wav("fmt " + Le(16, 4) + kPcm16.substr(0, 8)), "past the end"},
        Case{"RiffNotWave", "RIFF" + Le(4, 4) + "AVI ", "not WAVE"},
        Case{"RiffCutShort", std::string("RIFF\x04\x00", 6), "not WAVE"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The last extension decides, whatever its case: a dot in a folder name does not count, nor does
// "raw" without a dot, nor an earlier ".raw" before ".flac".
TEST(AudioFileNameTest, RawOnlyForRawOrPcmNames) {
  EXPECT_TRUE(kive_demo::IsRawName("rec.raw"));
  EXPECT_TRUE(kive_demo::IsRawName("/tmp/a.b/REC.PCM"));
  EXPECT_FALSE(kive_demo::IsRawName("rec.wav"));
  EXPECT_FALSE(kive_demo::IsRawName("raw"));
  EXPECT_FALSE(kive_demo::IsRawName("rec.raw.flac"));
}

}  // namespace
}  // namespace kiv::test
