// The interface's call-order state, visible to the library's own tests.
#pragma once

namespace kiv::trainer {

int CurrentState();
bool ExceptionLatched();
// Back to the state of a freshly loaded library (both latches clear, state 0).
void ResetForTesting();

}  // namespace kiv::trainer
