// The option walk of kive_demo and the kive_gen subcommands: each word is offered
// to the matchers in turn. A word none of them takes, an option without its value
// or a bad value stops the walk with a reason that names the option; --help stops
// it too, so that the usage can go to standard output instead.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kive_gen {

// An option's name and, where scripts still use an older spelling, that alias.
struct OptionName {
  OptionName(const char* n) : name(n) {}  // implicit: most options have no alias
  OptionName(const char* n, const char* a) : name(n), alias(a) {}
  const char* name;
  const char* alias = nullptr;
};

class ArgWalker {
 public:
  // program starts every reason ("kive_gen: --noises: not a number: 'x'").
  ArgWalker(const char* program, int argc, char** argv)
      : program_(program), argc_(argc), argv_(argv) {}

  // Moves to the next word; false at the end, after a failure and at --help.
  bool Next() {
    if (!ok_ || help_ || ++i_ >= argc_) return false;
    if (Word() == "--help") {
      help_ = true;
      return false;
    }
    return true;
  }

  // Each matcher returns true when it took the current word (and its value), also
  // when the value was bad; the walk then ends.
  bool Text(OptionName o, std::string* out) {
    if (!TakeValue(o)) return false;
    *out = argv_[i_];
    return true;
  }
  bool Int(OptionName o, long lo, long hi, long* out) {
    if (!TakeValue(o)) return false;
    const char* text = argv_[i_];
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0') {
      std::strtod(text, &end);
      return Bad(end != text && *end == '\0' ? "not a whole number" : "not a number");
    }
    if (errno == ERANGE || v < lo || v > hi) {
      return Bad("not in " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    *out = v;
    return true;
  }
  bool Real(OptionName o, double lo, double hi, double* out) {
    if (!TakeValue(o)) return false;
    const char* text = argv_[i_];
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0') return Bad("not a number");
    if (!(v >= lo && v <= hi)) return Bad("not in " + Short(lo) + ".." + Short(hi));
    *out = v;
    return true;
  }
  bool Flag(OptionName o, bool value, bool* out) {
    if (!Is(o)) return false;
    *out = value;
    return true;
  }

  // The current word, which no matcher took.
  void Unknown() {
    const std::string w = Word();
    Fail(w.compare(0, 1, "-") == 0 ? "unknown option '" + w + "'" : "unexpected argument '" + w + "'");
  }
  // After the walk: an option that must be given.
  void Require(const char* name, bool given) {
    if (!given) Fail(std::string("missing ") + name);
  }
  // The first failure is the one reported.
  void Fail(const std::string& why) {
    if (!ok_ || help_) return;
    ok_ = false;
    error_ = why;
  }

  // True when the command should run: every word taken, nothing missing, no --help.
  bool Proceed() const { return ok_ && !help_; }

  // When it should not: the usage on standard output and 0 for --help, else the
  // reason and the usage on standard error and 2.
  int Stop(void (*usage)(std::FILE*)) const {
    if (help_) {
      usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "%s: %s\n", program_, error_.c_str());
    usage(stderr);
    return 2;
  }

 private:
  std::string Word() const { return argv_[i_]; }
  bool Is(const OptionName& o) const {
    return Word() == o.name || (o.alias != nullptr && Word() == o.alias);
  }
  // A matching option without its value is taken, and fails the walk.
  bool TakeValue(const OptionName& o) {
    if (!Is(o)) return false;
    option_ = Word();
    if (i_ + 1 >= argc_) {
      Fail(option_ + ": missing its value");
      return true;
    }
    ++i_;
    return true;
  }
  bool Bad(const std::string& why) {
    Fail(option_ + ": " + why + ": '" + Word() + "'");
    return true;
  }
  static std::string Short(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%g", v);
    return buffer;
  }

  const char* program_;
  int argc_;
  char** argv_;
  int i_ = 0;
  bool ok_ = true;
  bool help_ = false;
  std::string option_;  // as typed: the name or its alias
  std::string error_;
};

}  // namespace kive_gen
