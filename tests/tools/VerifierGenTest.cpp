// The generator's verifier presets as the enrollment loads and primes them: the
// decision each one is meant to make, and a pn1 that reads the same plain or
// scrambled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ParamDict.h"
#include "gen/Synth.h"
#include "gen/VerifierGen.h"
#include "support/TempDir.h"
#include "support/VerifierFixtures.h"

namespace kiv::test {
namespace {

using kive_gen::VerifierOptions;

// Quiet room: gaussian samples of the given sigma.
std::vector<std::vector<short>> Floor(int hops, double sigma, uint64_t seed) {
  kive_gen::Rng rng(seed);
  std::vector<std::vector<short>> blocks(static_cast<size_t>(hops), std::vector<short>(160));
  for (auto& b : blocks)
    for (short& s : b) s = static_cast<short>(std::lround(sigma * rng.Gauss()));
  return blocks;
}

// Voiced harmonic sound of one talker at a speaking level.
std::vector<std::vector<short>> Burst(int hops, uint64_t seed) {
  kive_gen::Rng rng(seed);
  const std::vector<int16_t> pcm =
      kive_gen::ToPcm(kive_gen::SpeechLike(static_cast<size_t>(160 * hops), 140.0, rng), 3000.0);
  std::vector<std::vector<short>> blocks;
  for (int h = 0; h < hops; ++h)
    blocks.emplace_back(pcm.begin() + 160 * h, pcm.begin() + 160 * (h + 1));
  return blocks;
}

// The first hop of 20002, 0 when none: every hop before it must give 20001 and
// every later one 20002 (inside the window a detection stands).
int FirstDetection(const std::vector<int>& statuses) {
  size_t first = 0;
  while (first < statuses.size() && statuses[first] == 20001) ++first;
  for (size_t h = first; h < statuses.size(); ++h) EXPECT_EQ(statuses[h], 20002) << "hop " << h + 1;
  return first < statuses.size() ? static_cast<int>(first + 1) : 0;
}

class VerifierPresetTest : public P25TestInterface {
 protected:
  void LoadPreset(const VerifierOptions& o) {
    ASSERT_TRUE(kive_gen::WriteVerifierFolder(dir_.path(), o));
    Load(dir_.path());
  }
  TempDir dir_;
};

TEST_F(VerifierPresetTest, ConstantPresetsFollowTheEnrollmentTimeline) {
  struct Case {
    const char* preset;
    bool scrambled;
    int firstAccept;  // 0: never
  };
  const Case cases[] = {{"accept-all-default", false, 205},
                        {"accept-all", false, 205},
                        {"accept-all", true, 205},
                        {"reject-all", false, 0},
                        {"reject-all", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + (c.scrambled ? " scrambled" : " plain"));
    VerifierOptions o;
    o.preset = c.preset;
    o.pn1_scrambled = c.scrambled;
    LoadPreset(o);
    // The first segment's and a later one's: the latches start afresh.
    for (int segment = 0; segment < 2; ++segment) {
      const std::vector<int> statuses = Segment(Floor(40, 3000.0, 5u + segment), 20002);
      EXPECT_EQ(FirstDetection(statuses), c.firstAccept) << "segment " << segment;
    }
    Unload();
  }
}

TEST_F(VerifierPresetTest, EnergyGateTellsSpeechFromTheFloor) {
  struct Case {
    const char* name;
    std::vector<std::vector<short>> blocks;
    double level;
    bool detects;
  };
  const Case cases[] = {
      {"floor noise of sigma 30", Floor(300, 30.0, 11), 8.0, false},
      {"a harmonic burst", Burst(60, 12), 8.0, true},
      {"the same burst below a raised level", Burst(60, 12), 20.0, false},
      {"priming only", {}, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifierOptions o;
    o.preset = "energy-gate";
    o.energy_level = c.level;
    LoadPreset(o);
    std::vector<std::vector<short>> blocks = c.blocks;
    // Without audio the dither itself is the newest frame.
    if (blocks.empty()) blocks.assign(10, Dither());
    const int first = FirstDetection(Segment(blocks, 20002));
    if (c.detects) {
      EXPECT_GE(first, 205);
      EXPECT_EQ((first - 200) % 5, 0) << "only decoded hops decide";
    } else {
      EXPECT_EQ(first, 0);
    }
    Unload();
  }
}

TEST_F(VerifierPresetTest, ConvPresetGatesItsWindow) {
  VerifierOptions o;
  o.preset = "conv";
  LoadPreset(o);
  // Floor noise keeps the window below the level; loud sound detects once it fills
  // enough of the 20-frame window to outweigh the primer's frames.
  EXPECT_EQ(FirstDetection(Segment(Floor(100, 30.0, 21), 20002)), 0);
  const int first = FirstDetection(Segment(Speech(60, 12000), 20002));
  EXPECT_GT(first, 205);
  EXPECT_LE(first, 220);
}

// The records of the dictionary as a pn1 loaded them.
std::vector<std::string> LoadedRecords(const std::string& path) {
  PD_realize();
  PD_open(path.c_str());
  const ParameterDictionary* d = PD_dictionary();
  std::vector<std::string> records;
  for (int i = 0; i < d->packet_count; ++i)
    records.emplace_back(reinterpret_cast<const char*>(&d->packets[i]), kPacketSize);
  return records;
}

TEST(VerifierPresetPn1, PlainAndScrambledReadTheSame) {
  for (const char* preset : {"accept-all", "reject-all", "energy-gate", "conv"}) {
    SCOPED_TRACE(preset);
    TempDir plain, scrambled;
    VerifierOptions o;
    o.preset = preset;
    ASSERT_TRUE(kive_gen::WriteVerifierFolder(plain.path(), o));
    o.pn1_scrambled = true;
    ASSERT_TRUE(kive_gen::WriteVerifierFolder(scrambled.path(), o));

    const std::string a = ReadBytes(plain.file("pn1"));
    const std::string b = ReadBytes(scrambled.file("pn1"));
    ASSERT_EQ(a.size(), b.size());
    constexpr size_t kHeader = sizeof(CodingHeader);
    EXPECT_NE(a.substr(kHeader), b.substr(kHeader)) << "the records were not scrambled";

    const std::vector<std::string> records = LoadedRecords(plain.file("pn1"));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(LoadedRecords(scrambled.file("pn1")), records);
    // Both thresholds at 0 and one required pass, as the lookups read them.
    EXPECT_EQ(PD_find_sk_default_float("P25", "Th_Main_Arr_0", -100.0f), 0.0f);
    EXPECT_EQ(PD_find_sk_default_float("P25", "Th_Main_Arr_1", -100.0f), 0.0f);
    EXPECT_EQ(PD_find_sk_default_float("P25", "Th_Main_Arr_4", -100.0f), 1.0f);
    PD_realize();
  }
}

TEST(VerifierPresetPn1, DefaultPresetHasNoPn1AndUnknownNamesAreRefused) {
  TempDir dir;
  VerifierOptions o;
  o.preset = "accept-all-default";
  ASSERT_TRUE(kive_gen::WriteVerifierFolder(dir.path(), o));
  EXPECT_TRUE(ReadBytes(dir.file("pn1")).empty());
  EXPECT_FALSE(ReadBytes(dir.file("format.txt")).empty());
  o.preset = "accept-some";
  EXPECT_FALSE(kive_gen::WriteVerifierFolder(dir.path(), o));
}

}  // namespace
}  // namespace kiv::test
