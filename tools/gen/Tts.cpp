#include "gen/Tts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool ReadRaw(const std::string& path, std::vector<int16_t>* pcm, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (error != nullptr) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string bytes;
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, n);
  const bool read = std::ferror(f) == 0;
  const int read_errno = errno;
  std::fclose(f);
  if (!read) {
    if (error != nullptr) *error = "cannot read " + path + ": " + std::strerror(read_errno);
    return false;
  }
  pcm->resize(bytes.size() / 2);
  for (size_t i = 0; i < pcm->size(); ++i) {
    const uint16_t u = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    (*pcm)[i] = static_cast<int16_t>(u);
  }
  return true;
}

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::vector<int16_t> pcm;
  ReadRaw(path, &pcm, nullptr);
  return pcm;
}

bool Speak(const std::string& text, const std::string& voice, int wpm, const std::string& work,
           std::vector<int16_t>* pcm, std::string* error) {
  const std::string wav = work + "/phrase.wav";
  const std::string raw = work + "/phrase.raw";
  // "--" keeps a phrase that starts with a dash from being read as an option.
  if (!Run({"espeak-ng", "-v", voice, "-s", std::to_string(wpm), "-w", wav, "--", text})) {
    if (error != nullptr) *error = "espeak-ng failed";
    return false;
  }
  if (!Run({"sox", "-V1", "-R", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
            "-L", "-t", "raw", raw})) {
    if (error != nullptr) *error = "sox failed";
    return false;
  }
  if (!ReadRaw(raw, pcm, error)) return false;
  if (pcm->empty() && error != nullptr) *error = "sox wrote no samples";
  return !pcm->empty();
}

}  // namespace kive_gen
