/*
 * Makes the object the platform log's sink for its lifetime. Sink copies each line into a list,
 * and the mutex guards that list against readers on other threads, which get copies.
 */
#include "support/LogCapture.h"

#include "platform/Log.h"

namespace kiv::test {

LogCapture::LogCapture() { platform::SetLogSink(&LogCapture::Sink, this); }

// Sets a null sink, not the one that was there before, so captures do not nest.
LogCapture::~LogCapture() { platform::SetLogSink(nullptr, nullptr); }

void LogCapture::Sink(int priority, const char* tag, const char* text, void* user) {
  auto* self = static_cast<LogCapture*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back(LogLine{priority, tag, text});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const LogLine& line : lines_) out.push_back(line.text);
  return out;
}

bool IsCheckLine(const std::string& text, const std::string& tag, const std::string& cond,
                 const std::string& file, const std::string& func) {
  const std::string head = tag + ": CHECK(" + cond + ") fails: \"" + file + "\", ";
  const std::string tail = "L: " + func + "\n\n";
  // At least one character must remain for the line number: an empty remainder would pass the
  // digit test below, and a shorter text would make the substr length wrap around.
  if (text.size() <= head.size() + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string line = text.substr(head.size(), text.size() - head.size() - tail.size());
  return line.find_first_not_of("0123456789") == std::string::npos;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace kiv::test
