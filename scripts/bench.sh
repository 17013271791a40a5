#!/usr/bin/env bash
# Builds the optimised library with the benchmarks and runs the front end's; the
# others are then in build/release/bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DKIVE_BUILD_BENCH=ON
cmake --build "$root/build/release" -j "$(nproc)" --target bench_features bench_conv bench_nnet bench_pipeline \
  bench_enroll bench_verifier bench_service
"$root/build/release/bench/bench_features" "$@"
