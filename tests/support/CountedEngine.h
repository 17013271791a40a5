// Counts the convolution engine's starts and stops around the real ones while it
// is in place: FastNet's reference count, seen from the engine.
#pragma once

#include "nnet/FastNetSeam.h"

namespace kiv::test {

class CountedEngine {
 public:
  CountedEngine() {
    starts = stops = 0;
    real_ = fastnet_set_engine(FastnetEngine{});
    fastnet_set_engine(FastnetEngine{&Start, &Stop, real_.convolution_inference});
  }
  ~CountedEngine() { fastnet_set_engine(real_); }
  CountedEngine(const CountedEngine&) = delete;
  CountedEngine& operator=(const CountedEngine&) = delete;

  // Started and not stopped again.
  static int Running() { return starts - stops; }

  static inline int starts = 0;
  static inline int stops = 0;

 private:
  static nnp_status Start() {
    ++starts;
    return real_.initialize();
  }
  static nnp_status Stop() {
    ++stops;
    return real_.deinitialize();
  }
  static inline FastnetEngine real_{};
};

}  // namespace kiv::test
