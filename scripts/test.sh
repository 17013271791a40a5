#!/usr/bin/env bash
# Installs what is missing, then builds and runs the tests: the normal build, the
# AddressSanitizer+UndefinedBehaviorSanitizer build, and the ThreadSanitizer build
# of the tests labelled for it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

jobs=$(nproc)
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DKIVE_WERROR=ON "$@"
}

echo "== normal build"
configure release -DKIVE_BUILD_BENCH=ON
cmake --build "$root/build/release" -j "$jobs"
(cd "$root/build/release" && ctest --output-on-failure -j "$jobs")

echo "== installed library, hosts built against it"
"$root/scripts/test-install.sh" "$root/build/release"

echo "== address and undefined-behaviour sanitizers"
configure asan -DKIVE_SANITIZE=address
cmake --build "$root/build/asan" -j "$jobs"
(cd "$root/build/asan" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")

echo "== thread sanitizer (tests labelled tsan)"
configure tsan -DKIVE_SANITIZE=thread
cmake --build "$root/build/tsan" -j "$jobs" --target tsan_tests
# TSan cannot map its shadow memory under the largest address randomisation.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
(cd "$root/build/tsan" && TSAN_OPTIONS=halt_on_error=1 "${run[@]}" ctest --output-on-failure -L tsan)

echo "== aarch64 cross build, unit tests under emulation"
"$root/scripts/test-aarch64.sh"

echo "== fuzz targets of the file readers (30 s each, the replay target 10000 inputs)"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DKIVE_BUILD_FUZZ=ON \
  -DKIVE_BUILD_TESTS=OFF
cmake --build "$root/build/fuzz" -j "$jobs" --target fuzz_targets
"$root/scripts/fuzz.sh" "$root/build/fuzz" 30

echo "== all tests passed"
