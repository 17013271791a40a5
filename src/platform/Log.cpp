#include "platform/Log.h"

#include <atomic>
#include <cstdio>
#include <string>

#ifdef __ANDROID__
#include <android/log.h>
#endif

namespace kiv::platform {
namespace {

// Atomic so that worker threads may log while a test installs its sink.
std::atomic<LogSink> g_sink{nullptr};
std::atomic<void*> g_sink_user{nullptr};

std::string Format(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

void SetLogSink(LogSink sink, void* user) {
  // A line being written sees either the old pair or the new one, never a new sink
  // with the old user or an old sink with a cleared user.
  if (sink == nullptr) {
    g_sink.store(nullptr);
    return;
  }
  g_sink_user.store(user);
  g_sink.store(sink);
}

int LogVPrint(int priority, const char* tag, const char* format, va_list args) {
  if (const LogSink sink = g_sink.load()) {
    const std::string text = Format(format, args);
    sink(priority, tag, text.c_str(), g_sink_user.load());
    return static_cast<int>(text.size());
  }
#ifdef __ANDROID__
  return __android_log_vprint(priority, tag, format, args);
#else
  (void)priority;
  (void)tag;
  const std::string text = Format(format, args);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return static_cast<int>(text.size());
#endif
}

int LogPrint(int priority, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = LogVPrint(priority, tag, format, args);
  va_end(args);
  return n;
}

}  // namespace kiv::platform
