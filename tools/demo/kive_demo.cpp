// kive_demo: a host program. It loads the shared library and runs one enrollment
// through its exported C interface over a recording, block by block as a phone
// would deliver them, then summarises the speaker model it wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "demo/AudioFile.h"
#include "demo/ContainerFile.h"
#include "gen/Args.h"
#include "kive_trainer.h"

namespace {

// Samples per call of the library: 160 at 16 kHz are 10 ms.
constexpr int kBlock = 160;
constexpr double kRate = 16000.0;

struct Options {
  std::string input;      // the input folder
  std::string debug;      // the debug folder
  std::string out;        // the speaker model
  std::string recording;  // WAV, or raw samples
  bool raw = false;       // read the recording as raw samples whatever its name
  long utterances = 0;    // 0: what the input folder asks for
};

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: kive_demo --input DIR --debug DIR --out FILE --recording FILE [--raw] "
               "[--utterances N]\n"
               "  --input DIR       input folder (p2.3/, p2.5/, supplement/)\n"
               "  --debug DIR       folder for diagnosis.txt, the dumps and the patch file;\n"
               "                    created when missing\n"
               "  --out FILE        the speaker model to write; replaced only on success\n"
               "  --recording FILE  16 kHz mono 16-bit WAV, or raw little-endian samples when\n"
               "                    named .raw or .pcm\n"
               "  --raw             read the recording as raw samples whatever its name\n"
               "  --utterances N    utterances required, 1..10 (default: the input folder's)\n"
               "The recording needs about a second of silence after its last utterance.\n");
}

void Parse(kive_gen::ArgWalker& a, Options* o) {
  while (a.Next()) {
    if (!(a.Text("--input", &o->input) || a.Text("--debug", &o->debug) ||
          a.Text("--out", &o->out) || a.Text("--recording", &o->recording) ||
          a.Flag("--raw", true, &o->raw) || a.Int("--utterances", 1, 10, &o->utterances))) {
      a.Unknown();
    }
  }
  a.Require("--input", !o->input.empty());
  a.Require("--debug", !o->debug.empty());
  a.Require("--out", !o->out.empty());
  a.Require("--recording", !o->recording.empty());
}

// The library takes folder texts that end with a separator. The input folder is
// made absolute: the model keeps its path for the recognizer that loads it later.
std::string AsFolder(const std::string& dir) {
  std::error_code ec;
  std::string out = std::filesystem::absolute(dir, ec).string();
  if (ec) out = dir;
  // Reading the last character needs a text that is not empty, which Parse has ensured for both
  // folders.
  if (out.back() != '/' && out.back() != '\\') out += '/';
  return out;
}

// A refusal sets the error latch; a failure inside the library does not, and its
// check line on standard error is the only account of it.
int Fail(const char* what) {
  const int latch = TRB_error_singleton_get();
  if (latch != 0) {
    std::fprintf(stderr, "\nkive_demo: %s was refused (out of order: the error latch is %d)\n",
                 what, latch);
  } else {
    std::fprintf(stderr,
                 "\nkive_demo: %s failed inside the library (its own check line, printed above "
                 "on standard error, says where)\n",
                 what);
  }
  KIVE_Trainer_release();
  return 1;
}

// The model is written to a new file beside --out and renamed over it only once
// the enrollment has succeeded, so a failure never touches what --out names.
class PendingOutput {
 public:
  ~PendingOutput() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty() && !committed_) unlink(temp_.c_str());
  }

  bool Create(const std::string& out, std::string* error) {
    out_ = out;
    struct stat st {};
    if (stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      *error = out + " exists and is not a regular file";
      return false;
    }
    const std::filesystem::path path(out);
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
      *error = out + " names a folder, not a file";
      return false;
    }
    const std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
    std::string pattern = dir + "/." + name + ".XXXXXX";
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) {
      *error = "cannot create a temporary file in " + dir + "/ for " + out + ": " +
               std::strerror(errno);
      return false;
    }
    temp_ = pattern;
    // mkstemp makes it private; give the model the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0644 & ~mask);
    return true;
  }

  // The library owns the descriptor from here on and closes it on every return.
  int HandOver() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  bool Commit(std::string* error) {
    if (rename(temp_.c_str(), out_.c_str()) != 0) {
      *error = "cannot rename " + temp_ + " to " + out_ + ": " + std::strerror(errno);
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  std::string out_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// The library reports a bad debug folder the same way as a bad input folder, so
// the demo checks that it can create a file there first.
bool DebugFolderWritable(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create the debug folder " + dir + ": " + ec.message();
    return false;
  }
  std::string probe = dir + "/.kive_demo_probe.XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    *error = "the debug folder " + dir + " is not a writable folder: " + std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

int Collected() {
  KIVE_Trainer_ArgValue v{};
  int size = 0;
  if (!KIVE_Trainer_getArg(KIVE_ARG_COLLECTED_UTTERANCES, &v, &size)) return -1;
  return v.intValue;
}

int Summarise(const std::string& path) {
  std::string bytes;
  std::string error;
  if (!kive_demo::ReadWholeFile(path, &bytes, &error)) {
    std::fprintf(stderr, "kive_demo: the written model %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  kive_demo::Container c;
  if (!kive_demo::ParseContainer(bytes, &c, &error)) {
    std::fprintf(stderr, "kive_demo: the written model %s is not a valid container: %s\n",
                 path.c_str(), error.c_str());
    return 1;
  }
  std::printf("speaker model: %s, %zu bytes\n", path.c_str(), bytes.size());
  if (c.has_header) {
    std::printf("  header: format version %" PRIu32 ", %" PRIu32 " segments\n", c.format_version,
                c.num_segment);
  }
  for (const kive_demo::ContainerSegment& s : c.segments) {
    std::printf("  segment 0x%04" PRIX32 " %s: %" PRIu32 " bytes, version 0x%016" PRIX64 "\n", s.id,
                kive_demo::SegmentName(s.id), s.content_size, s.version);
    if (s.id == 0xAD01) {
      std::printf("    folder: %s\n", kive_demo::SegmentText(bytes, s).c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Progress lines must reach a pipe as they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  kive_gen::ArgWalker args("kive_demo", argc, argv);
  Parse(args, &o);
  if (!args.Proceed()) return args.Stop(PrintUsage);
  std::vector<int16_t> pcm;
  std::string error;
  if (!kive_demo::ReadAudioFile(o.recording, o.raw, &pcm, &error)) {
    std::fprintf(stderr, "kive_demo: %s: %s\n", o.recording.c_str(), error.c_str());
    return 1;
  }
  if (!DebugFolderWritable(o.debug, &error)) {
    std::fprintf(stderr, "kive_demo: %s\n", error.c_str());
    return 1;
  }
  // Before any audio is fed: an unwritable --out should cost nothing.
  PendingOutput output;
  if (!output.Create(o.out, &error)) {
    std::fprintf(stderr, "kive_demo: %s; nothing fed\n", error.c_str());
    return 1;
  }
  const std::string input = AsFolder(o.input);
  const std::string debug = AsFolder(o.debug);
  std::printf("library %s; recording %s: %.1f s\n", KIVE_Trainer_version(), o.recording.c_str(),
              static_cast<double>(pcm.size()) / kRate);
  std::printf(
      "keyword check: the input folder's verifier (the generated demo folder's is an energy "
      "gate: any loud sound passes)\n");

  KIVE_Trainer_init_parameters params{};
  params.mode = kive_mode_pdk_fullRecognizer;
  params.micNumber = 1;
  params.inputFolder = input.c_str();
  params.debugFolder = debug.c_str();
  if (!KIVE_Trainer_init(&params)) {
    std::fprintf(stderr,
                 "\nkive_demo: init failed for the input folder %s or the debug folder %s "
                 "(the library does not say which; its check line above does)\n",
                 input.c_str(), debug.c_str());
    return 1;
  }
  if (o.utterances > 0) {
    KIVE_Trainer_ArgValue v{};
    v.intValue = static_cast<int32_t>(o.utterances);
    if (!KIVE_Trainer_setArg(KIVE_ARG_REQUIRED_UTTERANCES, v, 1)) return Fail("setArg");
  }
  KIVE_Trainer_ArgValue required{};
  int size = 0;
  if (!KIVE_Trainer_getArg(KIVE_ARG_REQUIRED_UTTERANCES, &required, &size)) return Fail("getArg");
  std::printf("required utterances: %d\n", required.intValue);

  // Init leaves the library listening; each attempt runs until a diagnosis other
  // than "continue".
  int attempt = 1;
  int confidence = 0;
  bool ready = false;
  size_t at = 0;
  for (; at + kBlock <= pcm.size() && !ready; at += kBlock) {
    if (!KIVE_Trainer_inputSignal(0, &pcm[at], kBlock)) return Fail("inputSignal");
    const int status = KIVE_Trainer_diagnose(&confidence);
    const double t = static_cast<double>(at + kBlock) / kRate;
    switch (status) {
      case kive_continue:
        continue;
      case kive_utterance_accepted:
      case kive_ready_to_enroll: {
        short* utt = nullptr;
        int n = 0;
        if (!KIVE_Trainer_getCurUtterance(&utt, &n)) return Fail("getCurUtterance");
        // The diagnosis' "confidence" is the share collected, not a match score.
        std::printf("attempt %d at %6.2f s: accepted (%d of %d collected; utterance of %.2f s)\n",
                    attempt, t, Collected(), required.intValue, n / kRate);
        ready = status == kive_ready_to_enroll;
        break;
      }
      case kive_mismatched:
        std::printf("attempt %d at %6.2f s: mismatched, the keyword check rejected it\n", attempt,
                    t);
        break;
      case kive_timeout:
        std::printf("attempt %d at %6.2f s: timed out, no end of speech\n", attempt, t);
        break;
      case kive_not_recording:
        std::printf("attempt %d at %6.2f s: not listening\n", attempt, t);
        break;
      default:
        return Fail("diagnose");
    }
    ++attempt;
    if (!ready && !KIVE_Trainer_pushToTalk()) return Fail("pushToTalk");
  }
  if (!ready) {
    std::fprintf(stderr,
                 "kive_demo: the recording ended after %d of %d utterances; no model written "
                 "(the recording needs about a second of silence after the last utterance for "
                 "it to count)\n",
                 Collected(), required.intValue);
    KIVE_Trainer_release();
    return 1;
  }

  if (!KIVE_Trainer_enroll(output.HandOver())) return Fail("enroll");
  if (!output.Commit(&error)) {
    std::fprintf(stderr, "kive_demo: %s\n", error.c_str());
    KIVE_Trainer_release();
    return 1;
  }
  if (!KIVE_Trainer_release()) return Fail("release");
  std::printf("enrolled after %.1f s of the recording\n", static_cast<double>(at) / kRate);
  return Summarise(o.out);
}
