// Checks: a violated precondition logs its line and throws std::logic_error.
//
//   CHECK((sampleNum == 160));
//   -> "kivwordspot[---]: CHECK((sampleNum == 160)) fails: \"src/x.cpp\", 92L: compute\n\n"
//
// The condition is logged as written and thrown with the build's macros replaced
// (NULL reads __null, EOF reads (-1)). It is evaluated exactly once.
#pragma once

#include <cstdio>
#include <exception>

#include "platform/Log.h"

namespace kiv {

inline constexpr const char kTagDefault[] = "kivwordspot[---]";
inline constexpr const char kTagFormal[] = "[TRB][Trainer_Formal]";
inline constexpr const char kTagP25Testing[] = "[KIVP25][Testing]";

// Stage labels of the error lines: "<tag>: <label> [Error] <message>\n\n".
inline constexpr const char kStageP23[] = "[P2.3 enroll]";
inline constexpr const char kStageP25[] = "[P2.5]";

[[noreturn]] void CheckFailed(const char* tag, const char* written, const char* expanded,
                              const char* file, unsigned line, const char* func);

// A teardown whose steps all run even when one fails (each logs its own line);
// the first failure is thrown again once the last step has run.
class TeardownSteps {
 public:
  template <class Step>
  void Run(Step&& step) noexcept {
    try {
      step();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }
  bool Failed() const { return static_cast<bool>(first_); }
  void Finish() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

}  // namespace kiv

#define KIV_STRINGIFY_(...) #__VA_ARGS__
#define KIV_EXPANDED_TEXT_(...) KIV_STRINGIFY_(__VA_ARGS__)

#define KIV_CHECK_AT_(tag, func, written, ...)                                            \
  do {                                                                                    \
    if (!(__VA_ARGS__))                                                                   \
      ::kiv::CheckFailed(tag, written, KIV_EXPANDED_TEXT_(__VA_ARGS__), __FILE__, __LINE__, \
                         func);                                                           \
  } while (0)

#define CHECK(...) KIV_CHECK_AT_(::kiv::kTagDefault, __func__, #__VA_ARGS__, __VA_ARGS__)
#define CHECK_TAG(tag, ...) KIV_CHECK_AT_(tag, __func__, #__VA_ARGS__, __VA_ARGS__)
// For checks whose line names a function other than the enclosing one.
#define CHECK_TAG_FUNC(tag, func, ...) KIV_CHECK_AT_(tag, func, #__VA_ARGS__, __VA_ARGS__)

// A line of the platform log at the system's priority; the format's first %s is the tag.
#define KIV_LOG(tag, format, ...) \
  ::kiv::platform::LogPrint(::kiv::platform::kLogPriorityError, tag, format, tag, ##__VA_ARGS__)

// After fopen into handle f: the error line, then the check "((f) != NULL)".
#define CHECK_OPEN_TAG(tag, f, path)                                     \
  do {                                                                   \
    if ((f) == NULL) KIV_LOG(tag, "%s: [Error] Cannot open file: %s\n\n", path); \
    CHECK_TAG(tag, ((f) != NULL));                                       \
  } while (0)
#define CHECK_OPEN(f, path) CHECK_OPEN_TAG(::kiv::kTagDefault, f, path)

// Closes f exactly once; a failed close logs its error line, then the check line.
#define CHECK_CLOSE_TAG(tag, f, path)                                                    \
  do {                                                                                   \
    if ((fclose(f)) == EOF) {                                                            \
      KIV_LOG(tag, "%s: [Error] Cannot close file: %s\n\n", path);                      \
      ::kiv::CheckFailed(tag, "((fclose(" #f ")) != EOF)",                               \
                         KIV_EXPANDED_TEXT_(((fclose(f)) != EOF)), __FILE__, __LINE__,    \
                         __func__);                                                      \
    }                                                                                    \
  } while (0)
#define CHECK_CLOSE(f, path) CHECK_CLOSE_TAG(::kiv::kTagDefault, f, path)

// A measured file length that is not positive: the error line, then "<size> > 0".
// size is evaluated once, like the condition of CHECK.
#define CHECK_NOT_EMPTY_TAG(tag, size, path)                                       \
  do {                                                                             \
    if (!((size) > 0)) {                                                           \
      KIV_LOG(tag, "%s: [Error] Empty file: %s\n\n", path);                       \
      ::kiv::CheckFailed(tag, #size " > 0", KIV_EXPANDED_TEXT_(size > 0), __FILE__, \
                         __LINE__, __func__);                                      \
    }                                                                              \
  } while (0)
#define CHECK_NOT_EMPTY(size, path) CHECK_NOT_EMPTY_TAG(::kiv::kTagDefault, size, path)
