// The option walk of the kive_gen subcommands: each word is offered to the
// matchers in turn; a word none of them takes, an option without its value or a
// value out of range fails the parse.
#pragma once

#include <string>

#include "gen/Synth.h"

namespace kive_gen {

class ArgWalker {
 public:
  ArgWalker(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next word; false at the end and after a failure.
  bool Next() { return ok_ && ++i_ < argc_; }
  bool ok() const { return ok_; }

  // Each matcher returns true when it took the current word (and its value).
  bool Text(const char* name, std::string* out) {
    if (!TakeValue(name)) return false;
    *out = argv_[i_];
    return true;
  }
  bool Int(const char* name, long lo, long hi, long* out) {
    if (!TakeValue(name)) return false;
    ok_ = ParseInt(argv_[i_], lo, hi, out);
    return true;
  }
  bool Real(const char* name, double lo, double hi, double* out) {
    if (!TakeValue(name)) return false;
    ok_ = ParseDouble(argv_[i_], lo, hi, out);
    return true;
  }
  bool Flag(const char* name, bool value, bool* out) {
    if (argv_[i_] != std::string(name)) return false;
    *out = value;
    return true;
  }

 private:
  bool TakeValue(const char* name) {
    if (argv_[i_] != std::string(name) || i_ + 1 >= argc_) return false;
    ++i_;
    return true;
  }

  int argc_;
  char** argv_;
  int i_ = 0;
  bool ok_ = true;
};

}  // namespace kive_gen
