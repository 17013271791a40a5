#!/usr/bin/env bash
# Cross-builds the library and its unit tests for 64-bit Arm Linux and runs them
# under user-mode emulation. Usage: test-aarch64.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVE_AARCH64_BUILD:-$root/build/aarch64}
toolchain=$root/cmake/toolchains/aarch64-linux-gnu.cmake
jobs=$(nproc)

# The cross compilers, the emulator and GoogleTest's sources, when missing.
packages=(cmake ninja-build g++-aarch64-linux-gnu qemu-user-static googletest libeigen3-dev binutils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  elif command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "missing packages and no root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y "${missing[@]}"
fi

# GoogleTest for the target, from Debian's sources, into a prefix of this build.
gtest_src=/usr/src/googletest
gtest_prefix=$build/deps/googletest
gtest_stamp=$gtest_prefix/.built-from
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if [ "$(cat "$gtest_stamp" 2>/dev/null)" != "$gtest_version" ]; then
  echo "== googletest $gtest_version for aarch64"
  rm -rf "$build/deps"
  cmake -S "$gtest_src" -B "$build/deps/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  cmake --build "$build/deps/googletest-build" -j "$jobs" --target install
  echo "$gtest_version" >"$gtest_stamp"
fi

echo "== aarch64 cross build"
# Eigen is header-only: the host's headers serve the target. The tests are listed
# when ctest starts (through the emulator), not at link time.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKIVE_WERROR=ON \
  -DKIVE_BUILD_TESTS=ON -DKIVE_BUILD_BENCH=OFF -DKIVE_BUILD_FUZZ=OFF \
  -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" \
  -DEigen3_DIR=/usr/share/eigen3/cmake \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST

# The test folder's programs (the unit tests) and the shared library that two of
# them check; not the tools or the benchmarks.
cmake --build "$build" -j "$jobs" --target tests/all kive_trainer

echo "== aarch64 unit tests (emulated)"
# A test program that was not built would carry no label and drop out of -L unit.
not_built=$(ctest --test-dir "$build" -N 2>/dev/null | { grep -E '^ *Test +#[0-9]+: .*_NOT_BUILT' || true; })
if [ -n "$not_built" ]; then
  echo "test programs not built:" >&2
  echo "$not_built" >&2
  exit 1
fi
# Emulation is 16-250 times slower than the host: a generous timeout for tests
# that set none.
# KIVE_EMULATED: the tests that read resident memory know it includes the emulator's.
(cd "$build" && KIVE_EMULATED=1 ctest --output-on-failure -j "$jobs" -L unit --timeout 1800 "$@")
