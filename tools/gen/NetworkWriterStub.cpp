// Stands in for the network generator until it is built in: writes nothing.
#include <cstdio>

#include "gen/NetworkWriter.h"

namespace kive_gen {

bool WriteNetworkFile(const std::string& path, const std::string& kind, unsigned) {
  std::fprintf(stderr, "kive_gen: no network writer in this build; %s (kind %s) not written\n",
               path.c_str(), kind.c_str());
  return false;
}

}  // namespace kive_gen
