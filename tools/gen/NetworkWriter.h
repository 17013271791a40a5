// The network files of an input folder, model_<i>.bin, written by the network
// generator.
#pragma once

#include <string>

namespace kive_gen {

// Writes one network of the given kind, its weights drawn from seed; false, with a
// message on stderr, when it could not.
bool WriteNetworkFile(const std::string& path, const std::string& kind, unsigned seed);

}  // namespace kive_gen
