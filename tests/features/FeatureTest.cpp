// Feature containers: addressing, the three kinds of header and what each may do,
// the size checks that guard against shapes read from files, bulk operations, the
// text form and the arks. The tracker is on for every test and must hold nothing
// at the end of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "common/MemoryChecker.h"
#include "features/Feature.h"
#include "kiv_memcheck.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"
#include "support/TempDir.h"

namespace kiv::test {
namespace {

constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/features/Feature.cpp";
// Compared as text with the refused condition, so spacing and operand order matter. kCapacityCheck
// belongs to changing a shape, kCopyCheck to copying into a header, and kByteSizeCheck to sizes
// that do not fit the 32-bit byte count.
constexpr char kCapacityCheck[] =
    "(out->_alloc_mem_size >= GetFloat32ArrSize(batch_size * frame_num * dim))";
constexpr char kByteSizeCheck[] = "(byte_size <= 4294967295u)";
constexpr char kCopyCheck[] = "(out->_alloc_mem_size >= in_used_mem_size)";

// An owned float feature whose flat element k holds first + k.
Feature OwnedRamp(uint32_t batch_size, uint32_t frame_num, uint32_t dim, float first = 0.0f) {
  // Returned by value, which copies the header and not the block behind its pointer. The caller
  // takes over the storage and has to release it exactly once, or the tracker check in TearDown
  // fails.
  Feature f;
  InitFloat32Feature(&f, batch_size, frame_num, dim);
  for (uint32_t k = 0; k < batch_size * frame_num * dim; ++k) f.data.float32[k] = first + k;
  return f;
}

Feature OwnedRamp16(uint32_t batch_size, uint32_t frame_num, uint32_t dim, int16_t first = 0) {
  Feature f;
  InitInt16Feature(&f, batch_size, frame_num, dim);
  for (uint32_t k = 0; k < batch_size * frame_num * dim; ++k) {
    f.data.int16[k] = static_cast<int16_t>(first + k);
  }
  return f;
}

// The values of the current shape, flat.
std::vector<float> Values(const Feature& f) {
  // Reads as many elements as the current shape claims, not the capacity, so after a shrink the
  // tail is left out. The header needs float storage covering that shape.
  return std::vector<float>(f.data.float32, f.data.float32 + f.batch_size * f.frame_num * f.dim);
}

std::vector<int16_t> Values16(const Feature& f) {
  return std::vector<int16_t>(f.data.int16, f.data.int16 + f.batch_size * f.frame_num * f.dim);
}

std::vector<uint32_t> Shape(const Feature& f) { return {f.batch_size, f.frame_num, f.dim}; }

class FeatureTest : public ::testing::Test {
 protected:
  // Running before any test allocates, it lets the tracker see every block. A failure here skips
  // the test body.
  void SetUp() override { ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1); }
  // Every block a test takes it gives back, also on the refused paths.
  void TearDown() override {
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1)
        << "a block stayed registered with the tracker";
  }

  std::string LastLine() const {
    const std::vector<std::string> texts = log_.texts();
    // An empty string stands for no line at all, which then fails the comparison in
    // LastLineIsCheck and avoids back() on an empty vector.
    return texts.empty() ? std::string() : texts.back();
  }
  bool LastLineIsCheck(const std::string& cond, const std::string& func) const {
    return IsCheckLine(LastLine(), kTag, cond, kSource, func);
  }

  LogCapture log_;
};

// ---------------------------------------------------------------------------
// Accessors

using FeatureAccess = FeatureTest;

// Element (e, fr, d) lies at (e * 3 + fr) * 4 + d in this 2 x 3 x 4 shape, so the last one, (1, 2,
// 3), is 23. The ramp stores its own index in each element, which lets values and addresses be
// checked against the same number.
TEST_F(FeatureAccess, ElementsAreRowMajorInBothTypes) {
  Feature f32 = OwnedRamp(2, 3, 4);
  Feature i16 = OwnedRamp16(2, 3, 4);
  for (uint32_t e = 0; e < 2; ++e) {
    for (uint32_t fr = 0; fr < 3; ++fr) {
      const uint32_t frame = (e * 3 + fr) * 4;
      EXPECT_EQ(GetDataFromFloat32Feature(&f32, e, fr), f32.data.float32 + frame);
      EXPECT_EQ(GetDataFromFeature(&i16, e, fr), i16.data.int16 + frame);
      for (uint32_t d = 0; d < 4; ++d) {
        EXPECT_EQ(GetValueFromFloat32Feature(&f32, e, fr, d), static_cast<float>(frame + d));
        EXPECT_EQ(GetValueFromInt16Feature(&i16, e, fr, d), static_cast<int16_t>(frame + d));
      }
    }
  }
  EXPECT_EQ(SetValueInFloat32Feature(&f32, -2.5f, 1, 2, 3), 1);
  EXPECT_EQ(f32.data.float32[23], -2.5f);
  // The setter takes the raw 16 bits.
  EXPECT_EQ(SetValueInInt16Feature(&i16, 65535, 1, 0, 1), 1);
  // Element (1, 0, 1) is (1 * 3 + 0) * 4 + 1 = 13, and the bit pattern of 65535 reads back as -1
  // in a signed 16-bit value.
  EXPECT_EQ(i16.data.int16[13], -1);
  ReleaseFeature(&f32);
  ReleaseFeature(&i16);
}

TEST_F(FeatureAccess, TypeZeroGivesNullWithoutAFailure) {
  float backing[8] = {};
  Feature f;
  InitNullFeature(&f);
  SetSizeFeature(&f, 1, 2, 4);
  // A real array is attached so that the null results below come from the type and not from
  // missing storage. The generic getters return null quietly for such a header, while the typed
  // getter treats the same header as an error.
  f.data.float32 = backing;
  EXPECT_EQ(GetDataFromFeature(&f, 0, 1), nullptr);
  EXPECT_EQ(GetValuePtrFromFeature(&f, 0, 1, 3), nullptr);
  EXPECT_TRUE(log_.texts().empty());
  EXPECT_EQ(LogicErrorText([&] { GetDataFromFloat32Feature(&f, 0, 0); }),
            "(in->type == FLOAT32_FEATURE)");
  EXPECT_TRUE(LastLineIsCheck("(in->type == FLOAT32_FEATURE)", "GetDataFromFloat32Feature"));
}

TEST_F(FeatureAccess, RefusesIndicesOutsideTheShapeAndTheWrongType) {
  Feature f = OwnedRamp(2, 3, 4);
  // A shape of 1 x 1 x 0 lets example 0 and frame 0 pass their checks, so the dimension check is
  // the one that refuses. It has no storage and needs no release.
  Feature no_dim;
  InitNullFloat32Feature(&no_dim);
  SetSizeFeature(&no_dim, 1, 1, 0);
  struct Case {
    const char* name;
    // Each call breaks one condition. The index cases use the first value past the end: example 2
    // of 2, frame 3 of 3, dimension 4 of 4.
    std::function<void()> call;
    const char* refusal;
  } cases[] = {
      {"frame: example", [&] { GetDataFromFloat32Feature(&f, 2, 0); },
       "(in->batch_size > in_example_idx)"},
      {"frame: frame", [&] { GetDataFromFeature(&f, 1, 3); }, "(in->frame_num > in_frame_idx)"},
      {"frame: no dim", [&] { GetDataFromFeature(&no_dim, 0, 0); }, "(in->dim > 0)"},
      {"value: example", [&] { GetValuePtrFromFeature(&f, 2, 0, 0); },
       "(in->batch_size > in_example_idx)"},
      {"value: frame", [&] { GetValueFromFloat32Feature(&f, 0, 3, 0); },
       "(in->frame_num > in_frame_idx)"},
      {"value: dim", [&] { SetValueInFloat32Feature(&f, 1.0f, 0, 0, 4); },
       "(in->dim > in_dim_idx)"},
      {"int16 frame of float", [&] { GetDataFromInt16Feature(&f, 0, 0); },
       "(in->type == INT16_FEATURE)"},
      {"int16 value of float", [&] { GetValueFromInt16Feature(&f, 0, 0, 0); },
       "(in->type == INT16_FEATURE)"},
      {"int16 set on float", [&] { SetValueInInt16Feature(&f, 1, 0, 0, 0); },
       "(in->type == INT16_FEATURE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogicErrorText(c.call), c.refusal);
  }
  ReleaseFeature(&f);
}

// ---------------------------------------------------------------------------
// Owned, view and wrapped headers

enum class Kind { kOwned, kView, kWrapped };
// The operation a table row applies to the header under test; the switch in the test turns it into
// a call.
enum class Op { kSetSize, kReset, kCopyInto };

struct CapacityCase {
  const char* name;
  Op op;
  uint32_t batch_size, frame_num, dim;  // the new shape, or the copied feature's
  // Two expectations per row, because a view records a capacity of 0 while owned and wrapped
  // headers record 1600 bytes. Null means accepted.
  const char* refusal_with_capacity;    // owned and wrapped; null when accepted
  const char* refusal_of_view;
};

// The limit is 400 floats, 1600 bytes. 11 x 1 x 40 asks for 1760 and one copied float too many for
// 1604, while 1 x 1 x 400 and 1 x 4 x 100 fit exactly. A view may be given any of these shapes,
// but a copy into it has room for nothing, so only the copy of zero bytes passes.
const CapacityCase kCapacityCases[] = {
    {"SetSizeFewerExamples", Op::kSetSize, 4, 1, 40, nullptr, nullptr},
    {"SetSizeSameCountOtherShape", Op::kSetSize, 1, 1, 400, nullptr, nullptr},
    {"SetSizeOneExampleTooMany", Op::kSetSize, 11, 1, 40, kCapacityCheck, nullptr},
    {"SetSizeEmpty", Op::kSetSize, 0, 0, 0, nullptr, nullptr},
    {"Reset", Op::kReset, 0, 0, 0, nullptr, "(out->_alloc_mem_size > 0)"},
    {"CopySmaller", Op::kCopyInto, 2, 1, 40, nullptr, kCopyCheck},
    {"CopyWholeCapacity", Op::kCopyInto, 1, 4, 100, nullptr, kCopyCheck},
    {"CopyOneValueTooMany", Op::kCopyInto, 1, 1, 401, kCopyCheck, kCopyCheck},
    {"CopyEmpty", Op::kCopyInto, 1, 0, 40, nullptr, nullptr},
};

class FeatureHeaderKinds : public FeatureTest,
                           public ::testing::WithParamInterface<std::tuple<CapacityCase, Kind>> {};

// Each header is a float 10 x 1 x 40 over 400 values 0..399.
TEST_P(FeatureHeaderKinds, CapacityDecidesWhatIsAccepted) {
  const CapacityCase& c = std::get<0>(GetParam());
  const Kind kind = std::get<1>(GetParam());
  std::vector<float> backing(400);
  std::iota(backing.begin(), backing.end(), 0.0f);
  Feature h;
  switch (kind) {
    case Kind::kOwned:
      h = OwnedRamp(10, 1, 40);
      break;
    case Kind::kView:
      // A view is built by hand: shape first, then the pointer, with the capacity left at 0.
      // Wrapping goes through a function that records the capacity as well, which is the
      // difference the table is about.
      InitNullFloat32Feature(&h);
      SetSizeFeature(&h, 10, 1, 40);
      h.data.float32 = backing.data();
      break;
    case Kind::kWrapped:
      WrapArrayToFloat32Feature(&h, 10, 1, 40, backing.data());
      break;
  }
  // Kept aside because the contents are compared through this pointer at the end, whatever shape
  // the operation gave the header.
  float* const storage = h.data.float32;
  const uint32_t capacity = h._alloc_mem_size;
  EXPECT_EQ(capacity, kind == Kind::kView ? 0u : 1600u);

  Feature source;
  const uint32_t copied = c.batch_size * c.frame_num * c.dim;
  if (copied > 0) {
    source = OwnedRamp(c.batch_size, c.frame_num, c.dim, 1000.0f);
  } else {
    // Initialising refuses a zero dimension, so an empty source has to be a bare header with just
    // a shape. Rows for Reset come through here too, with a source that is not used.
    InitNullFloat32Feature(&source);
    SetSizeFeature(&source, c.batch_size, c.frame_num, c.dim);
  }

  std::string refusal;
  switch (c.op) {
    case Op::kSetSize:
      refusal = LogicErrorText(
          [&] { SetSizeFloat32Feature(&h, c.batch_size, c.frame_num, c.dim); });
      break;
    case Op::kReset:
      refusal = LogicErrorText([&] { ResetFloat32Feature(&h); });
      break;
    case Op::kCopyInto:
      refusal = LogicErrorText([&] { CopyFloat32Feature(&h, &source); });
      break;
  }
  const char* expected = kind == Kind::kView ? c.refusal_of_view : c.refusal_with_capacity;
  EXPECT_EQ(refusal, expected ? expected : "");

  // Storage and capacity never change; values change only where the operation wrote.
  EXPECT_EQ(h.data.float32, storage);
  EXPECT_EQ(h._alloc_mem_size, capacity);
  // Starts from the untouched ramp, which is the expectation for a refusal and for a mere change
  // of shape. A reset turns all 400 into zeros; a copy replaces the first copied values, so
  // CopySmaller changes 80 and keeps 80 to 399.
  std::vector<float> want(400);
  std::iota(want.begin(), want.end(), 0.0f);
  if (!expected) {
    if (c.op == Op::kReset) want.assign(400, 0.0f);
    if (c.op == Op::kCopyInto) {
      for (uint32_t k = 0; k < copied; ++k) want[k] = 1000.0f + k;
    }
    // Reset keeps the shape of the header, and its table rows carry 0 x 0 x 0 as filler, so there
    // is nothing to compare for it.
    if (c.op != Op::kReset) {
      EXPECT_EQ(Shape(h), (std::vector<uint32_t>{c.batch_size, c.frame_num, c.dim}));
    }
  } else {
    EXPECT_EQ(Shape(h), (std::vector<uint32_t>{10, 1, 40}));
  }
  EXPECT_EQ(std::vector<float>(storage, storage + 400), want);

  // The view and the wrapped header point into backing, which the vector frees itself. Only the
  // owned header has a block to give back.
  if (kind == Kind::kOwned) ReleaseFeature(&h);
  ReleaseFeature(&source);
}

// Supplies the prefix of the generated test names. gtest needs these to be unique, and each row
// occurs once for every kind, so nine rows become 27 tests such as ViewReset.
std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kOwned:
      return "Owned";
    case Kind::kView:
      return "View";
    case Kind::kWrapped:
      return "Wrapped";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Table, FeatureHeaderKinds,
                         ::testing::Combine(::testing::ValuesIn(kCapacityCases),
                                            ::testing::Values(Kind::kOwned, Kind::kView,
                                                              Kind::kWrapped)),
                         [](const ::testing::TestParamInfo<FeatureHeaderKinds::ParamType>& info) {
                           return KindName(std::get<1>(info.param)) + std::get<0>(info.param).name;
                         });

using FeatureLifeCycle = FeatureTest;

TEST_F(FeatureLifeCycle, ResetZeroesTheWholeCapacityAfterAShrink) {
  // Both ramps start at 1, so no element is zero beforehand. The shapes then shrink to 40 values,
  // and the comparison still covers all 400, since reset works on the capacity.
  Feature f32 = OwnedRamp(10, 1, 40, 1.0f);
  Feature i16 = OwnedRamp16(10, 1, 40, 1);
  SetSizeFeature(&f32, 1, 1, 40);
  SetSizeFeature(&i16, 2, 1, 20);
  EXPECT_EQ(ResetFeature(&f32), 1);
  EXPECT_EQ(ResetInt16Feature(&i16), 1);
  EXPECT_EQ(std::vector<float>(f32.data.float32, f32.data.float32 + 400),
            std::vector<float>(400, 0.0f));
  EXPECT_EQ(std::vector<int16_t>(i16.data.int16, i16.data.int16 + 400),
            std::vector<int16_t>(400, 0));
  EXPECT_EQ(Shape(f32), (std::vector<uint32_t>{1, 1, 40}));

  // An empty shape is refused even though the block behind it has room, so reset looks at the
  // dimensions as well as at the capacity.
  SetSizeFeature(&f32, 1, 0, 40);
  EXPECT_EQ(LogicErrorText([&] { ResetFeature(&f32); }), "(out->frame_num > 0)");
  EXPECT_EQ(LogicErrorText([&] { ResetFloat32Feature(&i16); }), "(out->type == FLOAT32_FEATURE)");
  ReleaseFeature(&f32);
  ReleaseFeature(&i16);
}

TEST_F(FeatureLifeCycle, InitRefusesAnEmptyDimensionAndAnUnknownType) {
  Feature f;
  // One zero dimension per call, so each text identifies its own check. The pointer is still null
  // after the three refusals, which is why f has nothing to release.
  EXPECT_EQ(LogicErrorText([&] { InitFloat32Feature(&f, 0, 1, 1); }), "(batch_size > 0)");
  EXPECT_EQ(LogicErrorText([&] { InitInt16Feature(&f, 1, 0, 1); }), "(frame_num > 0)");
  EXPECT_EQ(LogicErrorText([&] { InitFloat32Feature(&f, 1, 1, 0); }), "(dim > 0)");
  EXPECT_EQ(f.data.float32, nullptr);

  InitNullFeature(&f);
  // Drops the lines of the three refusals above, so that exactly two remain to be counted: the
  // message naming the type and the line of the failed check.
  log_.clear();
  EXPECT_EQ(LogicErrorText([&] { InitFeature(&f, 1, 1, 1); }), "(0)");
  const std::vector<std::string> texts = log_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "kivwordspot[---]: [Error] not supported FeatureType (=0)\n\n");
  EXPECT_TRUE(IsCheckLine(texts[1], kTag, "(0)", kSource, "InitFeature"));
}

TEST_F(FeatureLifeCycle, InitLikeInputTakesTypeAndShapeButNoValues) {
  Feature in = OwnedRamp16(2, 3, 4, 7);
  Feature out;
  EXPECT_EQ(InitFeatureLikeInput(&out, &in), 1);
  EXPECT_EQ(out.type, INT16_FEATURE);
  EXPECT_EQ(Shape(out), Shape(in));
  // 2 * 3 * 4 values of two bytes are 48 bytes.
  EXPECT_EQ(out._alloc_mem_size, 48u);
  EXPECT_NE(out.data.int16, nullptr);
  EXPECT_NE(out.data.int16, in.data.int16);
  // The float and the int16 pointer are separate fields, not one shared address; the one that does
  // not match the type stays null.
  EXPECT_EQ(out.data.float32, nullptr);

  Feature odd;
  InitNullFeature(&odd);
  odd.type = static_cast<FeatureType>(7);
  log_.clear();
  // The refusal comes while out still owns the block from the first call, so the release below is
  // needed for it.
  EXPECT_EQ(LogicErrorText([&] { InitFeatureLikeInput(&out, &odd); }), "(0)");
  EXPECT_EQ(log_.texts().front(), "kivwordspot[---]: [Error] not supported FeatureType (=7)\n\n");
  ReleaseFeature(&out);
  ReleaseFeature(&in);
}

TEST_F(FeatureLifeCycle, AllocReplacesTheOldBlockEvenWhenTheTypeIsRefused) {
  Feature f = OwnedRamp(2, 1, 4);
  // The block of 32 bytes is exchanged for one of 64 while the shape stays 2 x 1 x 4. Allocation
  // takes a byte count and does not derive it from the shape or change the shape.
  EXPECT_EQ(AllocFloat32Feature(&f, 64), 1);
  EXPECT_EQ(f._alloc_mem_size, 64u);
  EXPECT_EQ(Shape(f), (std::vector<uint32_t>{2, 1, 4}));
  EXPECT_EQ(LogicErrorText([&] { AllocInt16Feature(&f, 64); }), "(out->type == INT16_FEATURE)");

  // The old block is freed before the type is looked at; the tracker must end empty.
  f.type = static_cast<FeatureType>(0);
  // After this refusal the header owns nothing, so the test ends without a release. If the old
  // block were still registered, the fixture's check would report it.
  EXPECT_EQ(LogicErrorText([&] { AllocFeature(&f, 64); }), "(0)");
  EXPECT_EQ(f.data.float32, nullptr);
}

TEST_F(FeatureLifeCycle, ReleaseFreesOwnedStorageAndKeepsTheType) {
  Feature f32 = OwnedRamp(2, 3, 4);
  Feature i16 = OwnedRamp16(1, 1, 8);
  EXPECT_EQ(ReleaseFloat32Feature(&f32), 1);
  EXPECT_EQ(ReleaseInt16Feature(&i16), 1);
  // Everything but the type goes back to zero or null. Keeping the type is what lets the same
  // header be released again or passed to InitFeature below.
  for (const Feature* f : {&f32, &i16}) {
    EXPECT_EQ(f->_alloc_mem_size, 0u);
    EXPECT_EQ(Shape(*f), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(f->data.float32, nullptr);
    EXPECT_EQ(f->data.int16, nullptr);
  }
  EXPECT_EQ(f32.type, FLOAT32_FEATURE);
  EXPECT_EQ(i16.type, INT16_FEATURE);
  // A released header releases again, and can be initialised again.
  EXPECT_EQ(ReleaseFeature(&f32), 1);
  EXPECT_EQ(InitFeature(&f32, 1, 1, 1), 1);
  EXPECT_EQ(ReleaseFeature(&f32), 1);

  Feature never;
  InitNullInt16Feature(&never);
  // A header that has a type but never had storage is released like any other. Without a supported
  // type, ReleaseFeature cannot choose a branch and fails, even though there is nothing to free.
  EXPECT_EQ(ReleaseFeature(&never), 1);
  EXPECT_EQ(never.type, INT16_FEATURE);
  EXPECT_EQ(LogicErrorText([&] { ReleaseFloat32Feature(&never); }),
            "(out->type == FLOAT32_FEATURE)");

  InitNullFeature(&never);
  log_.clear();
  EXPECT_EQ(LogicErrorText([&] { ReleaseFeature(&never); }), "(0)");
  ASSERT_EQ(log_.texts().size(), 2u);
  EXPECT_TRUE(LastLineIsCheck("(0)", "ReleaseFeature"));
}

// The fixture's final check is only worth something if the blocks are seen.
TEST_F(FeatureLifeCycle, TheTrackerSeesFeatureStorage) {
  Feature f = OwnedRamp(1, 1, 4);
  ASSERT_NE(f.data.float32, nullptr);
  // With a block still registered the call returns 0, the value that would make TearDown fail. The
  // tracker is then started again so that TearDown has one to close.
  EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 0);
  ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1);
}

// ---------------------------------------------------------------------------
// Byte counts in 64 bits

struct SizeCase {
  const char* name;
  // Builds the header and runs the operation in one call, starting from a null header. Each lambda
  // captures nothing, so the table can be static.
  std::function<void(Feature*)> call;
  const char* refusal;  // null when accepted
  uint32_t capacity;    // of an accepted header
  // True when the call initialises the header as 10 x 1 x 40 before the step that is refused. It
  // selects both the release and the expectation that this shape has survived.
  bool owned;           // released at the end
};

class FeatureByteCount : public FeatureTest, public ::testing::WithParamInterface<SizeCase> {};

// Targets for the wrap cases. Their headers may claim billions of elements, but wrapping only
// records pointer, shape and size, so one element is enough as long as nobody reads through the
// header.
float g_one_float = 0.0f;
int16_t g_one_int16 = 0;

// The limit is 4294967295 bytes. 1073741823 floats take 4294967292 bytes and pass, one more makes
// 2^32 and fails; for int16 the largest accepted count here is 2147483647, at 4294967294 bytes.
// Where two large factors meet, the product has to be formed in more than 32 bits before it is
// compared.
const SizeCase kSizeCases[] = {
    // 2^32 elements: the 32-bit count wraps to 0, which any block would hold.
    {"InitElementCountWraps", [](Feature* f) { InitFloat32Feature(f, 65536, 65536, 1); },
     kByteSizeCheck, 0, false},
    // 2^30 floats: the count fits, its bytes do not.
    {"InitByteCountWraps", [](Feature* f) { InitFloat32Feature(f, 32768, 32768, 1); },
     kByteSizeCheck, 0, false},
    {"InitInt16ByteCountWraps", [](Feature* f) { InitInt16Feature(f, 65536, 32768, 1); },
     kByteSizeCheck, 0, false},
    {"InitCountBeyond64Bits",
     [](Feature* f) { InitFloat32Feature(f, 4294967295u, 4294967295u, 4294967295u); },
     kByteSizeCheck, 0, false},
    {"SetSizeElementCountWraps",
     [](Feature* f) {
       // A valid owned header first, then a shape of 2^32 elements. Counted in 32 bits that would
       // be 0 bytes and fit the 1600 available.
       InitFloat32Feature(f, 10, 1, 40);
       SetSizeFeature(f, 65536, 65536, 1);
     },
     kByteSizeCheck, 0, true},
    {"SetSizeInt16ElementCountWraps",
     [](Feature* f) {
       InitInt16Feature(f, 10, 1, 40);
       SetSizeFeature(f, 65536, 65536, 1);
     },
     kByteSizeCheck, 0, true},
    {"CopyFromAShapeThatWraps",
     [](Feature* f) {
       // A view accepts this shape because it has no capacity to compare with, so the oversized
       // count first meets a check in the copy. Its pointer is null, and the refusal has to come
       // before anything is read.
       Feature huge_view;
       InitNullFloat32Feature(&huge_view);
       SetSizeFeature(&huge_view, 65536, 65536, 1);
       InitFloat32Feature(f, 10, 1, 40);
       CopyFeature(f, &huge_view);
     },
     kCopyCheck, 0, true},
    // (-1) x (-1) x 40 would otherwise record 160 bytes.
    {"WrapNegativeExamples",
     [](Feature* f) { WrapArrayToFloat32Feature(f, -1, -1, 40, &g_one_float); },
     "(batch_size >= 0)", 0, false},
    {"WrapNegativeFrames", [](Feature* f) { WrapArrayToInt16Feature(f, 1, -2, 40, &g_one_int16); },
     "(frame_num >= 0)", 0, false},
    {"WrapNegativeDim", [](Feature* f) { WrapArrayToFloat32Feature(f, 1, 1, -4, &g_one_float); },
     "(dim >= 0)", 0, false},
    {"WrapLargestFloatArray",
     [](Feature* f) { WrapArrayToFloat32Feature(f, 1, 1, 1073741823, &g_one_float); }, nullptr,
     4294967292u, false},
    {"WrapOneFloatTooMany",
     [](Feature* f) { WrapArrayToFloat32Feature(f, 1, 1, 1073741824, &g_one_float); },
     kByteSizeCheck, 0, false},
    {"WrapLargestInt16Array",
     [](Feature* f) { WrapArrayToInt16Feature(f, 2147483647, 1, 1, &g_one_int16); }, nullptr,
     4294967294u, false},
    {"WrapLargeInt16Product",
     [](Feature* f) { WrapArrayToInt16Feature(f, 65536, 65536, 1, &g_one_int16); }, kByteSizeCheck,
     0, false},
};

TEST_P(FeatureByteCount, CountsThatExceed32BitsAreRefused) {
  const SizeCase& c = GetParam();
  Feature f;
  InitNullFeature(&f);
  // The whole sequence runs inside the guard, including any preparing calls, so the expected text
  // also shows that those were accepted: their refusal would carry another condition.
  EXPECT_EQ(LogicErrorText([&] { c.call(&f); }), c.refusal ? c.refusal : "");
  if (c.refusal) {
    if (c.owned) {
      EXPECT_EQ(Shape(f), (std::vector<uint32_t>{10, 1, 40}));
    } else {
      // For headers that started out null, the refusal must come before storage is taken or the
      // caller's array is attached.
      EXPECT_EQ(f.data.float32, nullptr) << "refused after allocating";
    }
  } else {
    EXPECT_EQ(f._alloc_mem_size, c.capacity);
  }
  if (c.owned) ReleaseFeature(&f);
}

INSTANTIATE_TEST_SUITE_P(Table, FeatureByteCount, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FeatureLifeCycle, ByteCountCheckLineNamesItsFunction) {
  Feature f;
  EXPECT_EQ(LogicErrorText([&] { InitFloat32Feature(&f, 65536, 65536, 1); }), kByteSizeCheck);
  // The logged line names InitFeature although the test called InitFloat32Feature: the check sits
  // in the general function that the typed one goes through.
  EXPECT_TRUE(LastLineIsCheck(kByteSizeCheck, "InitFeature"));
  // The same condition has two spellings. The thrown text shows NULL expanded to __null, as GCC
  // and Clang define it, while the logged line keeps the word NULL, so the two expectations differ
  // on purpose. The checks further down that mention __null follow this too.
  EXPECT_EQ(LogicErrorText([&] { WrapArrayToFloat32Feature(&f, 1, 1, 1, nullptr); }),
            "(out->data.float32) != __null");
  EXPECT_TRUE(LastLineIsCheck("(out->data.float32) != NULL", "SetSizeFeature"));
}

// ---------------------------------------------------------------------------
// Bulk operations

using FeatureBulk = FeatureTest;

TEST_F(FeatureBulk, FillAndScaleEveryElementOfTheShape) {
  Feature f32 = OwnedRamp(2, 3, 4);
  Feature i16 = OwnedRamp16(2, 3, 4);
  // 2 x 2 x 4 leaves 16 of the 24 values in the shape. Those become 1.5 * -2 = -3, and element 16,
  // the first outside, keeps its ramp value.
  SetSizeFeature(&f32, 2, 2, 4);  // the last frames stay as they were
  EXPECT_EQ(FillFloat32Feature(&f32, 1.5f), 1);
  EXPECT_EQ(ScaleFloat32Feature(&f32, -2.0f), 1);
  EXPECT_EQ(Values(f32), std::vector<float>(16, -3.0f));
  EXPECT_EQ(f32.data.float32[16], 16.0f);

  EXPECT_EQ(FillInt16Feature(&i16, 20000), 1);
  // 20000 * 2 = 40000 does not fit 16 bits and comes back as 40000 - 65536 = -25536; the product
  // wraps and is not clamped.
  EXPECT_EQ(ScaleInt16Feature(&i16, 2), 1);  // 40000 wraps
  EXPECT_EQ(Values16(i16), std::vector<int16_t>(24, -25536));

  EXPECT_EQ(LogicErrorText([&] { FillInt16Feature(&f32, 1); }), "(in->type == INT16_FEATURE)");
  EXPECT_EQ(LogicErrorText([&] { ScaleFloat32Feature(&i16, 1.0f); }),
            "(in->type == FLOAT32_FEATURE)");
  ReleaseFeature(&f32);
  ReleaseFeature(&i16);
}

TEST_F(FeatureBulk, AnEmptyShapeIsNotLookedAt) {
  Feature empty;
  InitNullInt16Feature(&empty);
  // One shape without frames and one without examples. The header is int16 and has no storage, yet
  // the float operations return 1 and log nothing, so the empty test comes before the type and the
  // pointer are looked at.
  for (const std::vector<uint32_t>& shape : {std::vector<uint32_t>{2, 0, 3}, {0, 2, 3}}) {
    SetSizeFeature(&empty, shape[0], shape[1], shape[2]);
    EXPECT_EQ(FillFloat32Feature(&empty, 1.0f), 1);
    EXPECT_EQ(ScaleFloat32Feature(&empty, 1.0f), 1);
  }
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(FeatureBulk, AddAndAccumulateSumElementwise) {
  Feature out = OwnedRamp(2, 3, 4, 1.0f);
  Feature in = OwnedRamp(2, 3, 4, 100.0f);
  EXPECT_EQ(AddFeature(&out, &in), 1);
  EXPECT_EQ(AccumulateFloat32Feature(&out, &in), 1);
  std::vector<float> want(24);
  // One add and one accumulate of the same input, so in counts twice: element 0 is 1 + 2 * 100 =
  // 201. Both operations work in place on out.
  for (uint32_t k = 0; k < 24; ++k) want[k] = (1.0f + k) + 2 * (100.0f + k);
  EXPECT_EQ(Values(out), want);

  Feature a = OwnedRamp16(1, 2, 2);
  Feature b = OwnedRamp16(1, 2, 2);
  a.data.int16[0] = 32767;
  b.data.int16[0] = 1;
  a.data.int16[1] = -32768;
  b.data.int16[1] = -1;
  EXPECT_EQ(AddFeature(&a, &b), 1);
  // Sums wrap at 16 bits: 32767 + 1 gives -32768 and -32768 - 1 gives 32767. The second round adds
  // b again and brings both back across the edge, to -32767 and 32766.
  EXPECT_EQ(Values16(a), (std::vector<int16_t>{-32768, 32767, 4, 6}));
  EXPECT_EQ(AccumulateInt16Feature(&a, &b), 1);
  EXPECT_EQ(Values16(a), (std::vector<int16_t>{-32767, 32766, 6, 9}));
  for (Feature* f : {&out, &in, &a, &b}) ReleaseFeature(f);
}

TEST_F(FeatureBulk, AddAndAccumulateRefuseMismatchesInTheirOwnOrder) {
  Feature out = OwnedRamp(2, 3, 4);
  Feature more = OwnedRamp(3, 3, 4);
  Feature fewer_frames = OwnedRamp(2, 2, 4);
  Feature wider = OwnedRamp(2, 3, 5);
  Feature i16 = OwnedRamp16(2, 3, 4);
  Feature i16_more = OwnedRamp16(3, 3, 4);
  // Right type and shape but no storage, so it passes the comparisons and reaches the pointer
  // check of Add.
  Feature no_data;
  InitNullFloat32Feature(&no_data);
  SetSizeFeature(&no_data, 2, 3, 4);
  // All rows use the same 2 x 3 x 4 float as out. The row with wrong type and wrong example count
  // breaks two conditions at once and shows by its text which one each function tests first;
  // swapping the checks in either function would change it.
  struct Case {
    const char* name;
    const Feature* in;
    const char* add_refusal;
    const char* accumulate_refusal;  // null: not asked of Accumulate
  } cases[] = {
      {"examples", &more, "(out->batch_size == in->batch_size)",
       "(out->batch_size == in->batch_size)"},
      {"frames", &fewer_frames, "(out->frame_num == in->frame_num)",
       "(out->frame_num == in->frame_num)"},
      {"dim", &wider, "(out->dim == in->dim)", "(out->dim == in->dim)"},
      {"type", &i16, "(out->type == in->type)", "(out->type == in->type)"},
      // Add looks at the shape first, Accumulate at the type.
      {"type and examples", &i16_more, "(out->batch_size == in->batch_size)",
       "(out->type == in->type)"},
      {"no storage", &no_data, "(in->data.float32) != __null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogicErrorText([&] { AddFeature(&out, c.in); }), c.add_refusal);
    if (c.accumulate_refusal) {
      EXPECT_EQ(LogicErrorText([&] { AccumulateFeature(&out, c.in); }), c.accumulate_refusal);
    }
  }
  EXPECT_EQ(LogicErrorText([&] { AccumulateInt16Feature(&out, &out); }),
            "(out->type == INT16_FEATURE)");
  for (Feature* f : {&out, &more, &fewer_frames, &wider, &i16, &i16_more}) ReleaseFeature(f);
}

TEST_F(FeatureBulk, AccumulateOfNoFramesReturnsBeforeTheType) {
  Feature a;
  InitNullFeature(&a);
  // With zero frames the untyped header is accepted; giving it one frame lets the call go on to
  // the type, which is not supported. The header serves as both input and output.
  SetSizeFeature(&a, 2, 0, 3);
  EXPECT_EQ(AccumulateFeature(&a, &a), 1);
  SetSizeFeature(&a, 2, 1, 3);
  EXPECT_EQ(LogicErrorText([&] { AccumulateFeature(&a, &a); }), "(0)");
}

TEST_F(FeatureBulk, CopyGivesOutTheShapeAndValuesOfIn) {
  Feature big = OwnedRamp(4, 5, 6, 0.0f);
  Feature small = OwnedRamp(1, 2, 3, 500.0f);
  // The shape of big becomes 1 x 2 x 3 while its block keeps room for 120 values. Six are copied,
  // so flat element 6 still has its old ramp value.
  EXPECT_EQ(CopyFeature(&big, &small), 1);
  EXPECT_EQ(Shape(big), Shape(small));
  EXPECT_EQ(Values(big), Values(small));
  EXPECT_EQ(big.data.float32[6], 6.0f);  // past the copied bytes

  Feature big16 = OwnedRamp16(2, 2, 2);
  Feature small16 = OwnedRamp16(1, 1, 3, 9);
  EXPECT_EQ(CopyInt16Feature(&big16, &small16), 1);
  EXPECT_EQ(Values16(big16), (std::vector<int16_t>{9, 10, 11}));

  // The general copy compares the two types with each other; the typed copies compare each side
  // with their own type and name the side that is wrong. Two untyped headers do match, and fail
  // later because the type has no copy.
  EXPECT_EQ(LogicErrorText([&] { CopyFeature(&big, &small16); }), "(out->type == in->type)");
  EXPECT_EQ(LogicErrorText([&] { CopyFloat32Feature(&big, &small16); }),
            "(in->type == FLOAT32_FEATURE)");
  EXPECT_EQ(LogicErrorText([&] { CopyFloat32Feature(&big16, &small); }),
            "(out->type == FLOAT32_FEATURE)");
  EXPECT_EQ(LogicErrorText([&] { CopyInt16Feature(&big16, &small); }),
            "(in->type == INT16_FEATURE)");
  Feature untyped;
  InitNullFeature(&untyped);
  EXPECT_EQ(LogicErrorText([&] { CopyFeature(&untyped, &untyped); }), "(0)");
  for (Feature* f : {&big, &small, &big16, &small16}) ReleaseFeature(f);
}

// ---------------------------------------------------------------------------
// One-frame reads

using FeatureFrames = FeatureTest;

TEST_F(FeatureFrames, ReadCopiesOneFramePerExample) {
  Feature in = OwnedRamp(2, 3, 4);
  Feature out = OwnedRamp(2, 1, 4, -1.0f);
  // One frame is taken from each example. Frame 2 starts at 2 * 4 = 8 in example 0 and at (3 + 2)
  // * 4 = 20 in example 1, and both land side by side in out, which has one frame per example.
  EXPECT_EQ(ReadFeature1Frame(&out, &in, 2), 1);
  EXPECT_EQ(Values(out), (std::vector<float>{8, 9, 10, 11, 20, 21, 22, 23}));

  Feature one = OwnedRamp(1, 1, 4);
  const float src[4] = {5, 6, 7, 8};
  // The variants with a plain array on one side know nothing of examples, so they insist on a
  // batch size of 1 and take dim as an argument to check against the feature. Frame 1 of lone
  // starts at 100 + 4 = 104.
  EXPECT_EQ(ReadFeature1Frame2(&one, src, 4), 1);
  EXPECT_EQ(Values(one), (std::vector<float>{5, 6, 7, 8}));

  Feature lone = OwnedRamp(1, 3, 4, 100.0f);
  float dst[4] = {};
  EXPECT_EQ(ReadFeature1Frame3(dst, &lone, 1, 4), 1);
  EXPECT_EQ(std::vector<float>(dst, dst + 4), (std::vector<float>{104, 105, 106, 107}));

  Feature two_frames = OwnedRamp(2, 2, 4);
  EXPECT_EQ(LogicErrorText([&] { ReadFeature1Frame(&two_frames, &in, 0); }),
            "(out->frame_num == 1)");
  EXPECT_EQ(LogicErrorText([&] { ReadFeature1Frame(&one, &in, 0); }),
            "(out->batch_size == in->batch_size)");
  EXPECT_EQ(LogicErrorText([&] { ReadFeature1Frame(&out, &in, 3); }),
            "(in->frame_num > in_frame_idx)");
  EXPECT_EQ(LogicErrorText([&] { ReadFeature1Frame2(&one, src, 3); }), "(out->dim == dim)");
  EXPECT_EQ(LogicErrorText([&] { ReadFeature1Frame2(&out, src, 4); }), "(out->batch_size == 1)");
  EXPECT_EQ(LogicErrorText([&] { ReadFeature1Frame3(dst, &in, 0, 4); }), "(in->batch_size == 1)");
  EXPECT_EQ(LogicErrorText([&] { ReadFeature1Frame3(dst, &lone, 0, 3); }), "(in->dim == dim)");
  for (Feature* f : {&in, &out, &one, &lone, &two_frames}) ReleaseFeature(f);
}

TEST_F(FeatureFrames, ReadAndInitMakesAnOwnedSingleFrame) {
  Feature in = OwnedRamp(1, 3, 4);
  Feature out;
  // The read allocates the storage itself and needs a header whose pointer is null. After the
  // first success out owns a block, which is why it has to be released before the second variant
  // may fill it again.
  InitNullFloat32Feature(&out);
  EXPECT_EQ(ReadAndInitFeature1Frame(&out, &in, 1), 1);
  EXPECT_EQ(Shape(out), (std::vector<uint32_t>{1, 1, 4}));
  EXPECT_EQ(Values(out), (std::vector<float>{4, 5, 6, 7}));

  // A header with storage is refused: the block would be lost.
  EXPECT_EQ(LogicErrorText([&] { ReadAndInitFeature1Frame(&out, &in, 0); }),
            "(out->data.float32 == __null)");
  EXPECT_TRUE(LastLineIsCheck("(out->data.float32 == NULL)", "ReadAndInitFeature1Frame"));
  EXPECT_EQ(LogicErrorText([&] { ReadAndInitFeature1Frame2(&out, in.data.float32, 4); }),
            "(out->data.float32 == __null)");
  EXPECT_TRUE(LastLineIsCheck("(out->data.float32 == NULL)", "ReadAndInitFeature1Frame2"));
  ReleaseFeature(&out);

  // The offset of 8 values is frame 2 of the four-wide input.
  EXPECT_EQ(ReadAndInitFeature1Frame2(&out, in.data.float32 + 8, 4), 1);
  EXPECT_EQ(Values(out), (std::vector<float>{8, 9, 10, 11}));
  ReleaseFeature(&out);

  // A bad frame index is refused before anything is allocated.
  EXPECT_EQ(LogicErrorText([&] { ReadAndInitFeature1Frame(&out, &in, 3); }),
            "(in->frame_num > in_frame_idx)");
  EXPECT_EQ(out.data.float32, nullptr);
  Feature batch = OwnedRamp(2, 1, 4);
  EXPECT_EQ(LogicErrorText([&] { ReadAndInitFeature1Frame(&out, &batch, 0); }),
            "(in->batch_size == 1)");
  ReleaseFeature(&batch);
  ReleaseFeature(&in);
}

// ---------------------------------------------------------------------------
// Text form

using FeatureText = FeatureTest;

TEST_F(FeatureText, WritesOneBracketedLinePerFrame) {
  TempDir dir;
  Feature f = OwnedRamp(1, 2, 2, 1.0f);
  FILE* file = std::fopen(dir.file("f.txt").c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FwriteFeature(file, &f), 1);
  // Closing flushes the buffered text; reading the file before that could miss some of it.
  std::fclose(file);
  // Each value has six decimals and is followed by a comma and a space, also the last of a frame.
  // Each frame closes its bracket and ends its line, and the outer bracket follows on a line of
  // its own.
  EXPECT_EQ(ReadBytes(dir.file("f.txt")),
            "[ [ 1.000000, 2.000000,  ]\n[ 3.000000, 4.000000,  ]\n ]\n");

  Feature batch = OwnedRamp(2, 1, 1);
  Feature bare;
  InitNullFloat32Feature(&bare);
  SetSizeFeature(&bare, 1, 1, 1);
  file = std::fopen(dir.file("g.txt").c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(LogicErrorText([&] { FwriteFeature(file, &batch); }), "(in->batch_size == 1)");
  EXPECT_EQ(LogicErrorText([&] { FwriteFeature(file, &bare); }), "(in->data.float32 != __null)");
  EXPECT_TRUE(LastLineIsCheck("(in->data.float32 != NULL)", "FwriteFeature"));
  std::fclose(file);
  // Both refusals must come before the first write. The file was opened and closed, so it exists,
  // but it holds no bytes.
  EXPECT_EQ(ReadBytes(dir.file("g.txt")), "");
  ReleaseFeature(&f);
  ReleaseFeature(&batch);
}

// ---------------------------------------------------------------------------
// Arks

class FeatureArkTest : public FeatureTest {
 protected:
  // Member m holds m * 100 + k at flat element k of its 1 x 2 x 3 shape.
  void MakeArk(uint32_t utt_num) {
    // Every member gets the same shape, and its values reveal which member they came from: element
    // 4 of member 2 is 204. Tagged builds the same values for comparison after a move.
    InitFloat32FeatureArk(&ark_, utt_num, 1, 2, 3);
    for (uint32_t m = 0; m < utt_num; ++m) {
      for (uint32_t k = 0; k < 6; ++k) ark_.utt_feature[m].data.float32[k] = m * 100.0f + k;
    }
  }
  static std::vector<float> Tagged(uint32_t m) {
    std::vector<float> v(6);
    for (uint32_t k = 0; k < 6; ++k) v[k] = m * 100.0f + k;
    return v;
  }
  void TearDown() override {
    // A test that frees the array itself must arrive here with a null pointer, or the members
    // would be released a second time. Member 0 supplies the type for all, which works for an ark
    // whose members are already released because a release keeps the type.
    if (ark_.utt_feature != nullptr) {
      ReleaseFeatureArk(&ark_, ark_.utt_feature[0].type);
      // Releasing the ark frees the storage of the members but leaves the header array, so that
      // has to be freed separately and afterwards.
      MEM_FREE(ark_.utt_feature);
    }
    FeatureTest::TearDown();
  }

  FeatureArk ark_{0, nullptr};
};

TEST_F(FeatureArkTest, InitGivesEachMemberItsOwnStorage) {
  InitInt16FeatureArk(&ark_, 3, 2, 1, 4);
  EXPECT_EQ(ark_.utt_num, 3u);
  for (uint32_t m = 0; m < 3; ++m) {
    const Feature* member = GetFeatureFromFeatureArk(&ark_, m);
    EXPECT_EQ(member, ark_.utt_feature + m);
    EXPECT_EQ(member->type, INT16_FEATURE);
    EXPECT_EQ(Shape(*member), (std::vector<uint32_t>{2, 1, 4}));
    // 2 * 1 * 4 values of two bytes make 16 bytes per member. The comparison with the previous
    // member shows that the blocks are not shared.
    EXPECT_EQ(member->_alloc_mem_size, 16u);
    if (m > 0) {
      EXPECT_NE(member->data.int16, ark_.utt_feature[m - 1].data.int16);
    }
  }
  EXPECT_EQ(LogicErrorText([&] { GetFeatureFromFeatureArk(&ark_, 3); }),
            "(feature_ark->utt_num > utt_idx)");

  // A typed release of the wrong type stops at the first member.
  EXPECT_EQ(LogicErrorText([&] { ReleaseFloat32FeatureArk(&ark_); }),
            "(out->type == FLOAT32_FEATURE)");
  // The wrong typed release failed at member 0 and freed nothing, so this one still finds all
  // three blocks. Count and headers remain in place, which is what allows the loop below to
  // inspect them.
  EXPECT_EQ(ReleaseInt16FeatureArk(&ark_), 1);
  EXPECT_EQ(ark_.utt_num, 3u);
  for (uint32_t m = 0; m < 3; ++m) {
    EXPECT_EQ(ark_.utt_feature[m].data.int16, nullptr);
    EXPECT_EQ(ark_.utt_feature[m].type, INT16_FEATURE);
  }
}

TEST_F(FeatureArkTest, AnUnknownTypeFailsAfterTheHeaderArrayIsAllocated) {
  log_.clear();
  EXPECT_EQ(LogicErrorText([&] { InitFeatureArk(&ark_, static_cast<FeatureType>(3), 2, 1, 1, 1); }),
            "(0)");
  EXPECT_EQ(log_.texts().front(), "kivwordspot[---]: [Error] not supported FeatureType (=3)\n\n");
  EXPECT_TRUE(LastLineIsCheck("(0)", "InitFeatureArk"));
  EXPECT_EQ(ark_.utt_num, 2u);
  ASSERT_NE(ark_.utt_feature, nullptr);
  // The count and the header array were set before the type was refused, so the array belongs to
  // the caller even though the initialisation failed. It is freed here directly, since the members
  // have no storage to release.
  MEM_FREE(ark_.utt_feature);
  EXPECT_EQ(LogicErrorText([&] { ReleaseFeatureArk(&ark_, static_cast<FeatureType>(3)); }), "(0)");
}

TEST_F(FeatureArkTest, ARefusedMemberLeavesEveryHeaderReleasable) {
  EXPECT_EQ(LogicErrorText([&] { InitInt16FeatureArk(&ark_, 3, 0, 1, 1); }), "(batch_size > 0)");
  EXPECT_TRUE(LastLineIsCheck("(batch_size > 0)", "InitFeature"));
  ASSERT_NE(ark_.utt_feature, nullptr);
  // The first member is already refused, yet all three headers carry the type and a null pointer.
  // They must therefore be prepared before any member is allocated; a release would otherwise walk
  // over uninitialised headers.
  for (uint32_t m = 0; m < 3; ++m) {
    EXPECT_EQ(ark_.utt_feature[m].type, INT16_FEATURE);
    EXPECT_EQ(ark_.utt_feature[m].data.int16, nullptr);
    EXPECT_EQ(ark_.utt_feature[m]._alloc_mem_size, 0u);
  }
  EXPECT_EQ(ReleaseInt16FeatureArk(&ark_), 1);
}

struct SplitCase {
  uint32_t utt_num;
  int n;
  // Expected member count of each part, indexed by k, so it has n entries.
  std::vector<uint32_t> sizes;
};

class FeatureArkSplit : public FeatureTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(FeatureArkSplit, PartsAreContiguousAndTheLastTakesTheRest) {
  const SplitCase& c = GetParam();
  std::vector<Feature> headers(c.utt_num);
  const FeatureArk in{c.utt_num, headers.data()};
  // Each part starts at q * k and has q members; the last one takes what the division leaves. For
  // 1111 in 8 parts q is 138, seven parts cover 966 and the last gets 145. With fewer members than
  // parts q is 0, and everything falls to the last part.
  const uint32_t q = c.utt_num / static_cast<uint32_t>(c.n);
  for (int k = 0; k < c.n; ++k) {
    SCOPED_TRACE(k);
    // The count starts at 99 so that an empty part has to be written explicitly to pass.
    FeatureArk part{99, nullptr};
    EXPECT_EQ(GetSubFeatureArk(&in, &part, k, c.n), 1);
    EXPECT_EQ(part.utt_num, c.sizes[static_cast<size_t>(k)]);
    // A part is a window into the same header array, not a copy, so it owns nothing and must not
    // outlive the original.
    EXPECT_EQ(part.utt_feature, headers.data() + q * static_cast<uint32_t>(k));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FeatureArkSplit,
    ::testing::Values(SplitCase{10, 3, {3, 3, 4}}, SplitCase{2, 4, {0, 0, 0, 2}},
                      SplitCase{1111, 8, {138, 138, 138, 138, 138, 138, 138, 145}},
                      SplitCase{5, 1, {5}}, SplitCase{0, 2, {0, 0}}));

TEST_F(FeatureArkTest, SplitRefusesAPartOutsideTheCount) {
  MakeArk(4);
  // n is checked before k, and has to be at least 1 because the part size is a division by it. k
  // counts from 0, so 3 of 3 is already one too many.
  struct {
    int k, n;
    const char* refusal;
  } cases[] = {{0, 0, "(n >= 1)"},
               {0, -2, "(n >= 1)"},
               {-1, 3, "(k >= 0)"},
               {3, 3, "(k < n)"},
               {7, 2, "(k < n)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << " of " << c.n);
    FeatureArk part{0, nullptr};
    EXPECT_EQ(LogicErrorText([&] { GetSubFeatureArk(&ark_, &part, c.k, c.n); }), c.refusal);
    EXPECT_EQ(part.utt_feature, nullptr);
  }
  EXPECT_TRUE(LastLineIsCheck("(k < n)", "GetSubFeatureArk"));
}

TEST_F(FeatureArkTest, ReorderMovesContentsNotHeaders) {
  // perm[i] names the old member whose contents member i receives. The list covers the identity,
  // single swaps, cycles in both directions, a mix of a cycle, a swap and a fixed point, a full
  // reversal and an ark of one.
  const std::vector<std::vector<int>> perms = {
      {1, 2, 0}, {0, 1, 2}, {2, 0, 1}, {0, 2, 1}, {2, 0, 1, 4, 3, 5}, {5, 4, 3, 2, 1, 0}, {0}};
  for (const std::vector<int>& perm : perms) {
    SCOPED_TRACE(testing::PrintToString(perm));
    const uint32_t n = static_cast<uint32_t>(perm.size());
    MakeArk(n);
    std::vector<float*> storage;
    for (uint32_t m = 0; m < n; ++m) storage.push_back(ark_.utt_feature[m].data.float32);
    Feature* const headers = ark_.utt_feature;

    EXPECT_EQ(ReorderFeatureArk(&ark_, perm.data()), 1);
    EXPECT_EQ(ark_.utt_feature, headers);
    for (uint32_t i = 0; i < n; ++i) {
      // Each header keeps its own block and the values move between blocks. Pointers taken before
      // the reorder therefore stay valid but show other contents.
      EXPECT_EQ(ark_.utt_feature[i].data.float32, storage[i]);
      EXPECT_EQ(Values(ark_.utt_feature[i]), Tagged(static_cast<uint32_t>(perm[i]))) << i;
    }
    // ark_ is filled anew for each permutation, so storage and header array have to go back before
    // the next round.
    ReleaseFloat32FeatureArk(&ark_);
    MEM_FREE(ark_.utt_feature);
  }
}

TEST_F(FeatureArkTest, ReorderMovesShapesAndInt16Contents) {
  InitInt16FeatureArk(&ark_, 3, 1, 3, 2);
  for (uint32_t m = 0; m < 3; ++m) {
    Feature* member = &ark_.utt_feature[m];
    // Members get 3, 2 and 1 frames, but the capacity of each stays at three frames. That is why
    // member 1, now shaped for two, can receive the three frames of member 0.
    SetSizeFeature(member, 1, 3 - m, 2);
    for (uint32_t k = 0; k < 2 * (3 - m); ++k)
      member->data.int16[k] = static_cast<int16_t>(m * 10 + k);
  }
  const int perm[] = {2, 0, 1};
  EXPECT_EQ(ReorderFeatureArk(&ark_, perm), 1);
  EXPECT_EQ(Values16(ark_.utt_feature[0]), (std::vector<int16_t>{20, 21}));
  EXPECT_EQ(Values16(ark_.utt_feature[1]), (std::vector<int16_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Values16(ark_.utt_feature[2]), (std::vector<int16_t>{10, 11, 12, 13}));
}

TEST_F(FeatureArkTest, ReorderRefusesWhatIsNotAPermutationBeforeMoving) {
  // Two rows repeat an index, one goes past the last member and one is negative. Any of these
  // would lose a member or read outside the ark, so the whole permutation is examined first and
  // every member is still intact afterwards.
  const std::vector<std::vector<int>> bad = {{0, 0, 1}, {1, 2, 1}, {0, 1, 3}, {0, -1, 1}};
  MakeArk(3);
  for (const std::vector<int>& perm : bad) {
    SCOPED_TRACE(testing::PrintToString(perm));
    EXPECT_EQ(LogicErrorText([&] { ReorderFeatureArk(&ark_, perm.data()); }),
              "(perm_is_permutation)");
    for (uint32_t m = 0; m < 3; ++m) EXPECT_EQ(Values(ark_.utt_feature[m]), Tagged(m));
  }
  EXPECT_TRUE(LastLineIsCheck("(perm_is_permutation)", "ReorderFeatureArk"));

  FeatureArk no_members{3, nullptr};
  const int perm[] = {0, 1, 2};
  EXPECT_EQ(LogicErrorText([&] { ReorderFeatureArk(&no_members, perm); }),
            "(feature_ark->utt_feature) != __null");

  // An empty ark has no member 0 to shape the scratch feature from.
  FeatureArk empty{0, ark_.utt_feature};
  // The member array is valid here, borrowed from ark_, so the refusal can only come from the
  // count of 0.
  EXPECT_EQ(LogicErrorText([&] { ReorderFeatureArk(&empty, perm); }), "(feature_ark->utt_num > 0)");
}

// Members of capacities 10, 5 and 5 floats holding A = 0.., B = 100.., C = 200..:
// a perm that would put A into a smaller member is refused with every member intact.
TEST_F(FeatureArkTest, ReorderChecksEveryDestinationBeforeMoving) {
  const struct {
    std::vector<int> perm;
    bool accepted;
    // Index 0 is left empty: in the accepted row member 0 keeps its place and is compared with its
    // earlier values instead.
    std::vector<float> after[3];
  } cases[] = {
      {{1, 2, 0}, false, {}},
      {{2, 0, 1}, false, {}},
      {{1, 0, 2}, false, {}},
      {{0, 2, 1}, true, {{}, {200, 201, 202, 203, 204}, {100, 101, 102, 103, 104}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.perm));
    InitFloat32FeatureArk(&ark_, 3, 1, 5, 1);
    // All three start with room for five floats; member 0 is then rebuilt with ten. Its old block
    // has to be released first or it would be lost. Contents A now need 40 bytes, while the others
    // offer 20.
    ReleaseFloat32Feature(&ark_.utt_feature[0]);
    InitFloat32Feature(&ark_.utt_feature[0], 1, 10, 1);
    std::vector<std::vector<float>> before;
    for (uint32_t m = 0; m < 3; ++m) {
      Feature* member = &ark_.utt_feature[m];
      for (uint32_t k = 0; k < member->frame_num; ++k) member->data.float32[k] = m * 100.0f + k;
      before.push_back(Values(*member));
    }
    if (c.accepted) {
      EXPECT_EQ(ReorderFeatureArk(&ark_, c.perm.data()), 1);
      EXPECT_EQ(Values(ark_.utt_feature[0]), before[0]);
      EXPECT_EQ(Values(ark_.utt_feature[1]), c.after[1]);
      EXPECT_EQ(Values(ark_.utt_feature[2]), c.after[2]);
    } else {
      EXPECT_EQ(LogicErrorText([&] { ReorderFeatureArk(&ark_, c.perm.data()); }),
                "(every_destination_fits)");
      EXPECT_TRUE(LastLineIsCheck("(every_destination_fits)", "ReorderFeatureArk"));
      // In {1, 2, 0} members 0 and 1 could be filled before A fails to fit member 2. Finding them
      // unchanged shows that the sizes are checked for all destinations before the first move.
      for (uint32_t m = 0; m < 3; ++m) EXPECT_EQ(Values(ark_.utt_feature[m]), before[m]) << m;
    }
    ReleaseFloat32FeatureArk(&ark_);
    MEM_FREE(ark_.utt_feature);
  }
}

TEST_F(FeatureArkTest, ReorderRefusingAMemberGivesBackItsScratch) {
  MakeArk(2);
  // Member 0 shapes the scratch feature, which member 1 then does not fit.
  SetSizeFeature(&ark_.utt_feature[0], 1, 1, 3);
  const int perm[] = {0, 1};
  // The scratch feature is shaped for 3 values, 12 bytes, and member 1 has 6, 24 bytes. Both
  // members fit their own places in this identity permutation, so the earlier checks pass and the
  // copy itself refuses, with the scratch already allocated.
  EXPECT_EQ(LogicErrorText([&] { ReorderFeatureArk(&ark_, perm); }), kCopyCheck);
  EXPECT_TRUE(LastLineIsCheck(kCopyCheck, "CopyFeature"));
  // The fixture's tracker check shows that the scratch block and the copy of perm went back.
}

}  // namespace
}  // namespace kiv::test
