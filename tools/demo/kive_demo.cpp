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
#include <fstream>
#include <iterator>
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
  std::string recording;  // raw or WAV
  long utterances = 0;    // 0: what the input folder asks for
};

int Usage() {
  std::fprintf(stderr,
               "usage: kive_demo --input DIR --debug DIR --out FILE --recording FILE "
               "[--utterances N]\n"
               "  --input DIR       input folder (p2.3/, p2.5/, supplement/)\n"
               "  --debug DIR       folder for diagnosis.txt, the dumps and the patch file;\n"
               "                    created when missing\n"
               "  --out FILE        the speaker model to write\n"
               "  --recording FILE  16 kHz mono 16-bit audio, raw little-endian or WAV\n"
               "  --utterances N    utterances required, 1..10 (default: the input folder's)\n");
  // Wrong usage exits with 2, failures during a run with 1.
  return 2;
}

bool Parse(int argc, char** argv, Options* o) {
  kive_gen::ArgWalker a(argc, argv);
  while (a.Next()) {
    // The first matcher that takes the word ends the chain, and a word that none takes fails the
    // parse.
    if (!(a.Text("--input", &o->input) || a.Text("--debug", &o->debug) ||
          a.Text("--out", &o->out) || a.Text("--recording", &o->recording) ||
          a.Int("--utterances", 1, 10, &o->utterances))) {
      return false;
    }
  }
  // A value out of range still counts as taken: after "--utterances 11" the walk merely stops, and
  // a.ok() is what refuses it here.
  return a.ok() && !o->input.empty() && !o->debug.empty() && !o->out.empty() &&
         !o->recording.empty();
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

// Where a refused or failed call leaves the error latch and the log above it.
int Fail(const char* what) {
  std::fprintf(stderr, "\nkive_demo: %s failed (error latch %d; the library's log is above)\n",
               what, TRB_error_singleton_get());
  // Releasing here lets callers in main return the result of Fail directly. Paths that print their
  // own message after init release the library themselves.
  KIVE_Trainer_release();
  return 1;
}

// Reads the model back from disk, so the check covers what really reached the file. The result
// becomes the exit code of the program.
int Summarise(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kive_demo::Container c;
  std::string error;
  // The iterators read from the stream's buffer and do not set its state at the end of the file,
  // so this test still tells whether the open succeeded.
  if (!in || !kive_demo::ParseContainer(bytes, &c, &error)) {
    std::fprintf(stderr, "kive_demo: the written model %s is not a valid container: %s\n",
                 path.c_str(), in ? error.c_str() : "cannot read it");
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
  Options o;
  if (!Parse(argc, argv, &o)) return Usage();
  std::vector<int16_t> pcm;
  std::string error;
  // The recording is checked before the debug folder is created and the library started, so a bad
  // one leaves nothing behind.
  if (!kive_demo::ReadAudioFile(o.recording, &pcm, &error)) {
    std::fprintf(stderr, "kive_demo: %s: %s\n", o.recording.c_str(), error.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.debug, ec);
  if (ec) {
    std::fprintf(stderr, "kive_demo: cannot create %s: %s\n", o.debug.c_str(),
                 ec.message().c_str());
    return 1;
  }
  // Both texts stay in named variables because params takes bare pointers into them; a temporary
  // would be gone before init reads it.
  const std::string input = AsFolder(o.input);
  const std::string debug = AsFolder(o.debug);
  std::printf("library %s; recording %s: %.1f s\n", KIVE_Trainer_version(), o.recording.c_str(),
              static_cast<double>(pcm.size()) / kRate);

  KIVE_Trainer_init_parameters params{};
  params.mode = kive_mode_pdk_fullRecognizer;
  params.micNumber = 1;
  params.inputFolder = input.c_str();
  params.debugFolder = debug.c_str();
  if (!KIVE_Trainer_init(&params)) {
    std::fprintf(stderr,
                 "\nkive_demo: init failed for the input folder %s (the library's log is "
                 "above)\n",
                 input.c_str());
    return 1;
  }
  // Runs after init so that it can replace the number the input folder asked for; 0 leaves that
  // number alone.
  if (o.utterances > 0) {
    KIVE_Trainer_ArgValue v{};
    v.intValue = static_cast<int32_t>(o.utterances);
    if (!KIVE_Trainer_setArg(KIVE_ARG_REQUIRED_UTTERANCES, v, 1)) return Fail("setArg");
  }
  // Asks the library instead of using the option, which is 0 when the folder decides.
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
  // A rest shorter than 160 samples at the end is not delivered. The step also runs after the
  // block that sets ready, so at ends as the number of samples consumed.
  for (; at + kBlock <= pcm.size() && !ready; at += kBlock) {
    if (!KIVE_Trainer_inputSignal(0, &pcm[at], kBlock)) return Fail("inputSignal");
    const int status = KIVE_Trainer_diagnose(&confidence);
    // Time at the end of the block just delivered: the first block gives 0.01 s.
    const double t = static_cast<double>(at + kBlock) / kRate;
    switch (status) {
      case kive_continue:
        // Continues the for loop, not just the switch: the next block follows with neither a new
        // attempt number nor a pushToTalk.
        continue;
      case kive_utterance_accepted:
      // Both results come with a finished utterance, but only ready_to_enroll ends the loop. Of
      // the utterance only the length n is used, in samples.
      case kive_ready_to_enroll: {
        short* utt = nullptr;
        int n = 0;
        if (!KIVE_Trainer_getCurUtterance(&utt, &n)) return Fail("getCurUtterance");
        std::printf("attempt %d at %6.2f s: accepted, confidence %d%% (recording of %.2f s)\n",
                    attempt, t, confidence, n / kRate);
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
    // An attempt that ended, accepted or not, needs a new start before the next block; once ready,
    // none is started.
    if (!ready && !KIVE_Trainer_pushToTalk()) return Fail("pushToTalk");
  }
  // The output file has not been opened yet, so a model from an earlier run survives this exit.
  if (!ready) {
    KIVE_Trainer_ArgValue collected{};
    KIVE_Trainer_getArg(KIVE_ARG_COLLECTED_UTTERANCES, &collected, &size);
    std::fprintf(stderr,
                 "kive_demo: the recording ended after %d of %d utterances (confidence %d%%); "
                 "no model written\n",
                 collected.intValue, required.intValue, confidence);
    KIVE_Trainer_release();
    return 1;
  }

  // Opened only when enrollment can begin, since O_TRUNC empties an existing model at once.
  const int fd = open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "kive_demo: cannot create %s: %s\n", o.out.c_str(), std::strerror(errno));
    KIVE_Trainer_release();
    return 1;
  }
  // The library closes the descriptor once it has written the model.
  if (!KIVE_Trainer_enroll(fd)) {
    // Removes whatever a failed enrollment left, so that no partial file can be taken for a model.
    std::remove(o.out.c_str());
    return Fail("enroll");
  }
  if (!KIVE_Trainer_release()) return Fail("release");
  std::printf("enrolled after %.1f s of the recording\n", static_cast<double>(at) / kRate);
  return Summarise(o.out);
}
