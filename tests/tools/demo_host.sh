#!/usr/bin/env bash
# The demo host over generated input, as the README's main command runs it but
# smaller: an enrollment that completes and prints its container, and one that
# cannot (every utterance rejected) and must end non-zero without a model.
set -euo pipefail
gen=$1
demo=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$gen" folder --out "$work/in" --sub-models 2 --noises 1 --bkd 2 --network-kind tiny >/dev/null
"$gen" folder --out "$work/reject" --sub-models 1 --noises 1 --bkd 2 --network-kind tiny \
  --verifier reject-all >/dev/null
"$gen" recordings --out "$work/rec.raw" --spoken --utterances 2 --seed 3 >/dev/null

fail() {
  echo "FAIL: $1" >&2
  cat "$work/out.txt" >&2
  exit 1
}

"$demo" --input "$work/in" --debug "$work/dbg" --out "$work/model.bin" \
  --recording "$work/rec.raw" --utterances 2 >"$work/out.txt" 2>&1 || fail "enrollment exited $?"
grep -q "attempt 1 .*accepted, confidence 50%" "$work/out.txt" || fail "first attempt"
grep -q "attempt 2 .*accepted, confidence 100%" "$work/out.txt" || fail "second attempt"
grep -q "header: format version 10001, 2 segments" "$work/out.txt" || fail "container header"
grep -q "folder: $work/in/" "$work/out.txt" || fail "folder text"
[ "$(grep -c ', valid' "$work/dbg/diagnosis.txt")" -eq 2 ] || fail "diagnosis.txt"

if "$demo" --input "$work/reject" --debug "$work/dbg2" --out "$work/none.bin" \
  --recording "$work/rec.raw" >"$work/out.txt" 2>&1; then
  fail "an enrollment without accepted utterances exited 0"
fi
[ "$(grep -c 'mismatched' "$work/out.txt")" -eq 2 ] || fail "mismatched lines"
grep -q "recording ended after 0 of 5 utterances" "$work/out.txt" || fail "end message"
[ ! -e "$work/none.bin" ] || fail "a model was written"
echo "demo host: both runs as expected"
