// A scripted enrollment service linked under the formal layer in tests: queued
// results, records and confidences, a throw on demand and a log of every call.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "enroll/P23_enroll_types.h"

namespace kiv::test {

struct FakeEnrollService {
  // Queued results per call name ("init", "pushToTalk", "inputMic", "diagnose",
  // "constructEnrollData", "getCurUtterance", "enroll", "release", "setIntValueArg",
  // ...). An empty queue answers 1; diagnose answers 10002 and constructEnrollData
  // the status of the record it is given.
  std::map<std::string, std::deque<int>> results;
  // Statuses that diagnose writes into its record; when empty, its own result.
  std::deque<unsigned> record_statuses;
  // What getConfidenceToEnroll writes.
  int confidence = 0;
  // What constructEnrollData writes through its confidence, one per call; when
  // empty it leaves the confidence alone.
  std::deque<int> construct_confidences;
  // Calls that throw std::logic_error instead of answering.
  std::set<std::string> throws;
  // Runs at the start of every diagnose (lets a test change the world mid-run).
  std::function<void(int call_index)> on_diagnose;

  // Names of the calls in order, and their arguments where a test needs them.
  std::vector<std::string> calls;
  std::vector<std::vector<short>> blocks;  // samples of each inputMic
  std::vector<int> channels;               // channel of each inputMic
  std::vector<int> enroll_fds;
  std::vector<std::pair<int, int>> int_args_set;
  std::vector<std::pair<int, float>> float_args_set;
  std::map<int, int> int_args;      // getIntValueArg answers
  std::map<int, float> float_args;  // getFloatValueArg answers
  std::string init_input_folder;
  std::string init_debug_folder;
  P23_enroll_init_parameters init_params{};
  // memcheck_release_impl's answer at each release (1: nothing was left behind).
  std::vector<int> tracker_release_results;
  std::vector<short> utterance = std::vector<short>(480, 7);

  int count(const std::string& name) const;
};

// The one instance the fake's functions use; Reset restores a fresh one.
FakeEnrollService& Fake();
void ResetFake();

}  // namespace kiv::test
