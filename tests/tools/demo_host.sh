#!/usr/bin/env bash
# The demo host over generated input, as the README's main command runs it but
# smaller: an enrollment that completes and prints its container; one that
# cannot (every utterance rejected) and must end non-zero leaving --out as it was;
# one whose --out cannot be created, refused before any audio is fed; and
# recordings that are not what the reader takes.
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
grep -q "keyword check: .*energy gate: any loud sound passes" "$work/out.txt" || fail "check line"
grep -q "attempt 1 .*accepted (1 of 2 collected" "$work/out.txt" || fail "first attempt"
grep -q "attempt 2 .*accepted (2 of 2 collected" "$work/out.txt" || fail "second attempt"
grep -q "confidence" "$work/out.txt" && fail "progress printed as a confidence"
grep -q "header: format version 10001, 2 segments" "$work/out.txt" || fail "container header"
grep -q "folder: $work/in/" "$work/out.txt" || fail "folder text"
[ "$(grep -c ', valid' "$work/dbg/diagnosis.txt")" -eq 2 ] || fail "diagnosis.txt"

# A failing run leaves what --out names untouched and no temporary file beside it.
mkdir "$work/keep"
echo "earlier model" >"$work/keep/model.bin"
if "$demo" --input "$work/reject" --debug "$work/dbg2" --out "$work/keep/model.bin" \
  --recording "$work/rec.raw" >"$work/out.txt" 2>&1; then
  fail "an enrollment without accepted utterances exited 0"
fi
[ "$(grep -c 'mismatched' "$work/out.txt")" -eq 2 ] || fail "mismatched lines"
grep -q "recording ended after 0 of 5 utterances" "$work/out.txt" || fail "end message"
grep -q "second of silence after the last utterance" "$work/out.txt" || fail "silence hint"
[ "$(cat "$work/keep/model.bin")" = "earlier model" ] || fail "--out was changed"
[ "$(ls -A "$work/keep")" = "model.bin" ] || fail "left behind: $(ls -A "$work/keep")"

# An --out that cannot be created is found before the recording is fed.
if "$demo" --input "$work/in" --debug "$work/dbg3" --out "$work/rec.raw/x.bin" \
  --recording "$work/rec.raw" >"$work/out.txt" 2>&1; then
  fail "an unwritable --out exited 0"
fi
grep -q "cannot create a temporary file in $work/rec.raw/ .*Not a directory" "$work/out.txt" ||
  fail "unwritable --out message"
grep -q "attempt" "$work/out.txt" && fail "audio fed before --out was checked"

# A recording in another format is refused, naming it; raw samples need asking for.
cp "$work/rec.raw" "$work/rec.bin"
printf 'fLaC\0\0\0\0' >"$work/rec.flac"
for rec in rec.bin:"unknown format" rec.flac:"FLAC"; do
  if "$demo" --input "$work/in" --debug "$work/dbg3" --out "$work/m.bin" \
    --recording "$work/${rec%%:*}" >"$work/out.txt" 2>&1; then
    fail "${rec%%:*} was read"
  fi
  grep -q "not a WAV file but .*${rec#*:}" "$work/out.txt" || fail "${rec%%:*} message"
done
"$demo" --input "$work/in" --debug "$work/dbg4" --out "$work/m.bin" --recording "$work/rec.bin" \
  --raw --utterances 2 >"$work/out.txt" 2>&1 || fail "--raw exited $?"
[ -s "$work/m.bin" ] || fail "--raw model"
[ -z "$(find "$work" -maxdepth 1 -name '.m.bin.*')" ] || fail "temporary file left by --raw"
echo "demo host: every run as expected"
