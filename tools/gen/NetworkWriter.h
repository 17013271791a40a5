// The network files of an input folder, model_<i>.bin, written by the network
// generator.
#pragma once

#include <string>

namespace kive_gen {

// A kind that WriteNetworkFile knows.
bool KnownNetworkKind(const std::string& kind);

// Writes one network of the given kind, its weights drawn from seed; false, with a
// message on stderr, when it could not.
bool WriteNetworkFile(const std::string& path, const std::string& kind, unsigned seed);
// The same with the final layer's AffineReInit word replaced by reinit ("All",
// "None" or "OnlyEnrolledSpeaker"; empty keeps the kind's own).
bool WriteNetworkFile(const std::string& path, const std::string& kind, unsigned seed,
                      const std::string& reinit);

}  // namespace kive_gen
