#!/usr/bin/env bash
# The main job: installs what is missing, builds, generates a demo input folder and
# a spoken recording of five utterances, and runs one enrollment over it through
# the library's C interface with the demo host program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KIVE_DEMO_BUILD:-$root/build/demo}
work=${KIVE_DEMO_DIR:-$root/build/demo-run}

"$root/scripts/install-deps.sh"

echo "== build (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kive_gen kive_demo

# A fresh run each time: the enrollment truncates diagnosis.txt but leaves older
# dumps behind.
rm -rf "$work"
mkdir -p "$work"
echo "== input folder: two sub-models of the small network, 3 noises, 20 background recordings"
"$build/tools/kive_gen" folder --out "$work/input" --sub-models 2 --noises 3 --bkd 20 \
  --network-kind small --seed 1
echo "== recording: five spoken utterances in floor noise"
"$build/tools/kive_gen" recordings --out "$work/recording.raw" --spoken --utterances 5 \
  --seed 1 >/dev/null

echo "== enrollment"
"$build/tools/kive_demo" --input "$work/input" --debug "$work/debug" \
  --out "$work/speaker_model.bin" --recording "$work/recording.raw" --utterances 5

echo "== the speaker model is $work/speaker_model.bin"
echo "   diagnosis.txt, the utterance dumps and the patch file are in $work/debug/"
