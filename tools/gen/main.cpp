// kive_gen <command> [options]: networks, input folders and test recordings.
#include <cstdio>
#include <cstring>

#include "gen/Commands.h"

namespace {

// Returns 2, the same code RunRecordings gives for bad arguments.
int Usage() {
  std::fprintf(stderr,
               "usage: kive_gen <command> [options]\n"
               "  networks    write model_<i>.bin network files\n"
               "  folder      write a complete input folder\n"
               "  recordings  write user recordings for tests and the demo\n"
               "kive_gen <command> --help tells the options of a command\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const char* command = argv[1];
  // Dropping the first argument puts the command's name where a program's name would be: "kive_gen
  // recordings --out x" arrives as "recordings --out x" with a count of 3. A new command needs a
  // line here and one in Usage.
  if (std::strcmp(command, "networks") == 0) return kive_gen::RunNetworks(argc - 1, argv + 1);
  if (std::strcmp(command, "folder") == 0) return kive_gen::RunFolder(argc - 1, argv + 1);
  if (std::strcmp(command, "recordings") == 0) return kive_gen::RunRecordings(argc - 1, argv + 1);
  return Usage();
}
