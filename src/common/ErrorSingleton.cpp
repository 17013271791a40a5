#include "trb_error_singleton.h"

namespace {
// Written only from the host's thread, like the rest of the interface state.
int g_error_latch = 0;
}  // namespace

extern "C" {

void TRB_error_singleton_set(int value) { g_error_latch = value; }
void TRB_error_singleton_reset(void) { g_error_latch = 0; }
int TRB_error_singleton_get(void) { return g_error_latch; }

}
