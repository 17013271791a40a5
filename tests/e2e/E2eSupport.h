// What the end-to-end suites share. They link only the shared library, so
// everything here is written against the exported C interface and the files it
// writes: input folders and recordings made by the generator program, a host
// loop over the interface, and a reader of the speaker-model container of our
// own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kive_trainer.h"
#include "gen/ScratchDir.h"

namespace kive_e2e {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<short> ReadSamples(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<short> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), 2 * pcm.size());
  return pcm;
}

inline void WriteSamples(const std::string& path, const std::vector<short>& pcm) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(pcm.data()),
            static_cast<std::streamsize>(2 * pcm.size()));
}

inline std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using kive_gen::ScratchDir;

inline bool HaveSpeechTools() {
  return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0;
}

// What a suite program makes once and its tests share: a scratch folder, and a
// fresh debug folder in it for every enrollment.
struct SuiteInputs {
  ScratchDir dir{"kive_e2e"};
  bool have_speech = HaveSpeechTools();
  int debug_folders = 0;

  std::string NewDebugFolder() {
    const std::string debug = dir.path() + "debug_" + std::to_string(debug_folders++) + "/";
    fs::create_directories(debug);
    return debug;
  }
};

// Makes T (a SuiteInputs with a Make()) before the program's first test and
// removes it after the last, so the generator runs once per suite.
template <class T>
class InputsEnvironment : public ::testing::Environment {
 public:
  explicit InputsEnvironment(T** inputs) : inputs_(inputs) {}
  void SetUp() override {
    *inputs_ = new T;
    (*inputs_)->Make();
  }
  void TearDown() override {
    delete *inputs_;
    *inputs_ = nullptr;
  }

 private:
  T** inputs_;
};

// Runs the generator with the given arguments; its standard output, or
// nothing with *ok false when it failed.
inline std::string RunGen(const std::string& args, bool* ok) {
  const std::string command = std::string(KIVE_GEN_PATH) + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *ok = false;
    return out;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *ok = pclose(p) == 0;
  if (!*ok) ADD_FAILURE() << command << ":\n" << out;
  return out;
}

// A generated user recording and the samples [first, end) of each utterance.
struct Recording {
  std::string path;
  std::vector<short> pcm;
  std::vector<std::pair<long, long>> utterances;
};

inline Recording MakeRecording(const std::string& path, const std::string& args) {
  Recording r;
  r.path = path;
  bool ok = false;
  std::istringstream out(RunGen("recordings --out " + path + " " + args, &ok));
  for (long first = 0, end = 0; out >> first >> end;) r.utterances.emplace_back(first, end);
  r.pcm = ReadSamples(path);
  return r;
}

// The suites' input folder: two sub-models of the small network, three noises,
// 20 background recordings, the energy-gate verifier unless extra says otherwise.
inline void MakeInputFolder(const std::string& dir, const std::string& extra = "") {
  bool ok = false;
  RunGen("folder --out " + dir + " --sub-models 2 --noises 3 --bkd 20" + extra, &ok);
  ASSERT_TRUE(ok);
}

// Five utterances spoken (when the speech tools are there) and five bursts.
inline void MakeUserRecordings(const SuiteInputs& in, int seed, Recording* spoken,
                               Recording* bursts, const std::string& burst_extra = "") {
  if (in.have_speech) {
    *spoken = MakeRecording(in.dir.path() + "spoken.raw",
                            "--spoken --utterances 5 --seed " + std::to_string(seed));
  }
  *bursts = MakeRecording(in.dir.path() + "bursts.raw",
                          "--bursts 5 --seed " + std::to_string(seed + 1) + burst_extra);
}

// An input folder and five-utterance recordings, spoken (when the tools are
// there) and synthetic.
struct UserInputs : SuiteInputs {
  std::string input = dir.path() + "in/";
  Recording spoken;
  Recording bursts;

  void MakeFolderAndRecordings(int seed) {
    ASSERT_NO_FATAL_FAILURE(MakeInputFolder(input));
    MakeUserRecordings(*this, seed, &spoken, &bursts);
  }
};

inline KIVE_Trainer_init_parameters Params(const std::string& input, const std::string& debug) {
  KIVE_Trainer_init_parameters p{};
  p.mode = kive_mode_pdk_fullRecognizer;
  p.micNumber = 1;
  p.inputFolder = input.c_str();
  p.debugFolder = debug.c_str();
  return p;
}

// The answer of the attempt that a host loop ended on.
struct Attempt {
  int status = 0;
  int confidence = -1;
  long first_block = 0;  // of the recording
  long end_block = 0;    // the block whose diagnosis ended the attempt, plus one
};

// The host's loop: one block and its diagnosis until the attempt ends or the
// recording does (status 10002 then).
inline Attempt Feed(const std::vector<short>& pcm, long* block) {
  Attempt a;
  a.first_block = *block;
  a.status = kive_continue;
  while (160 * (*block + 1) <= static_cast<long>(pcm.size())) {
    if (KIVE_Trainer_inputSignal(0, &pcm[160 * static_cast<size_t>(*block)], 160) != 1) {
      ADD_FAILURE() << "inputSignal refused block " << *block;
      a.status = 0;
      return a;
    }
    ++*block;
    a.status = KIVE_Trainer_diagnose(&a.confidence);
    if (a.status != kive_continue) break;
  }
  a.end_block = *block;
  return a;
}

// The fingerprint of a model file: the sums mod 2^31 of its little-endian
// words and of their running sums.
inline uint64_t Fingerprint(const std::string& bytes) {
  uint64_t sum1 = 0;
  uint64_t sum2 = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const uint64_t w = static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) |
                       static_cast<uint64_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint64_t>(static_cast<uint8_t>(bytes[i + 2])) << 16 |
                       static_cast<uint64_t>(static_cast<uint8_t>(bytes[i + 3])) << 24;
    sum1 = (sum1 + w) % 0x80000000ull;
    sum2 = (sum2 + sum1) % 0x80000000ull;
  }
  return sum1 | sum2 << 32;
}

template <class T>
T At(const std::string& bytes, size_t offset) {
  T v{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// The final layers of a patch file: per patch, its rows.
struct Patch {
  int layer_index = -1;
  std::vector<std::vector<float>> rows;
};

// Reads "<NnetPatch>" blocks standing back to back, each with one deployed
// final layer in raw arrays; fails the test on anything else.
class PatchReader {
 public:
  explicit PatchReader(const std::string& text) : s_(text) {}

  std::vector<Patch> ReadAll() {
    std::vector<Patch> patches;
    SkipSpace();
    while (pos_ < s_.size() && s_[pos_] != '\0' && ok_) {
      patches.push_back(ReadPatch());
      SkipSpace();
    }
    return ok_ ? patches : std::vector<Patch>{};
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  std::string Token() {
    SkipSpace();
    const size_t start = pos_;
    while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  void Expect(const std::string& token) {
    const std::string t = Token();
    if (t != token) Fail("expected " + token + ", got " + t);
  }
  int Int(const std::string& field) {
    Expect(field);
    return std::atoi(Token().c_str());
  }
  void Bracket(char c) {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != c) return Fail(std::string("expected ") + c);
    ++pos_;
  }
  void Fail(const std::string& what) {
    if (ok_) ADD_FAILURE() << "patch at byte " << pos_ << ": " << what;
    ok_ = false;
    pos_ = s_.size();
  }

  Patch ReadPatch() {
    Patch p;
    Expect("<NnetPatch>");
    p.layer_index = Int("<LayerIndex>");
    Expect("<AffineTransform>");
    const int rows = Int("<OutputDim>");
    const int cols = Int("<InputDim>");
    Expect("<UseBias>");
    const bool bias = Token() == "True";
    Expect("<NormalizeWeight>");
    Token();
    Expect("<Weight>");
    Bracket('[');
    for (int r = 0; r < rows && ok_; ++r) {
      Bracket('[');
      std::vector<float> row(static_cast<size_t>(cols));
      if (pos_ + 4 * row.size() > s_.size()) return Fail("short row"), p;
      std::memcpy(row.data(), s_.data() + pos_, 4 * row.size());
      pos_ += 4 * row.size();
      Bracket(']');
      p.rows.push_back(row);
    }
    Bracket(']');
    if (bias) {
      Expect("<Bias>");
      Bracket('[');
      pos_ += 4 * static_cast<size_t>(rows);
      Bracket(']');
    }
    Expect("</AffineTransform>");
    Expect("</NnetPatch>");
    return p;
  }

  const std::string& s_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Checks a speaker-model container as the enrollment writes it: the header, the
// input folder's text, and the patches of every sub-model, versioned with the
// fingerprint of the first network, every row of unit length.
inline void ExpectSpeakerModel(const std::string& bytes, const std::string& input_folder,
                               int sub_models, const std::string& patch_file) {
  ASSERT_GE(bytes.size(), 3u * 128u);
  EXPECT_EQ(At<uint32_t>(bytes, 0), 0xAD00u);
  EXPECT_EQ(At<uint32_t>(bytes, 8), 10001u);
  EXPECT_EQ(At<uint32_t>(bytes, 24), 128u);
  EXPECT_EQ(At<uint32_t>(bytes, 28), 2u) << "segments";
  EXPECT_EQ(At<uint64_t>(bytes, 120), 0xFFFFFFFFFFFFFFFFull);

  const size_t folder_size = (input_folder.size() + 127) / 128 * 128;
  EXPECT_EQ(At<uint32_t>(bytes, 128), 0xAD01u);
  ASSERT_EQ(At<uint32_t>(bytes, 132), folder_size);
  EXPECT_EQ(At<uint64_t>(bytes, 136), 0u);
  EXPECT_EQ(At<uint64_t>(bytes, 248), 0x0F0F0F0F0F0F0F0Full);
  EXPECT_EQ(bytes.substr(256, folder_size),
            input_folder + std::string(folder_size - input_folder.size(), '\0'));

  const size_t seg = 256 + folder_size;
  EXPECT_EQ(At<uint32_t>(bytes, seg), 0xAD20u);
  const uint32_t patch_size = At<uint32_t>(bytes, seg + 4);
  EXPECT_EQ(patch_size % 128, 0u);
  EXPECT_EQ(At<uint64_t>(bytes, seg + 8), Fingerprint(ReadFile(input_folder + "p2.3/model_0.bin")));
  EXPECT_EQ(At<uint64_t>(bytes, seg + 120), 0x0F0F0F0F0F0F0F0Full);
  ASSERT_EQ(bytes.size(), seg + 128 + patch_size) << "nothing follows the two segments";

  const std::string patch = bytes.substr(seg + 128);
  EXPECT_EQ(patch.substr(0, patch_file.size()), patch_file) << "the segment holds the patch file";
  const std::vector<Patch> patches = PatchReader(patch).ReadAll();
  ASSERT_EQ(patches.size(), static_cast<size_t>(sub_models));
  for (const Patch& p : patches) {
    EXPECT_GE(p.rows.size(), 2u);
    for (const std::vector<float>& row : p.rows) {
      double norm = 0.0;
      for (float v : row) norm += static_cast<double>(v) * v;
      EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
    }
  }
}

inline bool DescriptorClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

inline int OpenOutput(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

}  // namespace kive_e2e
