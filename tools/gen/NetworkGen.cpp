#include <cstdio>

#include "gen/Commands.h"

namespace kive_gen {

int RunNetworks(int, char**) {
  std::fprintf(stderr, "kive_gen: not available yet\n");
  return 1;
}

}  // namespace kive_gen
