// Captures the lines of the platform log for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kiv::test {

struct LogLine {
  int priority;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // The texts only, in order.
  std::vector<std::string> texts() const;
  void clear();

 private:
  static void Sink(int priority, const char* tag, const char* text, void* user);
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// True when text is the check line of cond with tag, naming func, from source file
// (any line number).
bool IsCheckLine(const std::string& text, const std::string& tag, const std::string& cond,
                 const std::string& file, const std::string& func);

}  // namespace kiv::test
