#include "support/LogCapture.h"

#include "platform/Log.h"

namespace kiv::test {

LogCapture::LogCapture() { platform::SetLogSink(&LogCapture::Sink, this); }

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

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace kiv::test
