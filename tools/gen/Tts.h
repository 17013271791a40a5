// Spoken audio from espeak-ng and sox, for the generators. Their output changes
// between versions, so nothing may depend on its exact samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kive_gen {

// Voices that a stock espeak-ng install carries, men's and women's.
inline const char* const kVoices[] = {"en",       "en+f3", "en+m3", "en-us+f2",
                                      "en-us+m5", "en+f4", "en+m7", "en-gb-x-rp+f1"};
inline constexpr size_t kVoiceCount = sizeof(kVoices) / sizeof(kVoices[0]);

bool OnPath(const char* program);
// True when both espeak-ng and sox can be run.
bool TtsAvailable();

// Runs a program with its arguments, no shell in between; true when it exits 0.
bool Run(const std::vector<std::string>& args);

// Raw 16-bit little-endian samples; an odd last byte is dropped. False, with the
// path and the system's reason in *error when given, when it cannot be read.
bool ReadRaw(const std::string& path, std::vector<int16_t>* pcm, std::string* error);
// The same, empty when the file cannot be read.
std::vector<int16_t> ReadRaw(const std::string& path);

// Speaks text with an espeak-ng voice at wpm words per minute, resampled to 16 kHz
// mono. work is a scratch folder; sox's fixed seed makes the result repeatable.
// False, with the step that failed in *error when given, when no sound came.
bool Speak(const std::string& text, const std::string& voice, int wpm, const std::string& work,
           std::vector<int16_t>* pcm, std::string* error = nullptr);

}  // namespace kive_gen
