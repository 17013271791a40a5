#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are committed; run this again only to change them. The seeds of the
configuration files, the recording lists and one verifier network come from a
folder of kive_gen folder:

    kive_gen folder --out DIR --no-tts --noises 3 --bkd 3 --utterances 5 --vad-config
    make_corpus.py --folder DIR"""
import os
import struct
import sys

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


# Tagged-format networks, laid out as kive_gen networks writes them but small
# enough for the fuzzer's input limit (the generator's networks take the 4800 values
# of a whole feature block). The first byte of a seed picks the array form.
class Net:
    def __init__(self, x, y, c=1):
        self.x, self.y, self.c = x, y, c
        self.layers = []
        self.n = 0

    def dim(self):
        return self.x * self.y * self.c

    def values(self, count):
        out = []
        for _ in range(count):
            self.n += 1
            out.append(((self.n * 37) % 17 - 8) / 16.0)
        return out

    def conv(self, filters, kernel, stride):
        ox, oy = (self.x - kernel) // stride + 1, (self.y - kernel) // stride + 1
        fan_in = kernel * kernel * self.c
        header = [("OutputDim", filters * ox * oy), ("InputDim", self.dim()), ("InputDimX", self.x),
                  ("InputDimY", self.y), ("InputChannel", self.c), ("OutputChannel", filters),
                  ("KernelSizeX", kernel), ("KernelStrideX", stride), ("KernelDilationX", 1),
                  ("KernelSizeY", kernel), ("KernelStrideY", stride), ("KernelDilationY", 1)]
        arrays = [("Weight", (filters, self.values(filters * fan_in))), ("Bias", (0, self.values(filters)))]
        self.layers.append(("<ConvolutionalComponent2D>", header, arrays))
        self.x, self.y, self.c = ox, oy, filters

    def batch_norm(self):
        header = [("OutputDim", self.dim()), ("InputDim", self.dim()), ("InputLength", self.x * self.y),
                  ("InputChannel", self.c), ("Training", "%5s" % "False"), ("Momentum", "%10.5f" % 0.1)]
        arrays = [(w, (0, [abs(v) + 0.5 for v in self.values(self.c)]))
                  for w in ("Weight", "Bias", "RunningMean", "RunningVar")]
        self.layers.append(("<BatchNorm>", header, arrays))

    def pool(self, tag, size, stride):
        ox, oy = (self.x - size) // stride + 1, (self.y - size) // stride + 1
        header = [("OutputDim", self.c * ox * oy), ("InputDim", self.dim()), ("InputDimX", self.x),
                  ("InputDimY", self.y), ("InputChannel", self.c), ("PoolSizeX", size),
                  ("PoolStrideX", stride), ("PoolSizeY", size), ("PoolStrideY", stride)]
        self.layers.append((tag, header, []))
        self.x, self.y = ox, oy

    def layer_norm(self, norm_dim):
        header = [("OutputDim", self.dim()), ("InputDim", self.dim()), ("NormDim", norm_dim)]
        arrays = [("Weight", (0, self.values(norm_dim))), ("Bias", (0, self.values(norm_dim)))]
        self.layers.append(("<LayerNorm>", header, arrays))

    def activation(self, tag, slope=None):
        header = [("OutputDim", self.dim()), ("InputDim", self.dim())]
        if slope is not None:
            header.append(("NegativeSlope", "%10.5f" % slope))
        self.layers.append((tag, header, []))

    def affine_block(self, outputs, bias, normalize):
        header = [("OutputDim", outputs), ("InputDim", self.dim()), ("UseBias", "%5s" % bias),
                  ("NormalizeWeight", "%5s" % normalize)]
        arrays = [("Weight", (outputs, self.values(outputs * self.dim())))]
        if bias == "True":
            arrays.append(("Bias", (0, self.values(outputs))))
        return ("<AffineTransform>", header, arrays)

    def affine(self, outputs, bias="True"):
        self.layers.append(self.affine_block(outputs, bias, "False"))
        self.x, self.y, self.c = outputs, 1, 1

    def loss_with_affine(self, reinit, classes):
        loss = ("<AMSoftmaxLoss>", [("OutputDim", 1), ("InputDim", classes), ("s", "%10.5f" % 30.0),
                                    ("m", "%10.5f" % 0.2)], [])
        return ("<LossWithAffine>", [("AffineReInit", "%20s" % reinit)],
                [self.affine_block(classes, "False", "True"), loss])


def end_tag(tag):
    return tag[0] + "/" + tag[1:]


def array_bytes(rows_values, raw):
    rows, values = rows_values

    def one(vs):
        if raw:
            return b"[" + struct.pack("<%df" % len(vs), *vs) + b"]\n"
        return b"[" + b"".join(b" %.16f" % v for v in vs) + b" ]\n"

    if rows == 0:
        return one(values)
    cols = len(values) // rows
    return b"[\n" + b"".join(one(values[r * cols:(r + 1) * cols]) for r in range(rows)) + b"]\n"


def block_bytes(block, raw):
    tag, header, arrays = block
    out = tag.encode() + b"\n"
    out += b"".join(b"<%s> %s " % (name.encode(), str(value).encode()) for name, value in header)
    out += b"\n"
    for item in arrays:
        if isinstance(item[0], str) and item[0].startswith("<"):
            out += block_bytes(item, raw)  # a nested block
        else:
            out += b"<%s>\n" % item[0].encode() + array_bytes(item[1], raw)
    return out + end_tag(tag).encode() + b"\n"


def network_bytes(net, final, raw):
    out = b"<Nnet>\n" + b"".join(block_bytes(b, raw) for b in net.layers) + b"</Nnet>\n"
    return out + block_bytes(final, raw)


def patch_bytes(indexed_blocks, raw):
    out = b"<NnetPatch>\n"
    for index, block in indexed_blocks:
        out += b"<LayerIndex> %d\n" % index + block_bytes(block, raw)
    return out + b"</NnetPatch>\n"


def all_blocks():
    net = Net(8, 6)
    net.conv(2, 3, 1)
    net.batch_norm()
    net.pool("<MaxPoolingComponent2D>", 2, 1)
    net.pool("<AvgPoolingComponent2D>", 2, 1)
    net.layer_norm(4)
    net.activation("<LeakyReLU>", 0.01)
    net.affine(8, bias="False")
    net.activation("<Sigmoid>")
    net.affine(6)
    net.activation("<LogSoftmax>")
    net.activation("<Softmax>")
    net.activation("<ReLU>")
    net.activation("<L2Normalize>")
    return net, net.loss_with_affine("OnlyEnrolledSpeaker", 3)


for raw, form in ((True, "raw"), (False, "text")):
    mode = b"\x01" if raw else b"\x00"
    net, final = all_blocks()
    patch = patch_bytes([(0, net.layers[0]), (len(net.layers), final)], raw)
    write("fuzz_nnet", form + "_all_blocks_patched", mode + network_bytes(net, final, raw) + patch)
    small = Net(5, 1)
    small.affine(4)
    small.activation("<ReLU>")
    deployed = small.affine_block(2, "False", "True")
    patch = patch_bytes([(1, small.layers[1]), (2, deployed)], raw)
    write("fuzz_nnet", form + "_deployed_patched", mode + network_bytes(small, deployed, raw) + patch)


# The verifier's network: format.txt, a NUL byte, then KerasModel. One block of
# every kind, laid out as kive_gen's verifier writer writes them.
def keras_every_block():
    weights = []

    def floats(n):
        weights.extend(((i * 29) % 13 - 6) / 8.0 for i in range(n))

    def ints(*values):
        return " ".join(str(v) for v in values)

    blocks = ["<Splice> 12 4 [ -1 0 1 ] <!EndOfComponent>",
              "<AddShift> 12 12 <LearnRateCoef> 0 [" + " 0.5" * 12 + " ] <!EndOfComponent>",
              "<Rescale> 12 12 <LearnRateCoef> 0 [" + " 2" * 12 + " ] <!EndOfComponent>"]

    def conv(tag, x, y, c, k, filters, out_w, out_h):
        blocks.append("%s %s <input_dim_x> %d <input_dim_y> %d <input_dim_channel> %d "
                      "<patch_size_x> %d <patch_size_y> %d <num_filter> %d <patch_stride_x> 1 "
                      "<patch_stride_y> 1 <input_padding_x> 0 <input_padding_y> 0 <output_dim_x> %d "
                      "<output_dim_y> %d <output_dim_channel> %d <!EndOfComponent>"
                      % (tag, ints(x * y * c, filters * out_w * out_h), x, y, c, k, k, filters,
                         out_w, out_h, filters))
        floats(filters * k * k * c + filters)

    conv("<Conv2d>", 4, 3, 1, 2, 2, 3, 2)
    blocks.append("<ReLU> 12 12 <!EndOfComponent>")
    blocks.append("<BatchNorm> 12 12 2 <!EndOfComponent>")
    floats(8)
    blocks.append("<MaxPooling2D> 12 4 <input_dim_x> 3 <input_dim_y> 2 <PoolSize_x> 2 "
                  "<PoolSize_y> 2 <PoolStride_x> 1 <PoolStride_y> 1 <!EndOfComponent>")
    conv("<Conv2dPad>", 2, 1, 2, 1, 2, 2, 1)
    blocks.append("<ParametricRelu> 4 4 <AlphaLearnRateCoef> 1 <BetaLearnRateCoef> 1 ["
                  + " 0.25" * 4 + " ] [" + " 1" * 4 + " ] <!EndOfComponent>")
    blocks.append("<AffineTransform-hwc2chw> 4 6 2 <!EndOfComponent>")
    floats(4 * 6 + 6)
    blocks.append("<Sigmoid> 6 6 <!EndOfComponent>")
    blocks.append("<AffineTransform> 6 2 <!EndOfComponent>")
    floats(6 * 2 + 2)
    blocks.append("<Softmax> 2 2 <!EndOfComponent>")
    text = "<KerasNet>\n<Input>\n4 3 \n</Input>\n" + "\n".join(blocks) + "\n</KerasNet>\n"
    return text.encode() + b"\0" + struct.pack("<%df" % len(weights), *weights)


write("fuzz_keras", "every_block", keras_every_block())


# The verifier's text-format networks: the network, then a NUL byte and the
# projection file when there is one. Blocks as the text loader reads them.
def nums(count, seed):
    return " ".join("%g" % (((i * 13 + seed) % 11 - 5) / 8.0) for i in range(count))


def text_block(tag, out_dim, in_dim, fields="", arrays=()):
    body = "".join(" [ %s ]" % a for a in arrays)
    return "%s %d %d%s%s <!EndOfComponent>\n" % (tag, out_dim, in_dim, fields, body)


def text_splice(frame_dim, offsets):
    return "<Splice> %d %d [ %s ] <!EndOfComponent>\n" % (
        frame_dim * len(offsets), frame_dim, " ".join(str(o) for o in offsets))


LEARN = " <LearnRateCoef> 1 <BiasLearnRateCoef> 1 <MaxNorm> 0"


def text_affine(out_dim, in_dim, seed):
    return text_block("<AffineTransform>", out_dim, in_dim, LEARN,
                      (nums(out_dim * in_dim, seed), nums(out_dim, seed + 1)))


def text_conv(out_dim, in_dim, P, S, R, filters, seed):
    rows = in_dim // R
    return ("<ConvolutionalComponent> %d %d <PatchDim> %d <PatchStep> %d <PatchStride> %d%s "
            "<Filters> [ %s ] <Bias> [ %s ] <!EndOfComponent>\n"
            % (out_dim, in_dim, P, S, R, LEARN, nums(filters * rows * P, seed), nums(filters, seed + 1)))


def text_pool(out_dim, in_dim, P, S, R):
    return text_block("<MaxPoolingComponent>", out_dim, in_dim,
                      " <PoolSize> %d <PoolStep> %d <PoolStride> %d" % (P, S, R))


def text_net(blocks, projection=None):
    net = ("<Nnet>\n" + "".join(blocks) + "</Nnet>\n").encode()
    return net if projection is None else net + b"\0" + projection.encode()


def text_projection(n, seed, cut=0):
    values = nums(n * (n + 1), seed).split()
    return "[ %s ]\n" % " ".join(values[:len(values) - cut])


# Three frames of 6 values: 2 filters of 3 x 3 over 4 patches, pooled in pairs.
CONV_NET = [text_splice(6, [-1, 0, 1]), text_conv(8, 18, 3, 1, 6, 2, 1), text_pool(4, 8, 2, 2, 2),
            text_block("<ReLU>", 4, 4), text_affine(3, 4, 2), text_block("<Softmax>", 3, 3)]
write("fuzz_nn_text", "conv_pool_projection", text_net(CONV_NET, text_projection(3, 3)))
write("fuzz_nn_text", "transforms_activations", text_net([
    text_splice(4, [0]),
    text_block("<AddShift>", 4, 4, " <LearnRateCoef> 0", (nums(4, 4),)),
    text_block("<Rescale>", 4, 4, " <LearnRateCoef> 0", (nums(4, 5),)),
    text_block("<Sigmoid>", 4, 4),
    text_block("<ParametricRelu>", 4, 4, " <AlphaLearnRateCoef> 1 <BetaLearnRateCoef> 1",
               ("0.25 " * 4, "1 " * 4)),
    text_block("<L2Normalize>", 4, 4),
    text_affine(2, 4, 6)]))
write("fuzz_nn_text", "step_two_convolution", text_net([
    text_splice(9, [-1, 0]), text_conv(12, 18, 3, 2, 9, 3, 7), text_affine(2, 12, 8)],
    text_projection(2, 9)))
# Refused: outputs that are no whole filters; a projection cut short.
write("fuzz_nn_text", "conv_partial_filters", text_net([
    text_splice(6, [-1, 0, 1]), text_conv(7, 18, 3, 1, 6, 2, 1)]))
write("fuzz_nn_text", "projection_cut_short", text_net(CONV_NET, text_projection(3, 3, cut=2)))


# The Enroller's diagnosis replay script: a status and a segment length per block
# of the target's 50-block recording.
def script(pairs):
    return "".join("%d %d\n" % p for p in pairs).encode()


CONTINUE = (10002, 0)
write("fuzz_replay_script", "continue", script([CONTINUE] * 50))
write("fuzz_replay_script", "one_cut", script([CONTINUE] * 39 + [(10004, 30)] + [CONTINUE] * 10))
write("fuzz_replay_script", "not_recording_skipped",
      script([(10011, 7)] + [CONTINUE, (10011, 1)] * 50))
write("fuzz_replay_script", "five_cuts_enroll", script(([CONTINUE] * 9 + [(10004, 5)]) * 5))
write("fuzz_replay_script", "ends_early", script([CONTINUE] * 20))
write("fuzz_replay_script", "garbage", b"10002 0\n10002 zz\n\x00\xff")


# Kaldi text statistics of 40 values, as writeKaldiCMVN writes them.
def cmvn(name, count, dim=40):
    sums = "".join(" %f" % (0.25 * d - 3.0) for d in range(dim))
    squares = "".join(" %f" % (0.5 * d + 1.0) for d in range(dim))
    return ("%s [ \n %s %d\n %s 0 ] \n" % (name, sums, count, squares)).encode()


write("fuzz_cmvn", "forty", cmvn("global", 500))
write("fuzz_cmvn", "zero_count", cmvn("global", 0))
write("fuzz_cmvn", "short_row", cmvn("global", 500, dim=39))


# Seeds from a folder that kive_gen folder wrote (p2.3/, p2.5/, supplement/):
#   make_corpus.py --folder DIR
def from_folder(folder):
    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    for selector, name in enumerate(("p0", "p1", "p1_0", "pd0", "pv0")):
        write("fuzz_config", name, bytes([selector]) + read("p2.3/" + name))
    write("fuzz_keras", "energy_gate", read("p2.5/format.txt") + b"\0" + read("p2.5/KerasModel"))

    # The lists name the recordings r0.. that the target writes; a few hundred
    # samples of each listed recording are enough.
    for selector, name in ((0, "nl"), (1, "bkd")):
        names = read("p2.3/" + name).split()[1:]
        recordings = [read("supplement/" + n.decode())[:600 + 2 * i] for i, n in enumerate(names[:3])]
        listed = b"%d\n" % len(recordings) + b"".join(b"r%d\n" % i for i in range(len(recordings)))
        write("fuzz_train_lists", name, bytes([selector]) + listed + b"\0"
              + b"\0".join(r.replace(b"\0", b"\1") for r in recordings))


if len(sys.argv) == 3 and sys.argv[1] == "--folder":
    from_folder(sys.argv[2])
