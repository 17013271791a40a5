#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given number of seconds each,
# starting from its committed seed corpus fuzz/corpus/<target>/. New inputs go to
# a scratch folder, not into the committed corpus. Exits non-zero on any finding
# (the reproducer is kept under <build>/fuzz/findings/<target>/).
#
#   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DKIVE_BUILD_FUZZ=ON -DKIVE_BUILD_TESTS=OFF
#   cmake --build build/fuzz --target fuzz_targets
#   scripts/fuzz.sh build/fuzz 30
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 2 ]; then
  echo "usage: $0 <fuzz build folder> <seconds per target>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2

targets=()
for dir in "$root"/fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done
# A built target without a seed corpus would silently go unfuzzed.
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  if [ ! -d "$root/fuzz/corpus/$name" ]; then
    echo "fuzz target $name has no corpus under fuzz/corpus/" >&2
    exit 1
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The symbolizer for readable reports, where one is installed.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer-14 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-14)
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for name in "${targets[@]}"; do
  exe="$build/fuzz/$name"
  if [ ! -x "$exe" ]; then
    echo "missing fuzz target $exe (build the fuzz_targets target)" >&2
    status=1
    continue
  fi
  findings="$build/fuzz/findings/$name"
  mkdir -p "$scratch/$name" "$findings"
  echo "== $name: ${seconds}s"
  if "$exe" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" \
      "$scratch/$name" "$root/fuzz/corpus/$name" >"$scratch/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$scratch/$name.log" || true
  else
    echo "finding in $name; reproducer in $findings/" >&2
    tail -n 60 "$scratch/$name.log" >&2
    status=1
  fi
done
exit $status
