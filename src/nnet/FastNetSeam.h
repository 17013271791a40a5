// The engine functions that FastNet calls, replaceable so that tests can count
// the calls and force statuses. Internal: only FastNet and its tests include it.
#pragma once

#ifdef KIVE_SYSTEM_NNPACK
#include <nnpack.h>
#else
#include "platform/nnpack.h"
#endif

struct FastnetEngine {
  decltype(&nnp_initialize) initialize;
  decltype(&nnp_deinitialize) deinitialize;
  decltype(&nnp_convolution_inference) convolution_inference;
};

// Installs engine and returns the one it replaces (at first the engine's own
// functions). Not thread-safe: call it only while no convolution runs.
FastnetEngine fastnet_set_engine(const FastnetEngine& engine);
