// The exported interface: the call-order state machine and the exception latch.
// No exception leaves these functions.
#include <cstdio>
#include <initializer_list>

#include "enroll/KIVE_Trainer_state.h"
#include "enroll/TRB_Trainer_Formal.h"
#include "kive_trainer.h"

namespace {

// Each exported call is checked against one global state, forwarded to the formal layer, and moves
// the state only as the outcome allows. A normal run goes 0, 1, 3, then alternates between 4 and 3
// through inputSignal and diagnose until an utterance is accepted (5) or all are collected (6);
// enroll then gives 8 and release 9. A caught exception sets a latch that makes the other calls
// answer 0 or an empty text until init, release or backgroundUpdate clears it. State and latch are
// plain globals without a lock, so calls must not overlap.
enum State {
  kLoaded = 0,
  kInitialised = 1,
  kBetweenAttempts = 2,
  kListening = 3,
  kBlockFed = 4,
  kUtteranceAccepted = 5,
  kAllCollected = 6,
  kReserved = 7,  // accepted by enroll, getCurUtterance and release; nothing enters it
  kModelWritten = 8,
  kReleased = 9,
};

int g_state = kLoaded;
bool g_exception = false;

bool StateIn(std::initializer_list<int> states) {
  for (int s : states) {
    if (s == g_state) return true;
  }
  return false;
}

// A misplaced call gets 0 and marks the error singleton, but leaves g_state alone and does not set
// the exception latch, so the right call can still follow.
int Refuse(const char* name) {
  TRB_error_singleton_set(1);
  std::printf("[E] %s: Wrong API Call Flow! PrevState(%d)", name, g_state);
  return 0;
}

// Runs a call of the formal layer; an exception sets the latch and gives 0.
template <class Call>
int Guarded(Call call) {
  try {
    return call();
  } catch (...) {
    g_exception = true;
    return 0;
  }
}

// Runs a state-changing call: the new state is taken only when it succeeds.
template <class Call>
int Transition(int next_state, Call call) {
  const int result = Guarded(call);
  // Failure is exactly 0, returned or made from an exception; a negative result still moves the
  // state.
  if (result != 0) g_state = next_state;
  return result;
}

}  // namespace

namespace kiv::trainer {

int CurrentState() { return g_state; }
bool ExceptionLatched() { return g_exception; }
void ResetForTesting() {
  g_state = kLoaded;
  g_exception = false;
  TRB_error_singleton_reset();
}

}  // namespace kiv::trainer

extern "C" {

int KIVE_Trainer_init(const KIVE_Trainer_init_parameters* params) {
  // Cleared before the order check, so even a refused init drops the latch.
  g_exception = false;
  if (!StateIn({kLoaded, kReleased})) return Refuse(__func__);
  return Transition(kInitialised, [&] { return TRB_Trainer_Formal_init(params); });
}

int KIVE_Trainer_pushToTalk(void) {
  if (g_exception) return 0;
  if (!StateIn({kInitialised, kBetweenAttempts})) return Refuse(__func__);
  return Transition(kListening, [] { return TRB_Trainer_Formal_pushToTalk(); });
}

int KIVE_Trainer_inputSignal(int channel, const short* pcm, int n) {
  if (g_exception) return 0;
  // kBlockFed is not in the list: after one block has been taken, diagnose must answer it before
  // the next is accepted.
  if (!StateIn({kInitialised, kBetweenAttempts, kListening})) return Refuse(__func__);
  return Transition(kBlockFed, [&] { return TRB_Trainer_Formal_inputSignal(channel, pcm, n); });
}

int KIVE_Trainer_diagnose(int* confidence) {
  if (g_exception) return 0;
  if (!StateIn({kBlockFed})) return Refuse(__func__);
  // Guarded instead of Transition, because the next state depends on which status comes back.
  const int status = Guarded([&] { return TRB_Trainer_Formal_diagnose(confidence); });
  switch (status) {
    case kive_bad:
      return 0;
    case kive_continue:
      g_state = kListening;
      return status;
    case kive_timeout:
    case 10005:
    case 10006:
    case 10007:
    case kive_mismatched:
    case kive_not_recording:
      g_state = kBetweenAttempts;
      return status;
    case kive_utterance_accepted:
      g_state = kUtteranceAccepted;
      return status;
    case kive_ready_to_enroll:
      g_state = kAllCollected;
      return status;
    // An unlisted status gives -1 and stays in kBlockFed, from where diagnose can be called again.
    default:
      return -1;
  }
}

int KIVE_Trainer_getCurUtterance(short** pcm, int* n) {
  if (g_exception) return 0;
  if (!StateIn({kUtteranceAccepted, kAllCollected, kReserved, kModelWritten})) {
    return Refuse(__func__);
  }
  const int result = Guarded([&] { return TRB_Trainer_Formal_getCurUtterance(pcm, n); });
  // Fetching the utterance opens the next attempt: 5 becomes 2, where pushToTalk and inputSignal
  // are accepted. In the later states nothing moves, so enroll stays possible after a fetch.
  if (result != 0 && g_state == kUtteranceAccepted) g_state = kBetweenAttempts;
  return result;
}

int KIVE_Trainer_enroll(int outputFd) {
  if (g_exception) return 0;
  if (!StateIn({kAllCollected, kReserved})) return Refuse(__func__);
  // A failed enroll keeps the earlier state and may be called again.
  return Transition(kModelWritten, [&] { return TRB_Trainer_Formal_enroll(outputFd); });
}

int KIVE_Trainer_release(void) {
  g_exception = false;
  if (!StateIn({kInitialised, kBetweenAttempts, kListening, kUtteranceAccepted, kAllCollected,
                kReserved, kModelWritten})) {
    return Refuse(__func__);
  }
  return Transition(kReleased, [] { return TRB_Trainer_Formal_release(); });
}

int KIVE_Trainer_backgroundUpdate(const KIVE_Trainer_init_parameters* params, const char* pcmPath,
                                  int outputFd, int* confidence) {
  g_exception = false;
  if (!StateIn({kLoaded, kReleased})) return Refuse(__func__);
  // The whole update is one call ending in kReleased; a failure keeps the old state, which also
  // permits init or another update.
  return Transition(kReleased, [&] {
    return TRB_Trainer_Formal_backgroundUpdate(params, pcmPath, outputFd, confidence);
  });
}

const char* KIVE_Trainer_version(void) {
  static const char kEmpty[] = "";
  if (g_exception) return kEmpty;
  try {
    return TRB_Trainer_Formal_version();
  } catch (...) {
    g_exception = true;
    return kEmpty;
  }
}

int KIVE_Trainer_setArg(int id, KIVE_Trainer_ArgValue value, int size) {
  if (g_exception) return 0;
  return Guarded([&] { return TRB_Trainer_Formal_setArg(id, value, size); });
}

int KIVE_Trainer_getArg(int id, KIVE_Trainer_ArgValue* value, int* size) {
  if (g_exception) return 0;
  // Only these two ids depend on the call order; other ids are passed on in whatever state the
  // interface is.
  if ((id == KIVE_ARG_FLOAT_20004 || id == KIVE_ARG_FLOAT_20005) &&
      !StateIn({kBetweenAttempts, kUtteranceAccepted, kAllCollected})) {
    return Refuse(__func__);
  }
  return Guarded([&] { return TRB_Trainer_Formal_getArg(id, value, size); });
}

}  // extern "C"
