/*
 * Stands in for the enrollment service by defining its C functions over one shared script and log.
 * Each call records its name and takes its next queued result, or a default when the queue is
 * empty; a name marked to throw raises std::logic_error instead. Tests fill the script through
 * Fake(), run the layer above, then read back the recorded calls and arguments. Init and release
 * also start and stop the memory tracker, so they must be paired as with the real service.
 * ResetFake between tests keeps one script from leaking into the next.
 */
#include <unistd.h>

#include "doubles/FakeEnrollService.h"

#include <algorithm>
#include <stdexcept>

#include "enroll/KIV_I_AP_enroll.h"
#include "kiv_memcheck.h"

namespace kiv::test {
namespace {

FakeEnrollService g_fake;

// The call is logged before the throw, so a throwing call still counts, and its queued result
// stays for the next one.
int Answer(const char* name, int fallback) {
  g_fake.calls.push_back(name);
  if (g_fake.throws.count(name)) throw std::logic_error(std::string("fake ") + name);
  auto& queue = g_fake.results[name];
  if (queue.empty()) return fallback;
  const int result = queue.front();
  queue.pop_front();
  return result;
}

}  // namespace

FakeEnrollService& Fake() { return g_fake; }
// Assigns into the same object, so references obtained from Fake() stay valid while queues, logs
// and callbacks are cleared.
void ResetFake() { g_fake = FakeEnrollService{}; }

int FakeEnrollService::count(const std::string& name) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace kiv::test

using kiv::test::Answer;
using kiv::test::g_fake;

extern "C" {

// Like the real service, init starts the tracker and release stops it.
int KIV_I_AP_enroll_init(const P23_enroll_init_parameters* parameters) {
  // Starts before the scripted answer, so the tracker runs even when init is told to fail or
  // throw.
  memcheck_init_impl(__FILE__, __LINE__, __func__);
  g_fake.init_params = *parameters;
  // Folder names are copied because init_params keeps only the caller's pointers. Both must be
  // non-null.
  g_fake.init_input_folder = parameters->inputFolder;
  g_fake.init_debug_folder = parameters->debugFolder;
  return Answer("init", 1);
}

int KIV_I_AP_enroll_pushToTalk(void) { return Answer("pushToTalk", 1); }

int KIV_I_AP_enroll_inputMic(int channel, const short* signal, int sampleNumber) {
  g_fake.channels.push_back(channel);
  g_fake.blocks.emplace_back(signal, signal + sampleNumber);
  return Answer("inputMic", 1);
}

int KIV_I_AP_enroll_diagnose(P23_enroll_diagnosis_result* result) {
  // Runs before this call is logged, so the first diagnose passes index 0.
  if (g_fake.on_diagnose) g_fake.on_diagnose(g_fake.count("diagnose"));
  const int answer = Answer("diagnose", 10002);
  // The record normally repeats the result; a queued status lets the two disagree. A throw above
  // leaves the record unwritten.
  unsigned status = static_cast<unsigned>(answer);
  if (!g_fake.record_statuses.empty()) {
    status = g_fake.record_statuses.front();
    g_fake.record_statuses.pop_front();
  }
  result->status = status;
  return answer;
}

int KIV_I_AP_enroll_constructEnrollData(int* confidence,
                                        const P23_enroll_diagnosis_result* result) {
  const int answer = Answer("constructEnrollData", static_cast<int>(result->status));
  if (!g_fake.construct_confidences.empty()) {
    *confidence = g_fake.construct_confidences.front();
    g_fake.construct_confidences.pop_front();
  }
  return answer;
}

int KIV_I_AP_enroll_getConfidenceToEnroll(int* confidence) {
  *confidence = g_fake.confidence;
  // The confidence is written before answering, so it is set even when the scripted result is a
  // failure.
  return Answer("getConfidenceToEnroll", 1);
}

// Hands out the fake's own buffer: resizing utterance or calling ResetFake invalidates the
// pointer.
int KIV_I_AP_enroll_getCurUtterance(short** pcm, int* sampleNum) {
  *pcm = g_fake.utterance.data();
  *sampleNum = static_cast<int>(g_fake.utterance.size());
  return Answer("getCurUtterance", 1);
}

int KIV_I_AP_enroll_enroll(int outputFd) {
  g_fake.enroll_fds.push_back(outputFd);
  // The real service owns the descriptor from here: it is closed on every return.
  if (outputFd >= 0) close(outputFd);
  // Answering after the close means a scripted throw also leaves the descriptor closed.
  return Answer("enroll", 1);
}

int KIV_I_AP_enroll_release(void) {
  // A scripted throw leaves here, with the tracker still running and no release result recorded.
  const int result = Answer("release", 1);
  g_fake.tracker_release_results.push_back(memcheck_release_impl(__FILE__, __LINE__, __func__));
  return result;
}

const char* KIV_I_AP_enroll_version(void) {
  // Logs and throws by hand, because Answer can only return an int.
  g_fake.calls.push_back("version");
  if (g_fake.throws.count("version")) throw std::logic_error("fake version");
  return "5.3.NNNN";
}

int KIV_I_AP_enroll_setIntValueArg(int id, int value) {
  g_fake.int_args_set.emplace_back(id, value);
  return Answer("setIntValueArg", 1);
}

int KIV_I_AP_enroll_setFloatValueArg(int id, float value) {
  g_fake.float_args_set.emplace_back(id, value);
  return Answer("setFloatValueArg", 1);
}

int KIV_I_AP_enroll_setFloatArrayArg(int, const float*, int) {
  return Answer("setFloatArrayArg", 1);
}

int KIV_I_AP_enroll_getIntValueArg(int id, int* value) {
  // An unknown id leaves the caller's value untouched, yet the call still answers 1 by default.
  auto it = g_fake.int_args.find(id);
  if (it != g_fake.int_args.end()) *value = it->second;
  return Answer("getIntValueArg", 1);
}

int KIV_I_AP_enroll_getFloatValueArg(int id, float* value) {
  auto it = g_fake.float_args.find(id);
  if (it != g_fake.float_args.end()) *value = it->second;
  return Answer("getFloatValueArg", 1);
}

int KIV_I_AP_enroll_getFloatArrayArg(int, float** value, int* size) {
  // Static, so the pointer handed out stays valid after the return.
  static float zero[1] = {0.0f};
  *value = zero;
  *size = 1;
  return Answer("getFloatArrayArg", 1);
}

}  // extern "C"
