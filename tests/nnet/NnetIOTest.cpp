// The tagged model format: golden bytes of every block kind in both array forms,
// bit-exact raw round trips, the reader's refusals with their check texts, and
// the token and end-tag rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nnet/NnetForward.h"
#include "nnet/NnetIO.h"
#include "support/LogCapture.h"
#include "support/NnetFiles.h"
#include "support/NnetFixtures.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

using namespace std::string_literals;

// Drives the block readers and writers of the tagged model format through in-memory streams and
// compares bytes, record fields and check texts. Overloads of Load and Dump choose the function
// from the record's static type, so the templates Reload, LoadFailure and Writer serve all eight
// record types. A block reader expects its opening tag to be consumed already, so ReadTag runs
// first on the same stream and its result is passed along. Dispatchers pick the record type from
// that tag, and the two big tables, GoldenBlocks and Refusals, supply the blocks. Records are held
// by Owned, which releases them even when a load throws halfway.
constexpr char kTag[] = "kivwordspot[---]";

// Per record type: the loader and writer under test.
int Load(AffineTransform* l, FILE* f, bool b, const char* t) { return affineTransform_load_from_text_file(l, f, b, t); }
int Load(ConvolutionLayer* l, FILE* f, bool b, const char* t) { return convolution2D_load_from_text_file(l, f, b, t); }
int Load(Pool* l, FILE* f, bool b, const char* t) { return pool2D_load_from_text_file(l, f, b, t); }
int Load(Activation* l, FILE* f, bool b, const char* t) { return activation_load_from_text_file(l, f, b, t); }
int Load(LayerNorm* l, FILE* f, bool b, const char* t) { return layerNorm_load_from_text_file(l, f, b, t); }
int Load(BatchNorm* l, FILE* f, bool b, const char* t) { return batchNorm_load_from_text_file(l, f, b, t); }
int Load(AMSoftmaxLoss* l, FILE* f, bool b, const char* t) { return amSoftmaxLoss_load_from_text_file(l, f, b, t); }
int Load(LossWithAffine* l, FILE* f, bool b, const char* t) { return lossWithAffine_load_from_text_file(l, f, b, t); }

// The writing half of the overload set. A template that knows only the record type L can call Dump
// and reach the matching writer; a new record type needs an overload here and one of Load before
// Reload or Writer can be instantiated for it.
int Dump(AffineTransform* l, FILE* f, bool b, const char* t) { return affineTransform_dump_text_file(l, f, b, t); }
int Dump(ConvolutionLayer* l, FILE* f, bool b, const char* t) { return convolution2D_dump_text_file(l, f, b, t); }
int Dump(Pool* l, FILE* f, bool b, const char* t) { return pool2D_dump_text_file(l, f, b, t); }
int Dump(Activation* l, FILE* f, bool b, const char* t) { return activation_dump_text_file(l, f, b, t); }
int Dump(LayerNorm* l, FILE* f, bool b, const char* t) { return layerNorm_dump_text_file(l, f, b, t); }
int Dump(BatchNorm* l, FILE* f, bool b, const char* t) { return batchNorm_dump_text_file(l, f, b, t); }
int Dump(AMSoftmaxLoss* l, FILE* f, bool b, const char* t) { return amSoftmaxLoss_dump_text_file(l, f, b, t); }
int Dump(LossWithAffine* l, FILE* f, bool b, const char* t) { return lossWithAffine_dump_text_file(l, f, b, t); }

// The block's tag, read as a network reads it.
std::string ReadTag(FILE* f) {
  // The width in the format below is the literal 127, so this buffer must hold at least 128 bytes:
  // 127 characters and the terminator. Lowering kNnetTagSize below that would let fscanf write
  // past the array.
  char tag[kNnetTagSize];
  // The leading blank skips white space before the tag, and %s stops at the white space behind it,
  // so the block reader starts right after the tag. EXPECT is used because ASSERT cannot appear in
  // a function that returns a value.
  EXPECT_EQ(std::fscanf(f, " %127s", tag), 1);
  // The buffer is copied into the returned string, so callers may keep the tag after this frame is
  // gone.
  return tag;
}

// Loads the block in bytes into a fresh record of type L and writes it again.
template <class L>
std::string Reload(const std::string& bytes, bool binary, int* load_result = nullptr) {
  // Loading and writing again is one check of both directions: a value that the reader stores
  // wrongly shows up as a difference in the returned bytes. The same binary flag goes to both
  // sides, since the writer's form has to match the one that was read.
  ByteStream in(bytes);
  const std::string tag = ReadTag(in.get());
  Owned<L> layer;
  const int r = Load(layer.get(), in.get(), binary, tag.c_str());
  if (load_result != nullptr) *load_result = r;
  // The end tag is read as a word, which leaves the newline behind it in the stream. Exactly one
  // newline must therefore remain: more text means the reader stopped early, and a block passed in
  // without its final newline fails here as well.
  EXPECT_EQ(in.Rest(), "\n") << "the block was not read to its end";
  // The tag that was read is handed to the writer too, so a pooling or activation record is
  // written under the name it was loaded with.
  return Written([&](FILE* f) { return Dump(layer.get(), f, binary, tag.c_str()); });
}

// The record kind that a block's tag names.
std::string ReloadAny(const std::string& bytes, bool binary) {
  // This stream serves only to look at the tag. Reload opens its own over the same bytes and
  // starts again from the first one, so nothing consumed here is missing there.
  ByteStream in(bytes);
  const std::string tag = ReadTag(in.get());
  if (tag == "<AffineTransform>") return Reload<AffineTransform>(bytes, binary);
  if (tag == "<ConvolutionalComponent2D>") return Reload<ConvolutionLayer>(bytes, binary);
  // Both pooling tags share one record type, and the reader tells the two kinds apart by the tag
  // it is given.
  if (tag == "<MaxPoolingComponent2D>" || tag == "<AvgPoolingComponent2D>") {
    return Reload<Pool>(bytes, binary);
  }
  if (tag == "<LayerNorm>") return Reload<LayerNorm>(bytes, binary);
  if (tag == "<BatchNorm>") return Reload<BatchNorm>(bytes, binary);
  if (tag == "<AMSoftmaxLoss>") return Reload<AMSoftmaxLoss>(bytes, binary);
  if (tag == "<LossWithAffine>") return Reload<LossWithAffine>(bytes, binary);
  // What is left is the activations, which have six tags between them. An unknown tag also lands
  // here and is then refused by the activation reader's own tag check.
  return Reload<Activation>(bytes, binary);
}

// The thrown check text of loading bytes into a record of type L; the record is
// released afterwards, as its owner would.
template <class L>
std::string LoadFailure(const std::string& bytes, bool binary) {
  ByteStream in(bytes);
  const std::string tag = ReadTag(in.get());
  // Declared outside the lambda so that it outlives the throw. Arrays allocated before the failing
  // check are still attached to the record and go when it is released at the end of this function.
  Owned<L> layer;
  // Only the throwing call sits inside the lambda; the tag has been read before it, so the text
  // returned can come only from the reader.
  return LogicErrorText([&] { Load(layer.get(), in.get(), binary, tag.c_str()); });
}

// The tracked base looks for allocations left over when a test ends, so a record that is loaded
// here without an owner would make its test fail.
class NnetIOTest : public TrackedTest {};

// ---------------------------------------------------------------------------
// Golden blocks. Values print exactly with 16 decimals; raw floats are spelled
// out little-endian: 0.5 = 00 00 00 3f, -1.25 = 00 00 a0 bf, 2 = 00 00 00 40,
// 0.75 = 00 00 40 3f, 3 = 00 00 40 40, -0.125 = 00 00 00 be, 1 = 00 00 80 3f.

struct GoldenBlock {
  // Passed to SCOPED_TRACE, so that a mismatch inside the loop over the table says which block it
  // belongs to.
  const char* name;
  std::function<std::string(bool binary, int* count)> write;  // a record made in the test
  // Expected bytes with the arrays printed as decimals. Blocks without arrays have the same string
  // here and in raw, because the headers and tags do not depend on the form.
  std::string text;
  // The literals with raw floats carry the s suffix, which covers all the adjacent pieces joined
  // with them. Without it the text would be taken as a C string and end at the first zero byte,
  // and most of the floats used here begin with one.
  std::string raw;
  int raw_values;  // floats in the raw form, which the count adds once each
};

// Returns a function that builds, writes and releases its own record at each call, so no record
// exists while the table is being put together. make is captured by value and may be a temporary.
// The tag is captured as a pointer only, so the characters it points to must outlive the returned
// function, as string literals do.
template <class L, class Make>
std::function<std::string(bool, int*)> Writer(const char* tag, Make make) {
  return [tag, make](bool binary, int* count) {
    Owned<L> layer;
    make(layer.get());
    return Written([&](FILE* f) { return Dump(layer.get(), f, binary, tag); }, count);
  };
}

// Booleans are right-aligned in five columns after the separating blank: True gets one more blank
// in front, False gets none. The bytes are compared exactly, so this padding must not be tidied
// up.
const std::string kAffineHeader =
    "<AffineTransform>\n<OutputDim> 2 <InputDim> 2 <UseBias>  True <NormalizeWeight> False \n";
// The form of affine that a block with a loss demands: no bias, and rows of unit length. The
// combined blocks below reuse it for that reason.
const std::string kUnitAffineHeader =
    "<AffineTransform>\n<OutputDim> 2 <InputDim> 2 <UseBias> False <NormalizeWeight>  True \n";
// The dimensions must agree or the reader refuses the block. The input is 3 x 2 x 1 = 6; a kernel
// 2 wide and 1 high at stride 1 fits 3 - 2 + 1 = 2 times across and 2 times down, so one filter
// gives 4 outputs.
const std::string kConvHeader =
    "<ConvolutionalComponent2D>\n<OutputDim> 4 <InputDim> 6 <InputDimX> 3 <InputDimY> 2 "
    "<InputChannel> 1 <OutputChannel> 1 <KernelSizeX> 2 <KernelStrideX> 1 <KernelDilationX> 1 "
    "<KernelSizeY> 1 <KernelStrideY> 1 <KernelDilationY> 1 \n";
// Has no tag, so that both pooling kinds can share it. A 2 x 2 window at stride 2 over 4 x 2 fits
// (4 - 2) / 2 + 1 = 2 times across and once down, hence OutputDim 2 for the single channel.
const std::string kPoolHeader =
    "<OutputDim> 2 <InputDim> 8 <InputDimX> 4 <InputDimY> 2 <InputChannel> 1 <PoolSizeX> 2 "
    "<PoolStrideX> 2 <PoolSizeY> 2 <PoolStrideY> 2 \n";
// InputDim is length times channels, 2 x 2 = 4, while each array of the block has one value per
// channel, so two. The momentum takes ten columns with five decimals: three blanks of padding
// before 0.10000.
const std::string kBatchNormHeader =
    "<BatchNorm>\n<OutputDim> 4 <InputDim> 4 <InputLength> 2 <InputChannel> 2 "
    "<Training>  True <Momentum>    0.10000 \n";
// InputDim 2 has to equal the OutputDim of the affine in front of it when the block is nested in a
// combined one. The scale and the margin use the same ten-column format as the momentum.
const std::string kLossBlock =
    "<AMSoftmaxLoss>\n<OutputDim> 1 <InputDim> 2 <s>   30.00000 <m>    0.20000 \n"
    "</AMSoftmaxLoss>\n";

// Adding a block kind means giving its record, both byte forms and the number of raw floats; the
// writer test and the reader test below then pick it up. A kind with a new tag must also be known
// to ReloadAny.
std::vector<GoldenBlock> GoldenBlocks() {
  std::vector<GoldenBlock> blocks;
  blocks.push_back(
      {"affine with bias",
       Writer<AffineTransform>("<AffineTransform>",
                               [](AffineTransform* a) {
                                 // The parameters are given in storage order: the weights row by
                                 // row, one row per output, then the biases. The first four values
                                 // thus form the two weight rows and the last two the bias array.
                                 LoadAffine(a, 2, 2, true, false, {0.5f, -1.25f, 2, 0.75f, 3, -0.125f});
                               }),
       kAffineHeader +
           "<Weight>\n[\n[ 0.5000000000000000 -1.2500000000000000 ]\n"
           "[ 2.0000000000000000 0.7500000000000000 ]\n]\n"
           "<Bias>\n[ 3.0000000000000000 -0.1250000000000000 ]\n</AffineTransform>\n",
       kAffineHeader +
           "<Weight>\n[\n[" "\x00\x00\x00\x3f" "\x00\x00\xa0\xbf" "]\n[" "\x00\x00\x00\x40"
           "\x00\x00\x40\x3f" "]\n]\n<Bias>\n[" "\x00\x00\x40\x40" "\x00\x00\x00\xbe"
           "]\n</AffineTransform>\n"s,
       6});
  // The reader rescales the rows of such a block, so rows that are already of length 1 are needed
  // for the reloaded bytes to equal these. The block has no bias array, which leaves four raw
  // floats.
  blocks.push_back(
      {"affine without bias, unit rows",
       Writer<AffineTransform>("<AffineTransform>",
                               [](AffineTransform* a) { LoadAffine(a, 2, 2, false, true, {1, 0, 0, -1}); }),
       kUnitAffineHeader +
           "<Weight>\n[\n[ 1.0000000000000000 0.0000000000000000 ]\n"
           "[ 0.0000000000000000 -1.0000000000000000 ]\n]\n</AffineTransform>\n",
       kUnitAffineHeader +
           "<Weight>\n[\n[" "\x00\x00\x80\x3f" "\x00\x00\x00\x00" "]\n[" "\x00\x00\x00\x00"
           "\x00\x00\x80\xbf" "]\n]\n</AffineTransform>\n"s,
       4});
  blocks.push_back(
      {"convolution",
       Writer<ConvolutionLayer>("<ConvolutionalComponent2D>",
                                [](ConvolutionLayer* c) {
                                  // One filter is one weight row. A kernel of 2 x 1 over a single
                                  // channel has two weights, and the filter's bias is the third
                                  // value.
                                  LoadConvolution(c, ConvGeometry{3, 2, 1, 1, 2, 1}, {0.5f, -1.25f, 2});
                                }),
       kConvHeader +
           "<Weight>\n[\n[ 0.5000000000000000 -1.2500000000000000 ]\n]\n"
           "<Bias>\n[ 2.0000000000000000 ]\n</ConvolutionalComponent2D>\n",
       kConvHeader +
           "<Weight>\n[\n[" "\x00\x00\x00\x3f" "\x00\x00\xa0\xbf" "]\n]\n<Bias>\n["
           "\x00\x00\x00\x40" "]\n</ConvolutionalComponent2D>\n"s,
       3});
  for (const auto& pool : {std::make_pair("<MaxPoolingComponent2D>", MaxPool),
                           std::make_pair("<AvgPoolingComponent2D>", AvgPool)}) {
    const std::string tag = pool.first;
    // The end tag is the tag with a slash put in after its first character: "<" + "/" +
    // "MaxPoolingComponent2D>". Pooling stores no arrays, so this one string serves as text and as
    // raw form.
    const std::string block = tag + "\n" + kPoolHeader + tag.substr(0, 1) + "/" + tag.substr(1) + "\n";
    // Copied into a plain local so that the lambda can capture it by value; the lambda runs long
    // after this loop has ended.
    const int32_t type = pool.second;
    blocks.push_back({pool.first,
                      Writer<Pool>(pool.first,
                                   [type](Pool* p) { LoadPool(p, type, PoolGeometry{4, 2, 1, 2, 2, 2, 2}); }),
                      block, block, 0});
  }
  for (const auto& act : {std::make_pair("Sigmoid", Sigmoid), std::make_pair("ReLU", ReLU),
                          std::make_pair("Softmax", Softmax), std::make_pair("L2Normalize", L2Normalize),
                          std::make_pair("LogSoftmax", LogSoftmax)}) {
    const std::string name = act.first;
    const std::string block =
        "<" + name + ">\n<OutputDim> 3 <InputDim> 3 \n</" + name + ">\n";
    // The tag handed to the writer comes from activation_kind_tag, whereas the expected block is
    // built from the name in this list. The comparison therefore also ties each kind to its name.
    const int32_t kind = act.second;
    blocks.push_back({act.first,
                      Writer<Activation>(activation_kind_tag(kind),
                                         [kind](Activation* a) { LoadActivation(a, kind, 3); }),
                      block, block, 0});
  }
  // The slope is written rounded to 5 decimals, right-aligned in 10.
  const std::string leaky =
      "<LeakyReLU>\n<OutputDim> 3 <InputDim> 3 <NegativeSlope>    0.12346 \n</LeakyReLU>\n";
  blocks.push_back({"LeakyReLU",
                    Writer<Activation>("<LeakyReLU>",
                                       [](Activation* a) { LoadActivation(a, LeakyReLU, 3, 0.123456789f); }),
                    leaky, leaky, 0});
  // NormDim 2 splits the four inputs into groups of two that share the same parameters, so there
  // are two weights and two biases, four raw floats, and not one pair per input.
  blocks.push_back(
      {"layer norm",
       Writer<LayerNorm>("<LayerNorm>",
                         [](LayerNorm* l) { LoadLayerNorm(l, 4, 2, {0.5f, 2}, {-1.25f, 0.75f}); }),
       "<LayerNorm>\n<OutputDim> 4 <InputDim> 4 <NormDim> 2 \n"
       "<Weight>\n[ 0.5000000000000000 2.0000000000000000 ]\n"
       "<Bias>\n[ -1.2500000000000000 0.7500000000000000 ]\n</LayerNorm>\n",
       "<LayerNorm>\n<OutputDim> 4 <InputDim> 4 <NormDim> 2 \n<Weight>\n[" "\x00\x00\x00\x3f"
       "\x00\x00\x00\x40" "]\n<Bias>\n[" "\x00\x00\xa0\xbf" "\x00\x00\x40\x3f" "]\n</LayerNorm>\n"s,
       4});
  blocks.push_back(
      {"batch norm",
       Writer<BatchNorm>("<BatchNorm>",
                         [](BatchNorm* b) {
                           // Four arrays of one value per channel follow in the order weight,
                           // bias, running mean, running variance. With two channels that makes
                           // the eight raw floats given below.
                           LoadBatchNorm(b, BatchNormSetup{2, 2, 0.1f, true, {1, 0.5f}, {0, -1.25f},
                                                           {2, 3}, {0.75f, 1}});
                         }),
       kBatchNormHeader +
           "<Weight>\n[ 1.0000000000000000 0.5000000000000000 ]\n"
           "<Bias>\n[ 0.0000000000000000 -1.2500000000000000 ]\n"
           "<RunningMean>\n[ 2.0000000000000000 3.0000000000000000 ]\n"
           "<RunningVar>\n[ 0.7500000000000000 1.0000000000000000 ]\n</BatchNorm>\n",
       kBatchNormHeader +
           "<Weight>\n[" "\x00\x00\x80\x3f" "\x00\x00\x00\x3f" "]\n<Bias>\n[" "\x00\x00\x00\x00"
           "\x00\x00\xa0\xbf" "]\n<RunningMean>\n[" "\x00\x00\x00\x40" "\x00\x00\x40\x40"
           "]\n<RunningVar>\n[" "\x00\x00\x40\x3f" "\x00\x00\x80\x3f" "]\n</BatchNorm>\n"s,
       8});
  blocks.push_back({"additive-margin loss",
                    Writer<AMSoftmaxLoss>("<AMSoftmaxLoss>",
                                          [](AMSoftmaxLoss* l) { LoadAMSoftmaxLoss(l, 2, 30, 0.2f); }),
                    kLossBlock, kLossBlock, 0});
  blocks.push_back(
      {"affine with loss",
       Writer<LossWithAffine>("<LossWithAffine>",
                              [](LossWithAffine* l) {
                                LoadLossWithAffine(l, 2, 2, {1, 0, 0, -1}, true, 30, 0.2f);
                                // The word is right-aligned in 20 columns after the separating
                                // blank, so the three letters of All have 17 blanks of padding.
                                l->affine_reinit = AffineReInitAll;
                              }),
       "<LossWithAffine>\n<AffineReInit>                  All \n" + kUnitAffineHeader +
           "<Weight>\n[\n[ 1.0000000000000000 0.0000000000000000 ]\n"
           "[ 0.0000000000000000 -1.0000000000000000 ]\n]\n</AffineTransform>\n" +
           kLossBlock + "</LossWithAffine>\n",
       "<LossWithAffine>\n<AffineReInit>                  All \n" + kUnitAffineHeader +
           "<Weight>\n[\n[" "\x00\x00\x80\x3f" "\x00\x00\x00\x00" "]\n[" "\x00\x00\x00\x00"
           "\x00\x00\x80\xbf" "]\n]\n</AffineTransform>\n"s +
           kLossBlock + "</LossWithAffine>\n",
       4});
  // Without its loss the block holds the affine alone.
  blocks.push_back(
      {"affine without loss",
       Writer<LossWithAffine>("<LossWithAffine>",
                              [](LossWithAffine* l) {
                                LoadLossWithAffine(l, 2, 2, {1, 0, 0, -1}, false, 0, 0);
                                // The longest of the three words has 19 letters, so one blank of
                                // padding is left in the 20 columns.
                                l->affine_reinit = AffineReInitOnlyEnrolledSpeaker;
                              }),
       "<LossWithAffine>\n<AffineReInit>  OnlyEnrolledSpeaker \n" + kUnitAffineHeader +
           "<Weight>\n[\n[ 1.0000000000000000 0.0000000000000000 ]\n"
           "[ 0.0000000000000000 -1.0000000000000000 ]\n]\n</AffineTransform>\n"
           "</LossWithAffine>\n",
       "<LossWithAffine>\n<AffineReInit>  OnlyEnrolledSpeaker \n" + kUnitAffineHeader +
           "<Weight>\n[\n[" "\x00\x00\x80\x3f" "\x00\x00\x00\x00" "]\n[" "\x00\x00\x00\x00"
           "\x00\x00\x80\xbf" "]\n]\n</AffineTransform>\n</LossWithAffine>\n"s,
       4});
  return blocks;
}

// Compares the writers with bytes spelled out by hand, without any reader taking part, so an error
// that reader and writer share cannot hide. The affine with bias shows the count rule: six raw
// floats take 24 bytes but add 6, so the count is 18 below the size.
TEST_F(NnetIOTest, WritersProduceTheGoldenBytesAndCountThem) {
  for (const GoldenBlock& block : GoldenBlocks()) {
    SCOPED_TRACE(block.name);
    int count = 0;
    EXPECT_EQ(block.write(false, &count), block.text);
    EXPECT_EQ(count, static_cast<int>(block.text.size()));
    EXPECT_EQ(block.write(true, &count), block.raw);
    // A raw array counts each value once, not its four bytes.
    EXPECT_EQ(count, static_cast<int>(block.raw.size()) - 3 * block.raw_values);
  }
}

// Text blocks must come back as text and raw blocks as raw. Since the writers are checked on their
// own above, a difference that appears only here points to a reader.
TEST_F(NnetIOTest, ReadersTakeTheGoldenBytesWhole) {
  for (const GoldenBlock& block : GoldenBlocks()) {
    SCOPED_TRACE(block.name);
    EXPECT_EQ(ReloadAny(block.text, false), block.text);
    // The headers are the same in both forms and do not say which one follows, so the caller has
    // to pass the flag that fits the bytes.
    EXPECT_EQ(ReloadAny(block.raw, true), block.raw);
  }
}

// ---------------------------------------------------------------------------
// What the readers store

TEST_F(NnetIOTest, AffineRecordFromItsBlock) {
  {
    // The numbers are shorter than what the writer prints; the text form is read with %f and
    // accepts any spelling of a value.
    ByteStream in(kAffineHeader +
                  "<Weight>\n[\n[ 0.5 -1.25 ]\n[ 2 0.75 ]\n]\n<Bias>\n[ 3 -0.125 ]\n"
                  "</AffineTransform>\n");
    ReadTag(in.get());
    Owned<AffineTransform> a;
    EXPECT_EQ(affineTransform_load_from_text_file(a.get(), in.get(), false, "<AffineTransform>"), 1);
    // 2 x 2 weights and 2 biases.
    EXPECT_EQ(a->num_params, 6);
    EXPECT_EQ(a->params.length, 6);
    EXPECT_EQ(a->deltas.length, 6);
    // weight and bias are not arrays of their own but point into params, weights first. The bias
    // starts at 4, after the 2 x 2 weights, and the gradients in deltas follow the same layout.
    // Changing that order would also change what the tests here pass as parameter lists.
    EXPECT_EQ(a->weight, a->params.data);
    EXPECT_EQ(a->bias, a->params.data + 4);
    EXPECT_EQ(a->bias_grad, a->deltas.data + 4);
    EXPECT_EQ(std::vector<float>(a->params.data, a->params.data + 6),
              (std::vector<float>{0.5f, -1.25f, 2, 0.75f, 3, -0.125f}));
    // Gradients are defined from the start.
    EXPECT_EQ(std::vector<float>(a->deltas.data, a->deltas.data + 6), std::vector<float>(6, 0.0f));
  }
  {
    // Only "True" is true: the block then holds no bias array.
    ByteStream in(
        "<AffineTransform> <OutputDim> 1 <InputDim> 2 <UseBias> true <NormalizeWeight> TRUE\n"
        "<Weight> [ [ 3 4 ] ] </AffineTransform>");
    ReadTag(in.get());
    Owned<AffineTransform> a;
    affineTransform_load_from_text_file(a.get(), in.get(), false, "<AffineTransform>");
    // The words are compared with their case: neither true nor TRUE counts, and both flags are
    // false without an error.
    EXPECT_FALSE(a->use_bias);
    EXPECT_FALSE(a->normalize_weight);
    EXPECT_EQ(a->bias, nullptr);
    EXPECT_EQ(a->bias_grad, nullptr);
    EXPECT_EQ(a->num_params, 2);
    EXPECT_EQ(a->weight[0], 3.0f);
  }
  {
    ByteStream in(
        "<AffineTransform> <OutputDim> 1 <InputDim> 2 <UseBias> False <NormalizeWeight> True\n"
        "<Weight> [ [ 3 4 ] ] </AffineTransform>");
    ReadTag(in.get());
    Owned<AffineTransform> a;
    affineTransform_load_from_text_file(a.get(), in.get(), false, "<AffineTransform>");
    // Rows come back at unit length.
    EXPECT_NEAR(a->weight[0], 0.6f, 1e-7f);
    // The row 3, 4 has length 5 and is stored as 0.6, 0.8. The tolerance leaves room for the
    // rounding of the root and the division.
    EXPECT_NEAR(a->weight[1], 0.8f, 1e-7f);
  }
}

TEST_F(NnetIOTest, LayerRecordsFromTheirBlocks) {
  {
    ByteStream in("<MaxPoolingComponent2D>\n" + kPoolHeader + "</MaxPoolingComponent2D>\n");
    Owned<Pool> p;
    // ReadTag is an argument, so it has taken the tag off the stream before the reader starts. The
    // temporary string lives until the end of the full expression, which keeps the c_str pointer
    // valid during the call.
    pool2D_load_from_text_file(p.get(), in.get(), false, ReadTag(in.get()).c_str());
    EXPECT_EQ(p->type, MaxPool);
    EXPECT_EQ(p->loaded, 1);
    ASSERT_NE(p->index_mapping, nullptr);
    // This is the last of 16 entries, index 15, so the check touches the far end of the array as
    // well as its initial zero.
    EXPECT_EQ(p->index_mapping[8 * 2 - 1], 0);  // 8 samples of 2 outputs
  }
  {
    ByteStream in("<AvgPoolingComponent2D>\n" + kPoolHeader + "</AvgPoolingComponent2D>\n");
    Owned<Pool> p;
    pool2D_load_from_text_file(p.get(), in.get(), false, ReadTag(in.get()).c_str());
    EXPECT_EQ(p->type, AvgPool);
    // Average pooling has no winning input to remember, so the mapping stays null; code that uses
    // it must look at the type first.
    EXPECT_EQ(p->index_mapping, nullptr);
  }
  {
    // The whole block is on one line, where the writer would use three. Line breaks carry no
    // meaning for the readers, which skip white space before each field.
    ByteStream in("<LeakyReLU> <OutputDim> 5 <InputDim> 5 <NegativeSlope> 0.12346 </LeakyReLU>");
    Owned<Activation> a;
    activation_load_from_text_file(a.get(), in.get(), false, ReadTag(in.get()).c_str());
    EXPECT_EQ(a->activation_kind, LeakyReLU);
    EXPECT_EQ(a->dim, 5);
    EXPECT_EQ(a->neg_slope, 0.12346f);
    EXPECT_EQ(a->num_params, 0);
  }
  {
    ByteStream in(
        "<LayerNorm> <OutputDim> 6 <InputDim> 6 <NormDim> 3 <Weight> [ 1 1 1 ] <Bias> [ 0 0 0 ] "
        "</LayerNorm>");
    Owned<LayerNorm> l;
    layerNorm_load_from_text_file(l.get(), in.get(), false, ReadTag(in.get()).c_str());
    EXPECT_EQ(l->num_params, 6);
    // The three weights of a group come first in params and the three biases after them, which
    // gives the six parameters for an input of 6.
    EXPECT_EQ(l->bias, l->params.data + 3);
    // The block has no such arrays; they are working storage that the load allocates along with
    // the parameters.
    ASSERT_NE(l->group_mean, nullptr);
    ASSERT_NE(l->group_std, nullptr);
  }
  {
    ByteStream in(kBatchNormHeader +
                  "<Weight> [ 1 2 ] <Bias> [ 3 4 ] <RunningMean> [ 5 6 ] <RunningVar> [ 7 8 ] "
                  "</BatchNorm>");
    Owned<BatchNorm> b;
    batchNorm_load_from_text_file(b.get(), in.get(), false, ReadTag(in.get()).c_str());
    EXPECT_TRUE(b->training_mode);
    EXPECT_EQ(b->momentum, 0.1f);
    EXPECT_EQ(b->output_dim, 4);
    // The second channel's value of the second array. Together with the next two checks it shows
    // that the four arrays are not exchanged, since the numbers 1 to 8 differ from each other.
    EXPECT_EQ(b->bias[1], 4.0f);
    EXPECT_EQ(b->running_mean[0], 5.0f);
    EXPECT_EQ(b->running_var[1], 8.0f);
    ASSERT_NE(b->batch_mean, nullptr);
    ASSERT_NE(b->batch_var, nullptr);
  }
}

TEST_F(NnetIOTest, AffineReInitWords) {
  // Two words have values of their own. Any other word, even one that differs only in case, loads
  // as none without a refusal and is written back as None, so an unknown word does not survive a
  // reload.
  const struct {
    const char* word;
    int32_t value;
    const char* written;
  } cases[] = {
      {"All", AffineReInitAll, "All"},
      {"OnlyEnrolledSpeaker", AffineReInitOnlyEnrolledSpeaker, "OnlyEnrolledSpeaker"},
      {"None", AffineReInitNone, "None"},
      {"all", AffineReInitNone, "None"},
      {"Anything", AffineReInitNone, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string block = "<LossWithAffine> <AffineReInit> "s + c.word +
                              " <AffineTransform> <OutputDim> 1 <InputDim> 1 <UseBias> False "
                              "<NormalizeWeight> True <Weight> [ [ 1 ] ] </AffineTransform> "
                              "</LossWithAffine>";
    ByteStream in(block);
    Owned<LossWithAffine> l;
    // The result tells whether a loss followed the affine: 0 here, 1 for the block in
    // LossWithAffineRecordWithItsLoss.
    EXPECT_EQ(lossWithAffine_load_from_text_file(l.get(), in.get(), false, ReadTag(in.get()).c_str()),
              0);
    EXPECT_EQ(l->affine_reinit, c.value);
    EXPECT_EQ(l->loss, nullptr);
    EXPECT_EQ(l->loss_kind, NoLossKind);
    // The output dimension belongs to the loss, which alone would make it 1; the affine's own size
    // is kept in affine_output_dim.
    EXPECT_EQ(l->output_dim, 0);
    const std::string written =
        Written([&](FILE* f) { return lossWithAffine_dump_text_file(l.get(), f, false, "<LossWithAffine>"); });
    // The padding is worked out from the word: 20 - 3 = 17 blanks for All and 20 - 4 = 16 for
    // None, behind the blank that is part of the literal.
    EXPECT_NE(written.find("<AffineReInit> " + std::string(20 - std::strlen(c.written), ' ') +
                           c.written + " \n"),
              std::string::npos);
  }
  // Any value but 0 and 1 is written as the third word.
  Owned<LossWithAffine> l;
  LoadLossWithAffine(l.get(), 1, 1, {1}, false, 0, 0);
  l->affine_reinit = 7;
  EXPECT_NE(Written([&](FILE* f) {
              return lossWithAffine_dump_text_file(l.get(), f, false, "<LossWithAffine>");
            }).find(" OnlyEnrolledSpeaker "),
            std::string::npos);
}

TEST_F(NnetIOTest, LossWithAffineRecordWithItsLoss) {
  ByteStream in("<LossWithAffine> <AffineReInit> All " + kUnitAffineHeader +
                "<Weight> [ [ 3 4 ] [ 0 2 ] ] </AffineTransform> " + kLossBlock +
                "</LossWithAffine>");
  Owned<LossWithAffine> l;
  EXPECT_EQ(lossWithAffine_load_from_text_file(l.get(), in.get(), false, ReadTag(in.get()).c_str()), 1);
  ASSERT_NE(l->loss, nullptr);
  EXPECT_EQ(l->loss_kind, AMSoftmaxLossKind);
  // The loss takes one score per class, so its input must equal the affine's two outputs.
  EXPECT_EQ(l->loss->input_dim, 2);
  EXPECT_EQ(l->loss->s, 30.0f);
  EXPECT_EQ(l->loss->m, 0.2f);
  EXPECT_EQ(l->input_dim, 2);
  EXPECT_EQ(l->affine_output_dim, 2);
  EXPECT_EQ(l->output_dim, 1);
  // Only the 2 x 2 weights of the affine count; the scale and the margin of the loss are not
  // parameters.
  EXPECT_EQ(l->num_params, 4);
  // Scores and their gradients get room for 8 samples of 2 classes at load time, that is 16 floats
  // or 64 bytes each.
  EXPECT_EQ(l->scores._alloc_mem_size, 8u * 2 * sizeof(float));
  EXPECT_EQ(l->scores_grad._alloc_mem_size, 8u * 2 * sizeof(float));
  // The first row was 3, 4, so its second value is 4 / 5 after scaling: the nested affine is
  // normalised in the same way as one that stands alone.
  EXPECT_NEAR(l->affineTransform.weight[1], 0.8f, 1e-7f);
}

// ---------------------------------------------------------------------------
// Round trips

// Floats whose bytes are brackets, white space and zeros, and values that no
// arithmetic may touch (signalling NaN, -0, subnormals).
std::vector<float> AwkwardFloats(size_t n) {
  const uint32_t patterns[] = {0x5B5B5B5Bu, 0x5D5D5D5Du, 0x20202020u, 0x0A0A0A0Au, 0x00000000u,
                               0x0A205D5Bu, 0x5B0A205Du, 0x7FA00001u, 0x80000000u, 0x00000001u,
                               0x0D090B0Cu, 0x2020205Du};
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) {
    // Longer arrays start over after the twelve patterns, so any size can be asked for. An array
    // of 16 ends with the first four again.
    const uint32_t bits = patterns[i % (sizeof(patterns) / sizeof(patterns[0]))];
    // Copies the bits without converting them. An assignment from the integer would turn it into
    // the nearest float value, and the pattern would be lost.
    std::memcpy(&values[i], &bits, sizeof(bits));
  }
  return values;
}

// Compares memory because == is wrong for these values in both directions: a NaN is not equal to
// itself, and -0 equals 0 although the bits differ.
bool SameBits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

TEST_F(NnetIOTest, RawArraysRoundTripBitForBit) {
  const std::vector<float> affine_params = AwkwardFloats(4 * 3 + 4);
  Owned<AffineTransform> affine;
  // Normalising must be off here. Scaling the rows on load would change the bits, and a row with a
  // NaN has no usable length.
  LoadAffine(affine.get(), 4, 3, true, false, affine_params);
  const std::string affine_bytes =
      Written([&](FILE* f) { return affineTransform_dump_text_file(affine.get(), f, true, "<AffineTransform>"); });
  {
    ByteStream in(affine_bytes);
    Owned<AffineTransform> back;
    affineTransform_load_from_text_file(back.get(), in.get(), true, ReadTag(in.get()).c_str());
    // The record is compared first and the rewritten bytes afterwards. The bytes alone would not
    // show an error that reading introduces and writing undoes, such as a swapped byte order.
    EXPECT_TRUE(SameBits(back->params.data, affine_params.data(), affine_params.size()));
  }
  EXPECT_EQ(Reload<AffineTransform>(affine_bytes, true), affine_bytes);

  const ConvGeometry g{5, 4, 2, 3, 3, 2};
  std::vector<float> conv_params = AwkwardFloats(static_cast<size_t>(g.num_weights() + g.filters));
  // Moves the sixth pattern to the front. Its bytes lie in memory as 5B 5D 20 0A, so the data
  // begin with a bracket pair and white space right after the opening bracket, where a reader that
  // skipped blanks or looked for the closing bracket would go wrong.
  std::rotate(conv_params.begin(), conv_params.begin() + 5, conv_params.end());
  Owned<ConvolutionLayer> conv;
  LoadConvolution(conv.get(), g, conv_params);
  const std::string conv_bytes = Written(
      [&](FILE* f) { return convolution2D_dump_text_file(conv.get(), f, true, "<ConvolutionalComponent2D>"); });
  {
    ByteStream in(conv_bytes);
    Owned<ConvolutionLayer> back;
    convolution2D_load_from_text_file(back.get(), in.get(), true, ReadTag(in.get()).c_str());
    EXPECT_TRUE(SameBits(back->params.data, conv_params.data(), conv_params.size()));
  }
  EXPECT_EQ(Reload<ConvolutionLayer>(conv_bytes, true), conv_bytes);

  // Three channels times four arrays use each of the twelve patterns once.
  const std::vector<float> stats = AwkwardFloats(12);
  Owned<BatchNorm> bn;
  LoadBatchNorm(bn.get(), BatchNormSetup{3, 2, 0.5f, false, {stats.begin(), stats.begin() + 3},
                                         {stats.begin() + 3, stats.begin() + 6},
                                         {stats.begin() + 6, stats.begin() + 9},
                                         {stats.begin() + 9, stats.end()}});
  const std::string bn_bytes =
      Written([&](FILE* f) { return batchNorm_dump_text_file(bn.get(), f, true, "<BatchNorm>"); });
  {
    ByteStream in(bn_bytes);
    Owned<BatchNorm> back;
    batchNorm_load_from_text_file(back.get(), in.get(), true, ReadTag(in.get()).c_str());
    // params holds the weights and biases, 3 + 3 values. The running statistics are not trained
    // parameters and have their own arrays, so they are compared separately.
    EXPECT_TRUE(SameBits(back->params.data, stats.data(), 6));
    EXPECT_TRUE(SameBits(back->running_mean, stats.data() + 6, 3));
    EXPECT_TRUE(SameBits(back->running_var, stats.data() + 9, 3));
  }
  EXPECT_EQ(Reload<BatchNorm>(bn_bytes, true), bn_bytes);
}

TEST_F(NnetIOTest, TextArraysComeBackAsPrinted) {
  const std::vector<float> values = {0.1f, -3.14159274f, 1234.5678f, 1e-3f, -0.0f, 7.0f};
  Owned<LayerNorm> layer;
  // With the input as wide as the group there is a single group of three. The first half of the
  // values are its weights and the second half its biases, which lie one after the other in
  // params.
  LoadLayerNorm(layer.get(), 3, 3, {values.begin(), values.begin() + 3}, {values.begin() + 3, values.end()});
  const std::string text =
      Written([&](FILE* f) { return layerNorm_dump_text_file(layer.get(), f, false, "<LayerNorm>"); });
  EXPECT_NE(text.find("[ 0.1000000014901161 -3.1415927410125732 1234.5677490234375000 ]"),
            std::string::npos);
  ByteStream in(text);
  Owned<LayerNorm> back;
  layerNorm_load_from_text_file(back.get(), in.get(), false, ReadTag(in.get()).c_str());
  for (size_t i = 0; i < values.size(); ++i) {
    char printed[64];
    // The expected value is what the printed form parses to, not values[i] itself. Sixteen fixed
    // decimals cannot carry every float: anything below half of the last decimal would be printed
    // as zero.
    std::snprintf(printed, sizeof(printed), "%.16f", static_cast<double>(values[i]));
    EXPECT_EQ(back->params.data[i], std::strtof(printed, nullptr)) << i;
  }
  // Once printed, the values are stable: a second pass through reader and writer changes nothing
  // more.
  EXPECT_EQ(Reload<LayerNorm>(text, false), text);
}

// ---------------------------------------------------------------------------
// Refusals

struct Refusal {
  const char* name;
  std::string block;
  // The condition exactly as it is spelled in the source of the check. Renaming a variable or
  // rewording a condition in the reader or writer changes this text, and the tables here have to
  // follow.
  std::string thrown;
  // Text form unless a row says otherwise, so most rows can leave it out.
  bool binary = false;
};

// A format for snprintf with one %d, the output dimension under test. The input is 40 x 120 x 1 =
// 4800, so everything but that number is consistent.
const std::string kConv40 =
    "<ConvolutionalComponent2D> <OutputDim> %d <InputDim> 4800 <InputDimX> 40 <InputDimY> 120 "
    "<InputChannel> 1 <OutputChannel> 8 <KernelSizeX> 3 <KernelStrideX> 1 <KernelDilationX> 1 "
    "<KernelSizeY> 3 <KernelStrideY> 1 <KernelDilationY> 1 ";

// The one-value arrays only complete the block. The rows that use it expect a header check to
// fail; if the header passed, the short weight array would be reported in its place.
std::string Conv(const std::string& header) {
  return "<ConvolutionalComponent2D> " + header + " <Weight> [ [ 1 ] ] <Bias> [ 0 ] "
         "</ConvolutionalComponent2D>";
}

std::string Pool2(const std::string& header) {
  return "<MaxPoolingComponent2D> " + header + " </MaxPoolingComponent2D>";
}

// The default arrays fit 1 output and 2 inputs without bias, so a header with those sizes loads
// whole and a row can then break something behind the arrays, such as the end tag.
std::string Affine(const std::string& header, const std::string& arrays = "<Weight> [ [ 1 2 ] ]") {
  return "<AffineTransform> " + header + " " + arrays + " </AffineTransform>";
}

// A row names the first check that fails, so the rows also fix the order of the checks. InputDimX
// 7 with InputDim 6 breaks the product rule too, yet the plain comparison must report it. Likewise
// the sizes of 2000000000 must be caught by a bound before they are multiplied, as their product
// does not fit 64 bits.
std::vector<Refusal> Refusals() {
  // 29 characters, a word that the reader's buffer cannot hold with a byte to spare.
  const std::string long_word(29, 'T');
  // 2 + 125 + 1 = 128 characters, beyond the 126 that nnet_token_fits accepts for a buffer of 128.
  const std::string long_tag = "</" + std::string(125, 'A') + ">";
  const std::string unit = "<UseBias> False <NormalizeWeight> True";
  // In the stride rows, the limit is the number of kernel positions. A kernel of 5 over 5 inputs
  // has 5 - 5 + 1 = 1, below the stride of 2. A kernel of 3 at dilation 3 spans (3 - 1) x 3 + 1 =
  // 7 inputs, so the count is -1 and even stride 1 fails. The value 4294967297 is 2^32 + 1, which
  // would pass as 1 if it were cut to 32 bits.
  return {
      // Affine
      {"affine tag", "<Affine> <OutputDim> 1", "(strcmp(tag, \"<AffineTransform>\") == 0)"},
      {"OutputDim 0", Affine("<OutputDim> 0 <InputDim> 2 " + unit), "(output_dim > 0)"},
      {"InputDim -2", Affine("<OutputDim> 1 <InputDim> -2 " + unit), "(input_dim > 0)"},
      {"OutputDim not a number", Affine("<OutputDim> two <InputDim> 2 " + unit),
       "(fscanf(modelFile, \" <OutputDim> %d\", &output_dim) == 1)"},
      {"OutputDim beyond int", Affine("<OutputDim> 4294967297 <InputDim> 2 " + unit),
       "(fscanf(modelFile, \" <OutputDim> %d\", &output_dim) == 1)"},
      {"OutputDim half a number", Affine("<OutputDim> 1x <InputDim> 2 " + unit),
       "(fscanf(modelFile, \" <OutputDim> %d\", &output_dim) == 1)"},
      {"InputDim misnamed", Affine("<OutputDim> 1 <Input> 2 " + unit),
       "(fscanf(modelFile, \" <InputDim> %d\", &input_dim) == 1)"},
      {"UseBias missing", Affine("<OutputDim> 1 <InputDim> 2 <NormalizeWeight> True"),
       "(fscanf(modelFile, \" <UseBias> %s\", use_bias) == 1)"},
      {"UseBias word fills its buffer",
       Affine("<OutputDim> 1 <InputDim> 2 <UseBias> " + long_word + " <NormalizeWeight> True"),
       "(nnet_token_fits(use_bias, sizeof(use_bias)))"},
      {"NormalizeWeight missing", Affine("<OutputDim> 1 <InputDim> 2 <UseBias> False"),
       "(fscanf(modelFile, \" <NormalizeWeight> %s\", normalize_weight) == 1)"},
      {"OutputDim over the cap", Affine("<OutputDim> 2000000000 <InputDim> 2 " + unit),
       "(output_dim <= kNnetMaxDim)"},
      {"InputDim over the cap", Affine("<OutputDim> 2 <InputDim> 524289 " + unit),
       "(input_dim <= kNnetMaxDim)"},
      // 400000 x 400000 wraps 32 bits to a small positive count.
      {"weights over the cap", Affine("<OutputDim> 400000 <InputDim> 400000 " + unit),
       "(num_params <= kNnetMaxParams)"},
      {"row one value short", Affine("<OutputDim> 1 <InputDim> 3 " + unit),
       "(fscanf(file, \" %f\", arr + i) == 1)"},
      {"wrong end tag", Affine("<OutputDim> 1 <InputDim> 2 " + unit) + "x",
       "(check_end_tag(end_tag, tag))"},
      {"end tag missing",
       "<AffineTransform> <OutputDim> 1 <InputDim> 2 " + unit + " <Weight> [ [ 1 2 ] ]",
       "(fscanf(modelFile, \" %s\", end_tag) > 0)"},
      {"end tag fills its buffer",
       "<AffineTransform> <OutputDim> 1 <InputDim> 2 " + unit + " <Weight> [ [ 1 2 ] ] " + long_tag,
       "(nnet_token_fits(end_tag, sizeof(end_tag)))"},
      // Convolution
      {"conv tag", "<Convolution> <OutputDim> 1", "(strcmp(tag, \"<ConvolutionalComponent2D>\") == 0)"},
      {"conv KernelDilationY missing",
       Conv("<OutputDim> 4 <InputDim> 6 <InputDimX> 3 <InputDimY> 2 <InputChannel> 1 "
            "<OutputChannel> 1 <KernelSizeX> 2 <KernelStrideX> 1 <KernelDilationX> 1 "
            "<KernelSizeY> 1 <KernelStrideY> 1"),
       "(fscanf(modelFile, \" <KernelDilationY> %d\", &patch_dilation_y) == 1)"},
      {"conv InputDim not the product",
       Conv("<OutputDim> 4 <InputDim> 7 <InputDimX> 3 <InputDimY> 2 <InputChannel> 1 "
            "<OutputChannel> 1 <KernelSizeX> 2 <KernelStrideX> 1 <KernelDilationX> 1 "
            "<KernelSizeY> 1 <KernelStrideY> 1 <KernelDilationY> 1"),
       "(input_dim == input_dim_x * input_dim_y * input_dim_channel)"},
      {"conv InputDimX above InputDim",
       Conv("<OutputDim> 4 <InputDim> 6 <InputDimX> 7 <InputDimY> 2 <InputChannel> 1 "
            "<OutputChannel> 1 <KernelSizeX> 2 <KernelStrideX> 1 <KernelDilationX> 1 "
            "<KernelSizeY> 1 <KernelStrideY> 1 <KernelDilationY> 1"),
       "(input_dim >= input_dim_x)"},
      {"conv sizes whose product leaves 64 bits",
       Conv("<OutputDim> 4 <InputDim> 2000000000 <InputDimX> 2000000000 <InputDimY> 2000000000 "
            "<InputChannel> 2000000000 <OutputChannel> 1 <KernelSizeX> 2 <KernelStrideX> 1 "
            "<KernelDilationX> 1 <KernelSizeY> 1 <KernelStrideY> 1 <KernelDilationY> 1"),
       "(input_dim <= kNnetMaxDim)"},
      {"conv kernel height 0",
       Conv("<OutputDim> 4 <InputDim> 6 <InputDimX> 3 <InputDimY> 2 <InputChannel> 1 "
            "<OutputChannel> 1 <KernelSizeX> 2 <KernelStrideX> 1 <KernelDilationX> 1 "
            "<KernelSizeY> 0 <KernelStrideY> 1 <KernelDilationY> 1"),
       "(patch_size_y > 0)"},
      {"conv stride beyond the kernel's span",
       Conv("<OutputDim> 1 <InputDim> 5 <InputDimX> 5 <InputDimY> 1 <InputChannel> 1 "
            "<OutputChannel> 1 <KernelSizeX> 5 <KernelStrideX> 2 <KernelDilationX> 1 "
            "<KernelSizeY> 1 <KernelStrideY> 1 <KernelDilationY> 1"),
       "(patch_stride_x <= (input_dim_x - effective_patch_size_x + 1))"},
      {"conv dilated kernel wider than the input",
       Conv("<OutputDim> 1 <InputDim> 5 <InputDimX> 5 <InputDimY> 1 <InputChannel> 1 "
            "<OutputChannel> 1 <KernelSizeX> 3 <KernelStrideX> 1 <KernelDilationX> 3 "
            "<KernelSizeY> 1 <KernelStrideY> 1 <KernelDilationY> 1"),
       "(patch_stride_x <= (input_dim_x - effective_patch_size_x + 1))"},
      {"conv more filters than outputs",
       Conv("<OutputDim> 4 <InputDim> 6 <InputDimX> 3 <InputDimY> 2 <InputChannel> 1 "
            "<OutputChannel> 2000000000 <KernelSizeX> 2 <KernelStrideX> 1 <KernelDilationX> 1 "
            "<KernelSizeY> 1 <KernelStrideY> 1 <KernelDilationY> 1"),
       "(num_filter <= output_dim)"},
      // Pooling
      {"pool tag", "<MeanPoolingComponent2D> <OutputDim> 1", "(isAvgPool || isMaxPool)"},
      {"pool InputDim not the product",
       Pool2("<OutputDim> 2 <InputDim> 9 <InputDimX> 4 <InputDimY> 2 <InputChannel> 1 "
             "<PoolSizeX> 2 <PoolStrideX> 2 <PoolSizeY> 2 <PoolStrideY> 2"),
       "(input_dim == input_dim_x * input_dim_y * input_dim_channel)"},
      {"pool sizes whose product leaves 64 bits",
       Pool2("<OutputDim> 2 <InputDim> 8 <InputDimX> 2000000000 <InputDimY> 2000000000 "
             "<InputChannel> 2000000000 <PoolSizeX> 2 <PoolStrideX> 2 <PoolSizeY> 2 <PoolStrideY> 2"),
       "(input_dim >= input_dim_x)"},
      {"pool window width 0",
       Pool2("<OutputDim> 2 <InputDim> 8 <InputDimX> 4 <InputDimY> 2 <InputChannel> 1 "
             "<PoolSizeX> 0 <PoolStrideX> 2 <PoolSizeY> 2 <PoolStrideY> 2"),
       "(pool_size_x > 0)"},
      {"pool stride 0",
       Pool2("<OutputDim> 2 <InputDim> 8 <InputDimX> 4 <InputDimY> 2 <InputChannel> 1 "
             "<PoolSizeX> 2 <PoolStrideX> 2 <PoolSizeY> 2 <PoolStrideY> 0"),
       "(pool_stride_y > 0)"},
      {"pool window wider than the input",
       Pool2("<OutputDim> 2 <InputDim> 8 <InputDimX> 4 <InputDimY> 2 <InputChannel> 1 "
             "<PoolSizeX> 5 <PoolStrideX> 2 <PoolSizeY> 2 <PoolStrideY> 2"),
       "(pool_size_x <= input_dim_x)"},
      {"pool window taller than the input",
       Pool2("<OutputDim> 2 <InputDim> 8 <InputDimX> 4 <InputDimY> 2 <InputChannel> 1 "
             "<PoolSizeX> 2 <PoolStrideX> 2 <PoolSizeY> 3 <PoolStrideY> 2"),
       "(pool_size_y <= input_dim_y)"},
      {"pool OutputDim not C x OY x OX",
       Pool2("<OutputDim> 3 <InputDim> 8 <InputDimX> 4 <InputDimY> 2 <InputChannel> 1 "
             "<PoolSizeX> 2 <PoolStrideX> 2 <PoolSizeY> 2 <PoolStrideY> 2"),
       "(output_dim == calculated_output_dim)"},
      // Activations
      {"activation tag", "<Tanh> <OutputDim> 3 <InputDim> 3 </Tanh>",
       "(isReLU || isLeakyReLU || isSigmoid || isSoftmax || isL2Normalize || isLogSoftmax)"},
      {"activation dims differ", "<ReLU> <OutputDim> 3 <InputDim> 4 </ReLU>",
       "(dim == tmp && dim > 0)"},
      {"activation dim 0", "<ReLU> <OutputDim> 0 <InputDim> 0 </ReLU>", "(dim == tmp && dim > 0)"},
      {"activation InputDim missing", "<Softmax> <OutputDim> 3 </Softmax>",
       "(fscanf(modelFile, \" <InputDim> %d\", &tmp) == 1)"},
      {"LeakyReLU slope missing", "<LeakyReLU> <OutputDim> 3 <InputDim> 3 </LeakyReLU>",
       "(fscanf(modelFile, \" <NegativeSlope> %f\", &neg_slope) == 1)"},
      {"activation over the cap", "<ReLU> <OutputDim> 524289 <InputDim> 524289 </ReLU>",
       "(dim <= kNnetMaxDim)"},
      // Layer normalisation
      {"layer norm output not the input",
       "<LayerNorm> <OutputDim> 6 <InputDim> 8 <NormDim> 4 <Weight> [ 1 1 1 1 ] "
       "<Bias> [ 0 0 0 0 ] </LayerNorm>",
       "(output_dim == input_dim)"},
      {"layer norm partial group",
       "<LayerNorm> <OutputDim> 6 <InputDim> 6 <NormDim> 4 <Weight> [ 1 1 1 1 ] "
       "<Bias> [ 0 0 0 0 ] </LayerNorm>",
       "(input_dim % norm_dim == 0)"},
      {"layer norm NormDim 0", "<LayerNorm> <OutputDim> 6 <InputDim> 6 <NormDim> 0", "(norm_dim > 0)"},
      // Batch normalisation
      {"batch norm InputDim not the product",
       "<BatchNorm> <OutputDim> 5 <InputDim> 5 <InputLength> 2 <InputChannel> 2 <Training> False "
       "<Momentum> 0.1",
       "(input_dim == input_dim_len * input_dim_channel)"},
      {"batch norm output not the input",
       "<BatchNorm> <OutputDim> 3 <InputDim> 4 <InputLength> 2 <InputChannel> 2 <Training> False "
       "<Momentum> 0.1",
       "(output_dim == input_dim)"},
      {"batch norm momentum missing",
       "<BatchNorm> <OutputDim> 4 <InputDim> 4 <InputLength> 2 <InputChannel> 2 <Training> False",
       "(fscanf(modelFile, \" <Momentum> %f\", &momentum) == 1)"},
      {"batch norm truncated raw array",
       "<BatchNorm> <OutputDim> 4 <InputDim> 4 <InputLength> 2 <InputChannel> 2 <Training> False "
       "<Momentum> 0.1 <Weight> [" "\x00\x00\x80\x3f" "]"s,
       "(fscanf(modelFile, \" %s\", end_tag) == 1)", true},
      // Loss blocks
      {"loss OutputDim 2", "<AMSoftmaxLoss> <OutputDim> 2 <InputDim> 2 <s> 1 <m> 0 </AMSoftmaxLoss>",
       "(output_dim == 1)"},
      {"loss end tag", "<AMSoftmaxLoss> <OutputDim> 1 <InputDim> 2 <s> 1 <m> 0 </Loss>",
       "(check_end_tag(end_tag, tag))"},
      {"affine with loss: bias",
       "<LossWithAffine> <AffineReInit> All " +
           Affine("<OutputDim> 1 <InputDim> 2 <UseBias> True <NormalizeWeight> True",
                  "<Weight> [ [ 1 0 ] ] <Bias> [ 0 ]") +
           " <AMSoftmaxLoss>",
       "(lossWithAffine->affineTransform.use_bias == false)"},
      {"affine with loss: rows not normalised",
       "<LossWithAffine> <AffineReInit> All " +
           Affine("<OutputDim> 1 <InputDim> 2 <UseBias> False <NormalizeWeight> False") +
           " <AMSoftmaxLoss>",
       "(lossWithAffine->affineTransform.normalize_weight == true)"},
      {"affine with loss: classes differ",
       "<LossWithAffine> <AffineReInit> All " + Affine("<OutputDim> 1 <InputDim> 2 " + unit) +
           " <AMSoftmaxLoss> <OutputDim> 1 <InputDim> 2 <s> 30 <m> 0.2 </AMSoftmaxLoss>",
       "(lossPtr->input_dim == lossWithAffine->affineTransform.output_dim)"},
      {"affine with loss: no AffineReInit", "<LossWithAffine> <AffineTransform>",
       "(fscanf(modelFile, \" <AffineReInit> %s\", token) == 1)"},
      {"affine with loss: another block inside",
       "<LossWithAffine> <AffineReInit> All <ReLU> <OutputDim> 1",
       "(strcmp(tag, \"<AffineTransform>\") == 0)"},
      {"affine with loss: wrong end tag",
       "<LossWithAffine> <AffineReInit> All " + Affine("<OutputDim> 1 <InputDim> 2 " + unit) +
           " </LossWithAffinity>",
       "(check_end_tag(token, tag))"},
      {"affine with loss: ends after its loss",
       "<LossWithAffine> <AffineReInit> All " + Affine("<OutputDim> 1 <InputDim> 2 " + unit) +
           " <AMSoftmaxLoss> <OutputDim> 1 <InputDim> 1 <s> 30 <m> 0.2 </AMSoftmaxLoss>",
       "(fscanf(modelFile, \" %s\", token) == 1)"},
  };
}

// The refusal of the block's kind, by its tag.
std::string Refuse(const std::string& block, bool binary = false) {
  ByteStream in(block);
  const std::string tag = ReadTag(in.get());
  // Matches by part of the name so that the misspelled <Affine> still reaches the affine reader,
  // whose tag check is what the row tests. <LossWithAffine> contains the same word and has to be
  // kept out. The next two tests work in the same way for <Convolution> and
  // <MeanPoolingComponent2D>.
  if (tag.find("Affine") != std::string::npos && tag != "<LossWithAffine>") {
    return LoadFailure<AffineTransform>(block, binary);
  }
  if (tag.find("Convolution") != std::string::npos) return LoadFailure<ConvolutionLayer>(block, binary);
  if (tag.find("Pooling") != std::string::npos) return LoadFailure<Pool>(block, binary);
  if (tag == "<LayerNorm>") return LoadFailure<LayerNorm>(block, binary);
  if (tag == "<BatchNorm>") return LoadFailure<BatchNorm>(block, binary);
  if (tag == "<AMSoftmaxLoss>") return LoadFailure<AMSoftmaxLoss>(block, binary);
  if (tag == "<LossWithAffine>") return LoadFailure<LossWithAffine>(block, binary);
  // A tag that belongs to no kind, such as <Tanh>, comes here and meets the activation reader's
  // check.
  return LoadFailure<Activation>(block, binary);
}

TEST_F(NnetIOTest, MalformedBlocksAreRefusedWithTheirChecks) {
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh stream and a fresh record in LoadFailure, so a refused block leaves
    // nothing behind that could affect the next row.
    EXPECT_EQ(Refuse(r.block, r.binary), r.thrown);
  }
  // Each record was released after its failed load: the tracker must find
  // nothing left when the test ends.
}

TEST_F(NnetIOTest, ConvolutionOutputDimMustFollowTheGeometry) {
  // 8 filters of 3 x 3 over 40 x 120: 8 x 38 x 118.
  char header[512];
  // The right value is 35872. One less and one more show that the comparison is exact, and 8 x 40
  // x 120 = 38400 is the size one would get without the border that the kernel loses.
  for (int output_dim : {8 * 38 * 118 - 1, 8 * 38 * 118 + 1, 8 * 40 * 120}) {
    std::snprintf(header, sizeof(header), kConv40.c_str(), output_dim);
    // The header stands alone, without arrays or an end tag, so this refusal must come before
    // either is read.
    EXPECT_EQ(Refuse(header), "(output_dim == calculated_output_dim)") << output_dim;
  }
  std::snprintf(header, sizeof(header), kConv40.c_str(), 8 * 38 * 118);
  // The geometry passes; the short weight array is what fails then.
  EXPECT_EQ(Refuse(std::string(header) + "<Weight> [ [ 1 ] ]"), "(fscanf(file, \" %f\", arr + i) == 1)");
}

TEST_F(NnetIOTest, FailedCheckLineNamesTheReaderAndTheReadAsWritten) {
  // Set up before the load, because a failed check logs its line at the moment it throws.
  LogCapture log;
  EXPECT_EQ(Refuse(Affine("<OutputDim> 99999999999 <InputDim> 2")),
            "(fscanf(modelFile, \" <OutputDim> %d\", &output_dim) == 1)");
  // ASSERT stops the test here if no line was logged; the next statement indexes the first one.
  ASSERT_EQ(log.texts().size(), 1u);
  // The logged condition itself contains %d. It must appear unchanged, which it would not if the
  // text were used as a format string on its way to the log.
  EXPECT_TRUE(IsCheckLine(log.texts()[0], kTag,
                          "(fscanf(modelFile, \" <OutputDim> %d\", &output_dim) == 1)",
                          "src/nnet/NnetIO.cpp", "affineTransform_load_from_text_file"))
      << log.texts()[0];
}

TEST_F(NnetIOTest, WritersCheckTheirTags) {
  Owned<Pool> pool;
  LoadPool(pool.get(), MaxPool, PoolGeometry{4, 2, 1, 2, 2, 2, 2});
  // The record is valid and only the tag is wrong, so the refusal comes from the writer's tag
  // check and not from the contents.
  EXPECT_EQ(LogicErrorText([&] { Written([&](FILE* f) { return pool2D_dump_text_file(pool.get(), f, false, "<Pool>"); }); }),
            "(isAvgPool || isMaxPool)");
  Owned<Activation> act;
  LoadActivation(act.get(), ReLU, 2);
  EXPECT_EQ(LogicErrorText([&] { Written([&](FILE* f) { return activation_dump_text_file(act.get(), f, false, "<Tanh>"); }); }),
            "(isReLU || isLeakyReLU || isSigmoid || isSoftmax || isL2Normalize || isLogSoftmax)");
  Owned<BatchNorm> bn;
  // This record was never filled. That is enough here, since the tag is refused before the arrays
  // would be needed.
  EXPECT_EQ(LogicErrorText([&] { Written([&](FILE* f) { return batchNorm_dump_text_file(bn.get(), f, false, "<LayerNorm>"); }); }),
            "(strcmp(tag, \"<BatchNorm>\") == 0)");
}

// ---------------------------------------------------------------------------
// Tokens and end tags

TEST_F(NnetIOTest, EndTagsInsertASlashAfterTheFirstCharacter) {
  // The match has to be complete: a missing last character, an extra one and a different first one
  // are all refused. An empty tag has no first character to put the slash behind, so it matches
  // nothing, not even an empty end tag.
  const struct {
    const char* end_tag;
    const char* tag;
    bool matches;
  } cases[] = {
      {"</LayerNorm>", "<LayerNorm>", true},
      {"</ReLU>", "<ReLU>", true},
      {"<ReLU>", "<ReLU>", false},
      {"</ReLU", "<ReLU>", false},
      {"</ReLU>>", "<ReLU>", false},
      {"[/ReLU>", "<ReLU>", false},
      {"", "<ReLU>", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_end_tag(c.end_tag, c.tag), c.matches) << c.end_tag;

  int count = 0;
  EXPECT_EQ(Written([](FILE* f) { return fprintf_end_tag("<LayerNorm>", f); }, &count), "</LayerNorm>");
  // The 11 characters of the tag and the slash.
  EXPECT_EQ(count, 12);
  // Characters past the 128th are not written, which the count check reports.
  const std::string long_tag = "<" + std::string(200, 'x') + ">";
  // The tag has 202 characters, so 203 would have to be written; the limit stops the output
  // earlier and the two numbers disagree. Tags that long are thus refused and not silently cut.
  EXPECT_EQ(LogicErrorText([&] { Written([&](FILE* f) { return fprintf_end_tag(long_tag.c_str(), f); }); }),
            "(num_chars == (i32)(strlen(tag) + 1))");
}

TEST_F(NnetIOTest, TokensMustLeaveRoomInTheirBuffers) {
  // One byte beyond the terminator has to stay free. A bounded read of 127 characters also returns
  // 127 for any longer word, so a token of that length cannot be told from a cut one and is
  // refused.
  EXPECT_TRUE(nnet_token_fits(std::string(126, 'a').c_str(), 128));
  EXPECT_FALSE(nnet_token_fits(std::string(127, 'a').c_str(), 128));
  EXPECT_TRUE(nnet_token_fits("", 128));
  // With size 0 there is no room even for the terminator of an empty token.
  EXPECT_FALSE(nnet_token_fits("", 0));

  // Both ends of the 32-bit range are accepted and the first value past the upper end is not. The
  // last two rows differ only in length, 14 against 15 characters, and show a limit on the text
  // besides the one on the value. The minimum is written as a subtraction because 2147483648 does
  // not fit an int before it is negated.
  const struct {
    const char* text;
    bool ok;
    int32_t value;
  } ints[] = {
      {"0", true, 0},        {"-17", true, -17},         {"+5", true, 5},
      {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0}, {"4294967297", false, 0}, {"12a", false, 0},
      {"", false, 0},        {"99999999999999", false, 0}, {"00000000000001", true, 1},
      {"000000000000001", false, 0},
  };
  for (const auto& c : ints) {
    // A value that no row expects, so a call that reports success without storing anything is
    // noticed.
    int32_t value = -99;
    EXPECT_EQ(nnet_parse_int(c.text, &value), c.ok) << c.text;
    // After a refusal only the result is checked; what the output then holds is left open, and
    // callers should not rely on it.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST_F(NnetIOTest, ArrayCountsMustNotBeNegative) {
  // An empty pair of brackets is a well-formed array of no values, so the refusals below are due
  // to the counts and not to the text.
  ByteStream in("[ ]");
  float x = 0;
  EXPECT_EQ(LogicErrorText([&] { load_bin_1d_array(in.get(), &x, -1); }), "(n >= 0)");
  // One check covers both counts: the valid row count of 1 does not make up for the negative
  // column count. Zero passes the condition in either place.
  EXPECT_EQ(LogicErrorText([&] { load_2d_array(in.get(), &x, 1, -1); }), "(rows >= 0 && cols >= 0)");
}

}  // namespace
}  // namespace kiv::test
