#!/usr/bin/env python3
"""Goldens for the sliding-window CMVN test, computed in double from the definition.

Writes into tests/data/features/ (row-major, little-endian float32, 200 x 40):
  cmvn_sliding_input.f32     the input frames
  cmvn_sliding_expected.f32  their normalisation with a 121-frame window, 90 frames
                             of left context

Frame t is normalised with the population mean and deviation of frames
t-90 .. t+30, the window clamped into the utterance: frames 0..90 share the first
121 frames, the last 30 frames the last 121. Column 7 is the constant 7.25, which
must come out as exactly 0.

The FFT needs no file: its test compares with a double DFT computed in place.

Run from anywhere: /usr/bin/python3 tools/reference/cmvn_fft_reference.py
"""
from pathlib import Path

import numpy as np

FRAMES = 200
DIM = 40
WINDOW = 121
LEFT = 90
CONSTANT_COLUMN = 7
CONSTANT_VALUE = 7.25  # dyadic: every sum of it is exact in float

OUT_DIR = Path(__file__).resolve().parents[2] / "tests" / "data" / "features"


def make_input() -> np.ndarray:
    rng = np.random.default_rng(20240417)
    # Log-mel-like columns: an offset and a spread of their own.
    offset = rng.uniform(-6.0, 6.0, size=DIM)
    spread = rng.uniform(0.5, 3.0, size=DIM)
    x = offset + spread * rng.standard_normal((FRAMES, DIM))
    x[:, CONSTANT_COLUMN] = CONSTANT_VALUE
    return x.astype(np.float32)


def sliding_cmvn(x: np.ndarray) -> np.ndarray:
    frames = x.shape[0]
    xd = x.astype(np.float64)
    out = np.empty_like(xd)
    for t in range(frames):
        if frames <= WINDOW:
            start, stop = 0, frames
        else:
            start = min(max(t - LEFT, 0), frames - WINDOW)
            stop = start + WINDOW
        w = xd[start:stop]
        mean = w.mean(axis=0)
        var = ((w - mean) ** 2).mean(axis=0)
        d = xd[t] - mean
        safe = np.where(var > 0.0, var, 1.0)
        out[t] = np.where(var > 0.0, d / np.sqrt(safe), d)
    return out.astype(np.float32)


def main() -> None:
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    x = make_input()
    y = sliding_cmvn(x)
    assert np.all(y[:, CONSTANT_COLUMN] == 0.0)
    x.astype("<f4").tofile(OUT_DIR / "cmvn_sliding_input.f32")
    y.astype("<f4").tofile(OUT_DIR / "cmvn_sliding_expected.f32")
    print(f"wrote {OUT_DIR}/cmvn_sliding_{{input,expected}}.f32 ({FRAMES} x {DIM})")


if __name__ == "__main__":
    main()
