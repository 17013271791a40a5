#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are committed; run this again only to change them."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Speaker-model container.
def container_header(num_segment):
    h = struct.pack("<IIIxxxxxxxxxxxxII", 0xAD00, 0, 10001, 128, num_segment)
    return h + bytes(88) + struct.pack("<Q", 0xFFFFFFFFFFFFFFFF)


def segment(seg_id, size, version, end=0x0F0F0F0F0F0F0F0F):
    head = struct.pack("<IIQ", seg_id, size, version) + bytes(104) + struct.pack("<Q", end)
    return head + bytes((i * 7 + seg_id) & 0xFF for i in range(size))


two = segment(0xAD01, 128, 1) + segment(0xAD20, 256, 2)
write("fuzz_spk_model", "two_segments", container_header(2) + two)
write("fuzz_spk_model", "headerless", two)
write("fuzz_spk_model", "count_one_too_many", container_header(3) + two)
write("fuzz_spk_model", "any_order",
      container_header(3) + segment(0xAD40, 128, 3) + segment(0xAD02, 128, 4) + segment(0xAD10, 128, 5))
write("fuzz_spk_model", "bad_end_marker", container_header(1) + segment(0xAD01, 128, 0, end=0))
write("fuzz_spk_model", "head_cut_short", container_header(2) + segment(0xAD01, 128, 1) + segment(0xAD02, 128, 2)[:100])
write("fuzz_spk_model", "header_only", container_header(1))

# pn1: the coding header, then records scrambled with it. Swap-pair codes:
# 1 (0,1), 2 (0,2), 3 (0,3), 4 (1,2), 5 (1,3), 6 (2,3).
PAIRS = {1: (0, 1), 2: (0, 2), 3: (0, 3), 4: (1, 2), 5: (1, 3), 6: (2, 3)}


def coding_header(steps, num_instances=None):
    if num_instances is None:
        num_instances = len(steps)
    h = struct.pack("<i", 7) + b"Thu Jan  1 00:00:00 1970\n\0" + bytes(2)
    h += struct.pack("<iii", 40, num_instances, 12)
    for i in range(12):
        step = steps[i] if i < len(steps) else (0, (0, 0, 0, 0))
        h += struct.pack("<iiiii", step[0], *step[1])
    assert len(h) == 284
    return h


def encode(steps, record):
    r = bytearray(record)
    for code, offsets in steps:
        if code in PAIRS:
            p, q = PAIRS[code]
            a, b = offsets[p], offsets[q]
            r[a], r[b] = r[b], r[a]
    return bytes(r)


def record(section, key, value):
    return section.ljust(4, b"\0") + key.ljust(32, b"\0") + value


STEPS = [(1 + i % 6, ((i * 5) % 40, (i * 11 + 3) % 40, (i * 17 + 7) % 40, (i * 23 + 1) % 40))
         for i in range(12)]
RECORDS = [record(b"P25", b"Th_Main_Arr_0", struct.pack("<f", -3.25)),
           record(b"P25", b"Frames", struct.pack("<i", 42)),
           record(b"HMM", b"Frames", struct.pack("<i", 7))]
write("fuzz_pn1", "twelve_steps", coding_header(STEPS) + b"".join(encode(STEPS, r) for r in RECORDS))
write("fuzz_pn1", "no_steps", coding_header([]) + b"".join(RECORDS) + b"tail")
write("fuzz_pn1", "header_only", coding_header(STEPS))
write("fuzz_pn1", "thirteen_steps", coding_header(STEPS, 13) + RECORDS[0])
