// Keyword-verifier recognizer folders in a scratch folder, through the generator's
// writers: an optional pn1 (plain unless asked), format.txt and KerasModel, and
// the auxiliary pair.
#pragma once

#include <string>
#include <vector>

#include "gen/VerifierGen.h"
#include "support/TempDir.h"

namespace kiv::test {

using kive_gen::ConstantNet;
using kive_gen::KerasConv;
using kive_gen::KerasWriter;
using kive_gen::LinearNet;
using kive_gen::MeanNet;
using kive_gen::Pn1Bytes;
using kive_gen::Pn1Entry;
using kive_gen::PnFloat;
using kive_gen::PnInt;

class RecognizerFolder {
 public:
  const std::string& path() const { return dir_.path(); }
  RecognizerFolder& Pn1(const std::vector<Pn1Entry>& entries) {
    WriteBytes(dir_.file("pn1"), Pn1Bytes(entries));
    return *this;
  }
  RecognizerFolder& Net(const KerasWriter& net) {
    WriteBytes(dir_.file("format.txt"), net.format());
    WriteBytes(dir_.file("KerasModel"), net.weights());
    return *this;
  }
  RecognizerFolder& AuxNet(const KerasWriter& net) {
    WriteBytes(dir_.file("format_aux.txt"), net.format());
    WriteBytes(dir_.file("KerasModel_aux"), net.weights());
    return *this;
  }
  RecognizerFolder& Bytes(const std::string& name, const std::string& bytes) {
    WriteBytes(dir_.file(name), bytes);
    return *this;
  }

 private:
  TempDir dir_;
};

}  // namespace kiv::test
