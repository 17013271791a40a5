// The command lines of kive_gen and kive_demo, run as built: --help on standard
// output with 0; a bad command line refused on standard error with the reason,
// the usage and 2, before anything is written; the older spellings writing what
// the names write; recordings as WAV by name, sample for sample the raw form; and
// every file that cannot be opened named with the system's reason.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/AudioFile.h"
#include "support/TempDir.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the tool runs
// with the test's own environment.
extern char** environ;

namespace kiv::test {
namespace {

struct Result {
  // Stays -1 when the program could not be started, which no expected exit code equals.
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program with "{dir}" in its arguments standing for the scratch folder
// (ending with '/'); its standard output and error go to files there.
Result RunTool(const char* program, std::vector<std::string> args, const std::string& dir) {
  // args is the function's own copy, so the case tables keep their placeholders. Only the first
  // "{dir}" of an argument is replaced.
  for (std::string& a : args) {
    const size_t at = a.find("{dir}");
    if (at != std::string::npos) a.replace(at, 5, dir);
  }
  // The pointers lead into args, which must not change from here until the spawn. posix_spawn
  // wants char* but does not write to the strings, hence the const_cast.
  std::vector<char*> argv{const_cast<char*>(program)};
  for (std::string& a : args) argv.push_back(a.data());
  // The argument array has to end with a null pointer, which is how the program finds its end.
  argv.push_back(nullptr);
  // dir ends with '/', so these are files inside the folder named ".stdout" and ".stderr", not
  // names beside it.
  const std::string out = dir + ".stdout", err = dir + ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files rather than pipes: the tool can write any amount to either stream without blocking while
  // the test only waits for it to end.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so rc is what goes to strerror.
  // It does not search PATH, so program has to be a path.
  const int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Result r;
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(rc);
    return r;
  }
  int status = 0;
  // A signal may interrupt the wait before the tool has ended; without the retry, status would be
  // read while still 0 and pass for a successful exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal gives 128 plus its number, as a shell reports it: signal 11 becomes
  // 139, which cannot be mistaken for the expected 0, 1 or 2.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadBytes(out);
  r.err = ReadBytes(err);
  // Both captures go before the return, so that Tree afterwards finds only what the tool itself
  // wrote.
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

const char* const kGen = KIVE_GEN_PATH;
const char* const kDemo = KIVE_DEMO_PATH;

// The folder's entries (below it, recursively) and their bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  // Keyed by the path relative to dir and sorted, so trees from two different scratch folders
  // compare equal whatever order the system lists them in.
  std::map<std::string, std::string> files;
  std::error_code ec;
  // With ec the constructor does not throw: a folder that cannot be opened gives an empty map.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    // Folders get a marker in place of bytes, so even an empty folder left behind makes a tree
    // differ.
    files[rel] = e.is_regular_file() ? ReadBytes(e.path().string()) : "<folder>";
  }
  return files;
}

struct LineCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  int code;
  // The text expected: on standard output for 0, else the first line of
  // standard error, the usage following it.
  const char* text;
};

class CommandLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, ExitCodeAndStream) {
  const LineCase& c = GetParam();
  TempDir dir;
  const Result r = RunTool(c.program, c.args, dir.path());
  EXPECT_EQ(r.code, c.code) << r.err;
  // Each outcome owns one stream and must leave the other empty. Help is matched by a part of the
  // text, a refusal by its whole first line, and the leading newline in the usage search makes the
  // usage start a later line.
  if (c.code == 0) {
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.text);
    EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Neither help nor a refusal writes anything.
  EXPECT_TRUE(Tree(dir.path()).empty());
}

// Still holds the placeholder: the tables exist before any scratch folder does, and RunTool puts
// in the folder of the running test.
const std::string kOut = "{dir}out";

// Some cases fix a choice that is easy to lose. HugeInt does not fit in 64 bits, yet must be
// reported as out of range and not as no number; AliasNamedAsTyped wants the message to say
// --count, as typed, and not --sub-models; HelpAfterOptions wants help to win over a command that
// could run; and DemoUnknownOption keeps -h from being taken for --help.
INSTANTIATE_TEST_SUITE_P(
    Tools, CommandLineTest,
    ::testing::Values(
        LineCase{"GenHelp", kGen, {"--help"}, 0, "usage: kive_gen <command>"},
        LineCase{"FolderHelp", kGen, {"folder", "--help"}, 0, "usage: kive_gen folder"},
        LineCase{"NetworksHelp", kGen, {"networks", "--help"}, 0, "usage: kive_gen networks"},
        LineCase{"RecordingsHelp", kGen, {"recordings", "--help"}, 0,
                 "usage: kive_gen recordings"},
        LineCase{"HelpAfterOptions", kGen, {"folder", "--out", kOut, "--help"}, 0,
                 "usage: kive_gen folder"},
        LineCase{"DemoHelp", kDemo, {"--help"}, 0, "usage: kive_demo"},
        LineCase{"NoCommand", kGen, {}, 2, "kive_gen: missing the command"},
        LineCase{"UnknownCommand", kGen, {"fold"}, 2, "kive_gen: unknown command 'fold'"},
        LineCase{"NotANumber", kGen, {"folder", "--out", kOut, "--noises", "x"}, 2,
                 "kive_gen: --noises: not a number: 'x'"},
        LineCase{"NotWhole", kGen, {"folder", "--out", kOut, "--sub-models", "1.5"}, 2,
                 "kive_gen: --sub-models: not a whole number: '1.5'"},
        LineCase{"IntOutOfRange", kGen, {"folder", "--out", kOut, "--noises", "101"}, 2,
                 "kive_gen: --noises: not in 0..100: '101'"},
        LineCase{"HugeInt", kGen, {"folder", "--out", kOut, "--seed", "99999999999999999999"}, 2,
                 "kive_gen: --seed: not in 0..2147483647: '99999999999999999999'"},
        LineCase{"RealOutOfRange", kGen, {"recordings", "--out", kOut, "--gap", "0.5"}, 2,
                 "kive_gen: --gap: not in 0.6..3: '0.5'"},
        LineCase{"MissingValue", kGen, {"folder", "--out"}, 2, "kive_gen: --out: missing its value"},
        LineCase{"UnknownOption", kGen, {"folder", "--out", kOut, "--noise", "3"}, 2,
                 "kive_gen: unknown option '--noise'"},
        LineCase{"StrayArgument", kGen, {"recordings", "--out", kOut, "extra"}, 2,
                 "kive_gen: unexpected argument 'extra'"},
        LineCase{"MissingOut", kGen, {"networks", "--sub-models", "2"}, 2, "kive_gen: missing --out"},
        LineCase{"UnknownPreset", kGen, {"folder", "--out", kOut, "--verifier", "accept-some"}, 2,
                 "kive_gen: --verifier: unknown preset 'accept-some'"},
        LineCase{"UnknownKind", kGen, {"folder", "--out", kOut, "--network-kind", "huge"}, 2,
                 "kive_gen: --network-kind: unknown kind 'huge'"},
        LineCase{"UnknownReInit", kGen, {"networks", "--out", kOut, "--reinit", "Some"}, 2,
                 "kive_gen: --reinit: not All, None or OnlyEnrolledSpeaker: 'Some'"},
        LineCase{"AliasNamedAsTyped", kGen, {"networks", "--out", kOut, "--count", "11"}, 2,
                 "kive_gen: --count: not in 1..10: '11'"},
        LineCase{"EmptyPhrase", kGen, {"recordings", "--out", kOut, "--phrase", ""}, 2,
                 "kive_gen: --phrase: empty"},
        LineCase{"DemoMissingOption", kDemo, {"--input", "a", "--debug", "b", "--out", "c"}, 2,
                 "kive_demo: missing --recording"},
        LineCase{"DemoOutOfRange", kDemo,
                 {"--input", "a", "--debug", "b", "--out", "c", "--recording", "r.wav",
                  "--utterances", "0"},
                 2, "kive_demo: --utterances: not in 1..10: '0'"},
        LineCase{"DemoUnknownOption", kDemo, {"-h"}, 2, "kive_demo: unknown option '-h'"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// An older spelling writes what its name writes, and differs from leaving it out.
struct AliasCase {
  const char* name;
  // Must be complete without further options, because the third run uses it alone.
  std::vector<std::string> command;  // writing into {dir}out
  std::vector<std::string> alias;
  std::vector<std::string> canonical;
};

class AliasTest : public ::testing::TestWithParam<AliasCase> {};

// Runs the command three times, with the alias, with the canonical option and with neither, each
// in a fresh folder, and compares the resulting trees.
TEST_P(AliasTest, WritesWhatTheNameWrites) {
  const AliasCase& c = GetParam();
  std::map<std::string, std::string> written[3];
  const std::vector<std::string>* extra[3] = {&c.alias, &c.canonical, nullptr};
  for (int i = 0; i < 3; ++i) {
    TempDir dir;
    std::vector<std::string> args = c.command;
    if (extra[i] != nullptr) args.insert(args.end(), extra[i]->begin(), extra[i]->end());
    const Result r = RunTool(kGen, args, dir.path());
    // Stops at the first failed run, since two runs that both wrote nothing would compare equal
    // below.
    ASSERT_EQ(r.code, 0) << r.err;
    written[i] = Tree(dir.path());
  }
  EXPECT_EQ(written[0], written[1]);
  // Without this, an alias and a name that were both accepted and then ignored would pass. It also
  // means that the value in each case has to differ from the tool's default.
  EXPECT_NE(written[0], written[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, AliasTest,
    ::testing::Values(
        AliasCase{"Kind", {"networks", "--out", kOut}, {"--kind", "tiny"}, {"--network-kind", "tiny"}},
        AliasCase{"Count",
                  {"networks", "--out", kOut, "--network-kind", "tiny"},
                  {"--count", "2"},
                  {"--sub-models", "2"}},
        AliasCase{"Bursts",
                  {"recordings", "--out", "{dir}r.raw"},
                  {"--bursts", "2"},
                  {"--utterances", "2"}},
        AliasCase{"FloorRms",
                  {"recordings", "--out", "{dir}r.raw", "--utterances", "1"},
                  {"--floor-rms", "50"},
                  {"--floor-level", "50"}}),
    [](const ::testing::TestParamInfo<AliasCase>& info) { return std::string(info.param.name); });

// The demo's reader takes what the generator writes, WAV or raw by the name.
TEST(RecordingFormatTest, WavByNameSameSamplesAsRaw) {
  TempDir dir;
  // Ends with --out so that the file name, added last, becomes its value. The fixed seed and count
  // make the runs comparable.
  const std::vector<std::string> plan = {"--utterances", "2", "--seed", "3", "--out"};
  // Returns the tool's standard output, which the loop below compares between names; it must
  // therefore not depend on the file's name.
  const auto make = [&](const std::string& name) {
    std::vector<std::string> args = {"recordings"};
    args.insert(args.end(), plan.begin(), plan.end());
    args.push_back(dir.file(name));
    const Result r = RunTool(kGen, args, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  const std::string ranges = make("rec.raw");
  std::vector<int16_t> raw;
  std::string error;
  // The .raw name has to be enough for the reader here, as the flag passed is false.
  ASSERT_TRUE(kive_demo::ReadAudioFile(dir.file("rec.raw"), false, &raw, &error)) << error;
  // More than one second at 16 kHz, so the comparisons below cannot pass on empty or nearly empty
  // recordings.
  ASSERT_GT(raw.size(), 16000u);

  struct Named {
    const char* file;
    bool wav;
  };
  // The last extension decides, in either case: REC.WAV is a WAV, while rec.wav.raw and a name
  // without an extension are raw.
  for (const Named& n : {Named{"rec.wav", true}, Named{"REC.WAV", true}, Named{"rec.pcm", false},
                         Named{"rec", false}, Named{"rec.wav.raw", false}}) {
    SCOPED_TRACE(n.file);
    EXPECT_EQ(make(n.file), ranges);
    const std::string bytes = ReadBytes(dir.file(n.file));
    // Looks at the bytes themselves, so a raw file under a .wav name, or the reverse, is caught
    // before the parser sees it.
    EXPECT_EQ(bytes.compare(0, 4, "RIFF") == 0, n.wav);
    std::vector<int16_t> pcm;
    // Raw is asked for only where no header is expected; the parser refuses headerless bytes
    // otherwise.
    ASSERT_TRUE(kive_demo::ParseAudio(bytes, !n.wav, &pcm, &error)) << error;
    EXPECT_EQ(pcm, raw);
  }
}

// A file that cannot be opened is named with the system's reason; the run fails.
struct OpenCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  std::vector<std::string> folders;  // made first, in the scratch folder
  std::string path;                  // what the message names, below the scratch folder
  // An errno value. The message must contain its strerror text, so ENOENT and EISDIR cannot stand
  // in for each other.
  int error;
};

class OpenFailureTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailureTest, NamesPathAndReason) {
  const OpenCase& c = GetParam();
  TempDir dir;
  // A folder standing where the tool wants to write a file makes the open fail with EISDIR, even
  // for a user whom file permissions would not stop. Parent folders are made along with it.
  for (const std::string& f : c.folders) std::filesystem::create_directories(dir.file(f));
  const Result r = RunTool(c.program, c.args, dir.path());
  // 1 is a run that failed, as opposed to the 2 of a refused command line.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(dir.file(c.path)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::strerror(c.error)), std::string::npos) << r.err;
}

const std::vector<std::string> kSmallFolder = {"--noises", "0", "--bkd", "0", "--no-tts",
                                               "--network-kind", "tiny"};

// out keeps its "{dir}", which RunTool replaces later.
std::vector<std::string> Folder(const std::string& out) {
  std::vector<std::string> args = {"folder", "--out", out};
  args.insert(args.end(), kSmallFolder.begin(), kSmallFolder.end());
  return args;
}

// RecordingNoFolder also requires that the tool does not create the missing parent folder, or the
// open would succeed. In DemoRecording the input and debug folders do not exist either, yet the
// message has to name the recording.
INSTANTIATE_TEST_SUITE_P(
    Tools, OpenFailureTest,
    ::testing::Values(
        OpenCase{"RecordingNoFolder",
                 kGen,
                 {"recordings", "--out", "{dir}none/r.wav", "--utterances", "1"},
                 {},
                 "none/r.wav",
                 ENOENT},
        OpenCase{"RecordingIsFolder",
                 kGen,
                 {"recordings", "--out", "{dir}r.raw", "--utterances", "1"},
                 {"r.raw"},
                 "r.raw",
                 EISDIR},
        OpenCase{"Network",
                 kGen,
                 {"networks", "--out", "{dir}n", "--network-kind", "tiny"},
                 {"n/model_0.bin"},
                 "n/model_0.bin",
                 EISDIR},
        OpenCase{"FolderConfiguration", kGen, Folder("{dir}f"), {"f/p2.3/p0"}, "f/p2.3/p0", EISDIR},
        OpenCase{"FolderVerifier", kGen, Folder("{dir}f"), {"f/p2.5/format.txt"},
                 "f/p2.5/format.txt", EISDIR},
        OpenCase{"DemoRecording",
                 kDemo,
                 {"--input", "{dir}in", "--debug", "{dir}debug", "--out", "{dir}m.bin",
                  "--recording", "{dir}none.wav"},
                 {},
                 "none.wav",
                 ENOENT}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::test
