#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build, starting from its committed seed corpus
# fuzz/corpus/<target>/, several targets at once (one per core). New inputs go to a
# scratch folder, not into the committed corpus. Prints the inputs each target ran;
# exits non-zero on any finding (the reproducer is kept under
# <build>/fuzz/findings/<target>/) and when a target ran fewer than 10000 inputs.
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

# Fewer inputs than this is a failure: a target that slowed down would otherwise
# pass having hardly been fuzzed.
min_inputs=10000
# A target far slower per input than the others gets a budget of inputs instead of
# the seconds, with a time limit of its own (the replay target: an input that
# collects an utterance makes the Enroller initialise again, and its init
# allocates every slot of its store).
declare -A input_budget=([fuzz_replay_script]=10000)
input_budget_seconds=$((seconds * 20))

targets=()
for dir in "$root"/fuzz/corpus/*/; do
  name=$(basename "$dir")
  # The long runs first, so that the short ones fill the other cores meanwhile.
  if [ -n "${input_budget[$name]:-}" ]; then
    targets=("$name" ${targets[@]+"${targets[@]}"})
  else
    targets+=("$name")
  fi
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

run_target() {
  local name=$1 exe=$2
  local budget=(-max_total_time="$seconds")
  if [ -n "${input_budget[$name]:-}" ]; then
    budget=(-runs="${input_budget[$name]}" -max_total_time="$input_budget_seconds")
  fi
  mkdir -p "$scratch/$name" "$build/fuzz/findings/$name"
  local rc=0
  "$exe" "${budget[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/findings/$name/" "$scratch/$name" "$root/fuzz/corpus/$name" \
    >"$scratch/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$scratch/$name.rc"
}

status=0
jobs=$(nproc)
running=0
for name in "${targets[@]}"; do
  exe="$build/fuzz/$name"
  if [ ! -x "$exe" ]; then
    echo "missing fuzz target $exe (build the fuzz_targets target)" >&2
    status=1
    continue
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" "$exe" &
  running=$((running + 1))
done
wait

for name in "${targets[@]}"; do
  [ -f "$scratch/$name.rc" ] || continue
  log="$scratch/$name.log"
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  echo "== $name: ${inputs:-?} inputs in ${took:-?} s"
  if [ "$(cat "$scratch/$name.rc")" != 0 ]; then
    echo "finding in $name; reproducer in $build/fuzz/findings/$name/" >&2
    tail -n 60 "$log" >&2
    status=1
  elif [ "${inputs:-0}" -lt "$min_inputs" ]; then
    echo "$name ran ${inputs:-0} inputs, fewer than $min_inputs" >&2
    status=1
  fi
done
exit $status
