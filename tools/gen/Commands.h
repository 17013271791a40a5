// The subcommands of kive_gen; each parses its own arguments and returns an exit code.
#pragma once

namespace kive_gen {

int RunNetworks(int argc, char** argv);
int RunFolder(int argc, char** argv);
int RunRecordings(int argc, char** argv);

}  // namespace kive_gen
