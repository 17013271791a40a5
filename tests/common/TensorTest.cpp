// Tensor kernels: element counts, aligned storage from the tracker, the linear
// kernel's fused order, element-wise kernels and max pooling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "common/MemoryChecker.h"
#include "common/Tensor.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// Lowest finite float, the expected pool output where no input wins: an empty window, or one
// holding only minus infinity.
constexpr float kLowest = -3.4028235e38f;

// The tensor borrows the vector's storage, so the vector must outlive it and must not be resized
// while the view is in use. Shape entries are copied without a bounds check, so callers must stay
// within the tensor's shape array. Nothing here comes from the tracker, so a view is never passed
// to a del function.
F32Tensor View(std::vector<float>& v, std::vector<int32_t> shape) {
  F32Tensor t{v.data(), static_cast<int32_t>(shape.size()), {}};
  for (size_t i = 0; i < shape.size(); ++i) t.shape[i] = shape[i];
  return t;
}

// ---------------------------------------------------------------------------
// Element counts

struct LenCase {
  const char* name;
  int32_t ndim;
  std::vector<int32_t> shape;
  int len;           // when check is empty
  // Exact text expected from LogicErrorText; an empty string selects the comparison with len
  // instead.
  const char* check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes.
void PrintTo(const LenCase& c, std::ostream* os) { *os << c.name; }

class TensorLen : public ::testing::TestWithParam<LenCase> {};

// Both tensors carry null data, so the count has to come from ndim and shape alone. The float and
// integer overloads must agree on each row.
TEST_P(TensorLen, CountOrCheck) {
  const LenCase& c = GetParam();
  F32Tensor f{nullptr, c.ndim, {}};
  I32Tensor i{nullptr, c.ndim, {}};
  // The whole row is copied even where it is longer than ndim. In ThreeDims the fourth entry, 99,
  // must be ignored: 2 * 3 * 4 = 24.
  for (size_t k = 0; k < c.shape.size(); ++k) f.shape[k] = i.shape[k] = c.shape[k];
  LogCapture log;
  if (c.check[0] == '\0') {
    EXPECT_EQ(getTensorLen(&f), c.len);
    EXPECT_EQ(getTensorLen(&i), c.len);
  } else {
    EXPECT_EQ(LogicErrorText([&] { getTensorLen(&f); }), c.check);
    EXPECT_EQ(LogicErrorText([&] { getTensorLen(&i); }), c.check);
  }
}

// Compared as a whole string, so rewording the range check in the kernel means changing this text
// with it.
constexpr char kFits[] = "(len >= -2147483647 - 1 && len <= 2147483647)";

// With no dimensions, or a negative ndim, the product is empty and the count is 1. A negative
// count such as -2 * 3 = -6 is accepted here; it is the constructors that refuse it. IntOverflow
// is the smallest excess: 65536 * 32768 = 2147483648, one above the largest int. EightDims
// supplies seven entries only, because the ndim check must fail before an eighth is read.
INSTANTIATE_TEST_SUITE_P(
    Table, TensorLen,
    ::testing::Values(LenCase{"NoDimensions", 0, {5, 5}, 1, ""},
                      LenCase{"NegativeNdim", -3, {5, 5}, 1, ""},
                      LenCase{"ThreeDims", 3, {2, 3, 4, 99}, 24, ""},
                      LenCase{"SevenDims", 7, {2, 2, 2, 2, 2, 2, 2}, 128, ""},
                      LenCase{"ZeroDim", 2, {0, 7}, 0, ""},
                      LenCase{"NegativeDim", 2, {-2, 3}, -6, ""},
                      LenCase{"LargestInt", 2, {2147483647, 1}, 2147483647, ""},
                      LenCase{"IntOverflow", 2, {65536, 32768}, 0, kFits},
                      // A 64-bit product would wrap here too; the check comes first.
                      LenCase{"SevenHugeDims", 7,
                              {2147483647, 2147483647, 2147483647, 2147483647, 2147483647,
                               2147483647, 2147483647},
                              0, kFits},
                      LenCase{"EightDims", 8, {1, 1, 1, 1, 1, 1, 1}, 0, "(t->ndim <= 7)"}),
    [](const ::testing::TestParamInfo<LenCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Construction, fills and release

class TensorStorage : public ::testing::Test {
 protected:
  void SetUp() override { memcheck_init_impl(KIV_SITE); }
  // The answer is ignored here; tests that care about leftovers ask AtBaseline themselves.
  void TearDown() override { memcheck_release_impl(KIV_SITE); }
  // True when everything the test allocated went back to the tracker.
  static bool AtBaseline() {
    // Release answers 1 only when nothing is still registered. The tracker is then started again,
    // so that the test can go on allocating and TearDown has one to release. No tensor may be kept
    // across this call.
    const bool clean = memcheck_release_impl(KIV_SITE) == 1;
    memcheck_init_impl(KIV_SITE);
    return clean;
  }
};

TEST_F(TensorStorage, ConstructorsGiveAlignedStorageReleasedToTheBaseline) {
  // Several sizes, so that the block starts fall on different boundaries.
  for (int cols = 1; cols <= 9; ++cols) {
    F32Tensor* f = F32Tensor2d_new(3, cols);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ndim, 2);
    EXPECT_EQ(f->shape[0], 3);
    EXPECT_EQ(f->shape[1], cols);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data) % 32, 0u);
    F32Tensor_arange(f);  // every element is writable (ASan)
    // The fill starts at 0 and steps by 1, so the last element equals its own index: with 9
    // columns, element 26 holds 26.
    EXPECT_EQ(f->data[3 * cols - 1], static_cast<float>(3 * cols - 1));

    I32Tensor* i = I32Tensor4d_new(2, cols, 1, 3);
    EXPECT_EQ(i->ndim, 4);
    // 2 * cols * 1 * 3 elements, hence 6 * cols; the last index used below follows from it.
    EXPECT_EQ(getTensorLen(i), 6 * cols);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(i->data) % 32, 0u);
    I32Tensor_memset(i, -7);
    EXPECT_EQ(i->data[6 * cols - 1], -7);

    EXPECT_EQ(F32Tensor_del(f), 0);
    EXPECT_EQ(I32Tensor_del(i), 0);
  }
  // Asked only after both deletes of every round, since one tensor left over from any size would
  // make it false.
  EXPECT_TRUE(AtBaseline());

  F32Tensor* f4 = F32Tensor4d_new(1, 2, 3, 4);
  I32Tensor* i2 = I32Tensor2d_new(5, 5);
  F32Tensor_memset(f4, 0.5f);
  I32Tensor_arange(i2);
  // The last elements: 1 * 2 * 3 * 4 = 24 floats and 5 * 5 = 25 integers.
  EXPECT_EQ(f4->data[23], 0.5f);
  EXPECT_EQ(i2->data[24], 24);
  // An empty tensor still has a valid, aligned block.
  F32Tensor* empty = F32Tensor2d_new(0, 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(empty->data) % 32, 0u);
  F32Tensor_del(empty);
  F32Tensor_del(f4);
  I32Tensor_del(i2);
  EXPECT_TRUE(AtBaseline());
}

TEST_F(TensorStorage, RefusedShapesLeaveNothingAllocated) {
  LogCapture log;
  // -1 * 4 = -4 fits in an int, so the range check passes and the sign of the count is what
  // refuses it.
  EXPECT_EQ(LogicErrorText([] { F32Tensor2d_new(-1, 4); }), "(count >= 0)");
  // 65536 * 65536 = 2^32 is beyond an int, so the range check answers before any storage is sized.
  EXPECT_EQ(LogicErrorText([] { I32Tensor4d_new(65536, 65536, 1, 1); }), kFits);
  EXPECT_TRUE(AtBaseline());
}

// Negative dimensions whose product is not negative: each one is refused itself.
TEST_F(TensorStorage, EveryDimensionMustBeNonNegative) {
  struct Row {
    const char* name;
    int d[4];
    // Selects the constructor pair; when false, only the first two numbers of d are used.
    bool four_d;
  };
  // The products are 6, 0, 5 and 24. All of them pass the count check, so only the check on the
  // single dimensions can refuse these rows.
  const Row rows[] = {
      {"TwoNegative2d", {-2, -3, 0, 0}, false},
      {"NegativeAndZero2d", {-2, 0, 0, 0}, false},
      {"TwoNegative4d", {1, -1, -1, 5}, true},
      {"FourNegative4d", {-1, -2, -3, -4}, true},
  };
  constexpr char kNonNegative[] = "(t->shape[i] >= 0)";
  LogCapture log;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.four_d) {
      EXPECT_EQ(LogicErrorText([&] { F32Tensor4d_new(r.d[0], r.d[1], r.d[2], r.d[3]); }),
                kNonNegative);
      EXPECT_EQ(LogicErrorText([&] { I32Tensor4d_new(r.d[0], r.d[1], r.d[2], r.d[3]); }),
                kNonNegative);
    } else {
      EXPECT_EQ(LogicErrorText([&] { F32Tensor2d_new(r.d[0], r.d[1]); }), kNonNegative);
      EXPECT_EQ(LogicErrorText([&] { I32Tensor2d_new(r.d[0], r.d[1]); }), kNonNegative);
    }
  }
  EXPECT_TRUE(AtBaseline());
}

// ---------------------------------------------------------------------------
// exec_ten_linear

TEST(TensorLinear, Example) {
  // The weights lie row by row: 1 + 2 + 3 + 0.5 = 6.5 and 4 + 5 + 6 - 1 = 14.
  std::vector<float> w = {1, 2, 3, 4, 5, 6};
  std::vector<float> x = {1, 1, 1};
  std::vector<float> b = {0.5f, -1.0f};
  std::vector<float> y(2);
  F32Tensor W = View(w, {2, 3});
  F32Tensor X = View(x, {3});
  F32Tensor B = View(b, {2});
  F32Tensor Y = View(y, {2});
  // The output comes second, ahead of the weights and the bias.
  exec_ten_linear(&X, &Y, &W, &B);
  EXPECT_EQ(y, (std::vector<float>{6.5f, 14.0f}));
}

// Row [1+2^-11, 1+2^-12] against x = [-1, 1+2^-12]: fused in ascending order the
// sum is exactly 2^-24; an unfused product or the other order rounds it to 0.
TEST(TensorLinear, FusedAscendingOrderIsBitExact) {
  // The first product is -(1 + 2^-11) and the second, c * c, is exactly 1 + 2^-11 + 2^-24. Floats
  // just above 1 are 2^-23 apart, so rounding c * c by itself drops the 2^-24 and the sum becomes
  // 0. A fused step that adds it to the first product rounds only after the large parts cancel,
  // and 2^-24 survives.
  const float a = 1.0f + std::ldexp(1.0f, -11);
  const float c = 1.0f + std::ldexp(1.0f, -12);
  const float expected = std::ldexp(1.0f, -24);
  // Nine rows: the four-row blocks and the rows after them take the same order.
  for (int rows = 1; rows <= 9; ++rows) {
    SCOPED_TRACE(rows);
    std::vector<float> w;
    for (int r = 0; r < rows; ++r) {
      w.push_back(a);
      w.push_back(c);
    }
    std::vector<float> x = {-1.0f, c};
    std::vector<float> b(static_cast<size_t>(rows), 0.0f);
    // 99 marks outputs that were not written, so a skipped row cannot pass for a computed one.
    std::vector<float> y(static_cast<size_t>(rows), 99.0f);
    F32Tensor W = View(w, {rows, 2});
    F32Tensor X = View(x, {2});
    F32Tensor B = View(b, {rows});
    F32Tensor Y = View(y, {rows});
    exec_ten_linear(&X, &Y, &W, &B);
    for (float v : y) EXPECT_EQ(v, expected);
  }
}

TEST(TensorLinear, DegenerateShapes) {
  std::vector<float> w = {1, 2, 3};
  std::vector<float> x = {1, 1, 1};
  std::vector<float> b = {0.25f, -0.5f, 2.0f};
  std::vector<float> y(3, 99.0f);
  F32Tensor X = View(x, {3});
  F32Tensor B = View(b, {3});
  F32Tensor Y = View(y, {3});
  // No columns: y is the bias.
  F32Tensor W = View(w, {3, 0});
  // Each row's sum is empty, so the bias must come through unchanged, bit for bit.
  exec_ten_linear(&X, &Y, &W, &B);
  EXPECT_EQ(y, b);
  // No rows: nothing is written.
  y.assign(3, 99.0f);
  W = View(w, {0, 3});
  exec_ten_linear(&X, &Y, &W, &B);
  // A negative row count has to behave like zero rows; the 99s prove that neither call touched y.
  W = View(w, {-2, 3});
  exec_ten_linear(&X, &Y, &W, &B);
  EXPECT_EQ(y, std::vector<float>(3, 99.0f));
}

// ---------------------------------------------------------------------------
// Element-wise kernels

TEST(TensorElementwise, AddMulAndFusedMulAdd) {
  // Squared, c1 is 1 + 2^-11 + 2^-24, and the third entry of c cancels all but the last term.
  const float c1 = 1.0f + std::ldexp(1.0f, -12);
  std::vector<float> a = {1.0f, 2.0f, c1};
  std::vector<float> b = {3.0f, 4.0f, c1};
  std::vector<float> c = {2.0f, 0.5f, -(1.0f + std::ldexp(1.0f, -11))};
  std::vector<float> out(3);
  F32Tensor A = View(a, {3});
  F32Tensor Bt = View(b, {3});
  F32Tensor C = View(c, {3});
  F32Tensor O = View(out, {3});

  exec_ten_fusedAddMul(&A, &Bt, &C, &O, 0);
  // This kernel computes (a + b) * c: (1 + 3) * 2 = 8 and (2 + 4) * 0.5 = 3.
  EXPECT_EQ(out[0], 8.0f);
  EXPECT_EQ(out[1], 3.0f);
  // Doubling c1 is exact, so the product is the only rounding and the expected value can be
  // computed the same way.
  EXPECT_EQ(out[2], c[2] * (c1 + c1));

  // One rounding: exactly 2^-24 where a separate product would give 0.
  exec_ten_fusedMulAdd(&A, &Bt, &C, &O, 0);
  // This one computes a * b + c: 1 * 3 + 2 = 5 and 2 * 4 + 0.5 = 8.5.
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_EQ(out[1], 8.5f);
  EXPECT_EQ(out[2], std::ldexp(1.0f, -24));

  // The count comes from a alone; an empty a writes nothing.
  out.assign(3, 99.0f);
  // Only the shape is empty; the data pointer and the other three tensors still cover three
  // elements, so a count taken from any of them would overwrite the 99s.
  F32Tensor empty = View(a, {0});
  exec_ten_fusedAddMul(&empty, &Bt, &C, &O, 0);
  exec_ten_fusedMulAdd(&empty, &Bt, &C, &O, 0);
  EXPECT_EQ(out, std::vector<float>(3, 99.0f));
}

// ---------------------------------------------------------------------------
// exec_ten_maxPooling2d

struct PoolCase {
  const char* name;
  int h, w;
  std::vector<float> in;
  int kh, kw, sh, sw;
  std::vector<float> out;  // also the size of the output buffer
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class TensorPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(TensorPool, Outputs) {
  const PoolCase& c = GetParam();
  std::vector<float> in = c.in;
  F32Tensor In = View(in, {1, c.h, c.w});
  // Exactly the expected outputs, so that ASan catches one more.
  std::vector<float> out(c.out.size() + (c.out.empty() ? 1 : 0), 99.0f);
  // The output is passed as a flat row, and the table lists the expected values in row-major
  // order.
  F32Tensor Out = View(out, {static_cast<int32_t>(out.size())});
  exec_ten_maxPooling2d(&In, &Out, c.kh, c.kw, c.sh, c.sw, 0, 0);
  if (c.out.empty()) {
    // No output is expected, but the buffer has one element so that a stray write shows.
    EXPECT_EQ(out[0], 99.0f);
    return;
  }
  for (size_t i = 0; i < c.out.size(); ++i) {
    EXPECT_EQ(out[i], c.out[i]) << "output " << i;
    // Equal values can still differ in sign: the first in scan order is kept.
    EXPECT_EQ(std::signbit(out[i]), std::signbit(c.out[i])) << "output " << i;
  }
}

// Split into 2 by 2 quadrants, the maxima are 9, 5, 8 and 7. With a 3 by 3 window and stride one
// they are 9, 7, 8 and 7.
const std::vector<float> k4x4 = {9, 1, 2, 0,  //
                                 3, 4, 5, 1,  //
                                 0, 2, 6, 7,  //
                                 8, 2, 1, 3};
const float kInf = std::numeric_limits<float>::infinity();
// Greater-than comparisons with NaN are false, so a NaN must not replace the running maximum,
// wherever in the window it stands.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Along each axis the number of outputs is (size - kernel) / stride + 1. EmptyKernel therefore
// gives (2 - 0) / 1 + 1 = 3 rows and (2 - 2) / 1 + 1 = 1 column, three outputs with nothing to
// scan. RectangularStrides takes rows 0 and 3 and columns 0 and 2. A kernel larger than the plane,
// or a stride of zero or less, must write nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, TensorPool,
    ::testing::Values(
        PoolCase{"Quadrants", 4, 4, k4x4, 2, 2, 2, 2, {9, 5, 8, 7}},
        PoolCase{"ThreeByThreeStrideOne", 4, 4, k4x4, 3, 3, 1, 1, {9, 7, 8, 7}},
        PoolCase{"RectangularStrides", 4, 4, k4x4, 1, 2, 3, 2, {9, 2, 8, 3}},
        PoolCase{"TieKeepsTheFirst", 1, 4, {0.0f, -0.0f, -0.0f, 0.0f}, 1, 2, 1, 2, {0.0f, -0.0f}},
        PoolCase{"NaNNeverWins", 1, 3, {kNaN, 2.0f, kNaN}, 1, 3, 1, 1, {2.0f}},
        PoolCase{"AllMinusInfinity", 1, 2, {-kInf, -kInf}, 1, 2, 1, 1, {kLowest}},
        PoolCase{"EmptyKernel", 2, 2, {1, 2, 3, 4}, 0, 2, 1, 1, {kLowest, kLowest, kLowest}},
        PoolCase{"KernelTallerThanPlane", 2, 2, {1, 2, 3, 4}, 3, 1, 1, 1, {}},
        PoolCase{"KernelWiderThanPlane", 2, 2, {1, 2, 3, 4}, 1, 3, 1, 1, {}},
        PoolCase{"StrideZero", 2, 2, {1, 2, 3, 4}, 1, 1, 0, 1, {}},
        PoolCase{"StrideNegative", 2, 2, {1, 2, 3, 4}, 1, 1, 1, -1, {}}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kiv::test
