/*
 * Turns text into samples by running two programs in turn: espeak-ng writes a WAV file, sox
 * converts it to headerless samples, and those are read back. The steps meet only through files in
 * the caller's scratch folder, whose names are fixed, so two calls must not share a folder at the
 * same time.
 */
#include "gen/Tts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace kive_gen {

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool TtsAvailable() { return OnPath("espeak-ng") && OnPath("sox"); }

// args must hold at least the program's name, which is looked up on PATH. The pointers in argv
// borrow from args, and the closing null marks the end of the list.
bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout is discarded; the program's messages on stderr still reach the user.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated so that the child is still reaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // Going through unsigned char stops a low byte of 0x80 or more from spreading its sign into
    // the high byte: 0x90 0xFF gives 0xFF90, which is -112.
    const uint16_t u = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    pcm[i] = static_cast<int16_t>(u);
  }
  return pcm;
}

bool Speak(const std::string& text, const std::string& voice, int wpm, const std::string& work,
           std::vector<int16_t>* pcm) {
  const std::string wav = work + "/phrase.wav";
  const std::string raw = work + "/phrase.raw";
  // "--" keeps a phrase that starts with a dash from being read as an option.
  if (!Run({"espeak-ng", "-v", voice, "-s", std::to_string(wpm), "-w", wav, "--", text})) {
    return false;
  }
  // Raw output has no header, so these options must match what ReadRaw expects.
  if (!Run({"sox", "-V1", "-R", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
            "-L", "-t", "raw", raw})) {
    return false;
  }
  *pcm = ReadRaw(raw);
  return !pcm->empty();
}

}  // namespace kive_gen
