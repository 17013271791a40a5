// The platform log: Android's log on the device, standard error elsewhere.
// Every check and error line of the library goes through LogPrint.
#pragma once

#include <cstdarg>

namespace kiv::platform {

constexpr int kLogPriorityError = 6;  // ANDROID_LOG_ERROR

int LogPrint(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int LogVPrint(int priority, const char* tag, const char* format, va_list args);

// A sink receives every line instead of the platform log (tests capture lines).
// Passing nullptr restores the platform log.
using LogSink = void (*)(int priority, const char* tag, const char* text, void* user);
void SetLogSink(LogSink sink, void* user);

}  // namespace kiv::platform
