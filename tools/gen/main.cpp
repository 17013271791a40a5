// kive_gen <command> [options]: networks, input folders and test recordings.
#include <cstdio>
#include <cstring>
#include <string>

#include "gen/Commands.h"

namespace {

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: kive_gen <command> [options]\n"
               "  networks    write model_<i>.bin network files\n"
               "  folder      write a complete input folder\n"
               "  recordings  write user recordings for tests and the demo\n"
               "kive_gen <command> --help tells the options of a command\n");
}

int Refuse(const std::string& why) {
  std::fprintf(stderr, "kive_gen: %s\n", why.c_str());
  PrintUsage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Refuse("missing the command");
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  if (std::strcmp(command, "networks") == 0) return kive_gen::RunNetworks(argc - 1, argv + 1);
  if (std::strcmp(command, "folder") == 0) return kive_gen::RunFolder(argc - 1, argv + 1);
  if (std::strcmp(command, "recordings") == 0) return kive_gen::RunRecordings(argc - 1, argv + 1);
  return Refuse(std::string(command[0] == '-' ? "unknown option '" : "unknown command '") +
                command + "'");
}
