#!/usr/bin/python3
"""Reference of the log-mel front end, written from its definition in plain numpy
(double-precision FFT, straightforward loops), and the generator of the goldens that
the C++ tests compare with.

    /usr/bin/python3 tools/reference/mfcc_reference.py tests/data/features

Writes, little-endian:
  mfcc_input.pcm        48000 int16 samples: silence, then a voiced signal with noise
  mfcc_raw_frames.f32   299 x 40 float32, the raw log-mel frames of the 300 hops
  mfcc_noise_level.f32  299 float32, the noise level after each emitting hop
  mfcc_whole_utt.f32    120 x 40 float32, frames 80..199 normalised together
"""
import math
import os
import sys

import numpy as np

F32 = np.float32
HOP, FRAME, NFFT, DIM = 160, 400, 512, 40
PRIMING = 80
LOG_FLOOR = F32(1.9287e-22)


def dither_if_silent(block):
    if np.any(block != 0):
        return block, False
    return np.array([int(2.0 * math.sin(k) - 1.0) for k in range(len(block))], np.int16), True


def mel_edge_bins():
    bins = []
    for i in range(42):
        mel = F32(float(F32(68.49449)) * i + float(F32(31.748415)))
        hz = F32(700.0 * 2.0 ** (float(mel) / 2595.0 * math.log2(10.0)) - 700.0)
        bins.append(int(float(F32(hz * F32(0.032))) + 0.5))
    return bins


def mel_bank():
    """40 x 257 weight matrix of the triangular windows."""
    b = mel_edge_bins()
    bank = np.zeros((40, NFFT // 2 + 1), F32)
    for i in range(40):
        start, peak, end = b[i], b[i + 1], b[i + 2]
        a, e = peak - start, end - peak + 1
        for j in range(a + 1):
            bank[i, start + j] = F32(j + 1) / F32(a + 1)
        for k in range(1, e):
            bank[i, start + a + k] = F32(e - k) / F32(e)
    return bank


def hamming():
    half = np.array([F32(0.54 - 0.46 * math.cos(2.0 * math.pi * n / 399.0)) for n in range(200)],
                    F32)
    return np.concatenate([half, half[::-1]])


def log_or_floor(x):
    return F32(math.log(float(x))) if x >= LOG_FLOOR else F32(-50.0)


def front_end(pcm):
    """Raw log-mel frames and the noise level after each frame."""
    hops = [pcm[i:i + HOP] for i in range(0, len(pcm), HOP)]
    stream, silent = [np.zeros(PRIMING, np.int16)], []
    for h in hops:
        d, s = dither_if_silent(h)
        stream.append(d)
        silent.append(s)
    x = np.concatenate(stream).astype(np.float64)
    # DC blocker from zero state over the whole stream, priming zeros included.
    z = np.zeros(len(x), F32)
    prev_x, prev_z = 0.0, 0.0
    for t in range(len(x)):
        d = float(F32(F32(x[t]) - F32(prev_x)))
        prev_z = float(F32(0.999 * prev_z + d))
        z[t] = prev_z
        prev_x = x[t]
    window, bank = hamming(), mel_bank()
    frames, noise, energies = [], [], []
    for k in range(len(hops) - 1):
        s0 = HOP * k
        cur = z[s0:s0 + FRAME].astype(np.float64)
        prev = np.concatenate([[0.0] if s0 == 0 else [float(z[s0 - 1])],
                               z[s0:s0 + FRAME - 1].astype(np.float64)])
        frame = (cur - 0.97 * prev).astype(F32) * window
        spectrum = np.fft.rfft(np.concatenate([frame, np.zeros(NFFT - FRAME, F32)]).astype(np.float64))
        mag = np.abs(spectrum).astype(F32)
        band = np.cumsum(mag[6:128], dtype=F32)[-1]
        # Hop k + 1 completes frame k; its energy counts unless it was silent.
        if not silent[k + 1]:
            energies.append(log_or_floor(band))
        if energies:
            recent = sorted(energies[-600:])
            noise.append(recent[int(len(recent) * 0.1)])
        else:
            noise.append(F32(-50.0))
        mel = (bank.astype(np.float64) @ mag.astype(np.float64)).astype(F32)
        frames.append([log_or_floor(v) for v in mel])
    return np.array(frames, F32), np.array(noise, F32)


def normalise_together(frames):
    """One mean and variance per dimension over all frames (fewer than the window)."""
    x = frames.astype(np.float64)
    mean = x.mean(axis=0)
    var = (x * x).mean(axis=0) - mean * mean
    out = np.empty_like(x)
    for d in range(x.shape[1]):
        if var[d] > 2.0 ** -22:
            out[:, d] = (x[:, d] - mean[d]) / math.sqrt(var[d])
        else:
            out[:, d] = (x[:, d] - mean[d]) * 2048.0
    return out.astype(F32)


def test_signal():
    rng = np.random.RandomState(20261221)
    n = 48000
    t = np.arange(n) / 16000.0
    voiced = np.zeros(n)
    for h, amp in [(1, 3000), (2, 1800), (3, 1200), (5, 700), (8, 300)]:
        voiced += amp * np.sin(2 * math.pi * 140.0 * h * t * (1 + 0.05 * np.sin(2 * math.pi * 3 * t)))
    envelope = np.clip(np.sin(math.pi * (t - 0.4) / 2.2), 0, 1) ** 0.5
    signal = voiced * envelope + rng.normal(0, 60, n)
    signal[:4800] = 0  # 30 silent hops: dithered, out of the noise history
    signal[30000:30160] = 0  # one silent hop in the middle
    return np.clip(np.round(signal), -32768, 32767).astype(np.int16)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    pcm = test_signal()
    frames, noise = front_end(pcm)
    whole = normalise_together(frames[80:200])
    pcm.astype('<i2').tofile(os.path.join(folder, 'mfcc_input.pcm'))
    frames.astype('<f4').tofile(os.path.join(folder, 'mfcc_raw_frames.f32'))
    noise.astype('<f4').tofile(os.path.join(folder, 'mfcc_noise_level.f32'))
    whole.astype('<f4').tofile(os.path.join(folder, 'mfcc_whole_utt.f32'))
    print('edge bins', mel_edge_bins())
    print('frames', frames.shape, 'noise', noise[:3], noise[-3:])


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'tests/data/features')
