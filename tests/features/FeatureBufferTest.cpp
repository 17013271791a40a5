// Feature ring: absolute frame addressing across the wrap, linearising a range
// oldest first, and the copy of a linear range into a Feature. The tracker is on
// for every test and must hold nothing at the end of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "features/FeatureBuffer.h"
#include "kiv_memcheck.h"
#include "support/LogCapture.h"
#include "support/Residency.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

// These three texts must match character for character what the checks put out: tag, condition and
// source path are compared as strings through IsCheckLine or with the thrown text, so rewording a
// condition in the ring's code means editing it here too.
constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/features/FeatureBuffer.cpp";
// The end of a segment is exclusive, so it may equal the pushed count, which is not yet a readable
// frame. With 200 frames pushed, 200 passes by the second half and 201 fails both.
constexpr char kEndCheck[] =
    "(EligibleToReadDataFromFeatureBuffer(in, seg_end_frame) || seg_end_frame == "
    "in->pushed_frame_num)";
constexpr char kOverwrittenCheck[] = "(RingStillHolds(in, seg_start_frame))";
constexpr uint32_t kDim = 40;

// The contents of absolute frame i: distinct for every frame and value, exact in float.
std::vector<float> FrameValues(uint32_t i, uint32_t dim = kDim) {
  // Frames stay distinct only while dim is at most 64, the step between them. Frame 10 starts at
  // 640 and its value 3 is 643; the largest value used here, 999 * 64 + 39 = 63975, is far below
  // 2^24, where float stops holding every integer.
  std::vector<float> v(dim);
  for (uint32_t d = 0; d < dim; ++d) v[d] = static_cast<float>(i * 64 + d);
  return v;
}

// Takes a physical slot, not an absolute frame index, and does no modulo: the caller keeps slot
// below the capacity. The values are copied out, so the result outlives later pushes and the
// release of the buffer.
std::vector<float> Slot(const FeatureBuffer& b, uint32_t slot) {
  return std::vector<float>(b.data + slot * b.dim, b.data + (slot + 1) * b.dim);
}

class FeatureBufferTest : public ::testing::Test {
 protected:
  // The tracker has to be running before the first buffer is allocated. If this assertion fails,
  // gtest skips the test body but still runs TearDown.
  void SetUp() override { ASSERT_EQ(memcheck_init_impl(__FILE__, __LINE__, __func__), 1); }
  void TearDown() override {
    // Both buffers are released for every test, including an out_ that was never initialised and a
    // ring_ the test already released, so the release has to accept an empty buffer. It comes
    // before the tracker check, which would otherwise count these blocks.
    for (FeatureBuffer* b : {&ring_, &out_}) ReleaseFeatureBuffer(b);
    EXPECT_EQ(memcheck_release_impl(__FILE__, __LINE__, __func__), 1)
        << "a block stayed registered with the tracker";
  }

  // ring_ of capacity frames, then frames 0 .. pushed - 1.
  void MakeRing(uint32_t capacity, uint32_t pushed, uint32_t dim = kDim) {
    // Writes over whatever ring_ holds, so a test that wants a second ring releases the first one
    // before calling this again.
    InitFeatureBuffer(&ring_, capacity, dim);
    for (uint32_t i = 0; i < pushed; ++i) {
      // The vector from FrameValues dies at the end of this statement; the ring must therefore
      // hold its own copy of the values for the later slot comparisons to work.
      PushFeatureBuffer1frame2(&ring_, FrameValues(i, dim).data(), dim);
    }
  }

  // out_ holds frames first .. first + count - 1 in slots 0 .. count - 1.
  void ExpectLinear(uint32_t first, uint32_t count) {
    EXPECT_EQ(out_.pushed_frame_num, count);
    EXPECT_TRUE(IsLinearFeatureBuffer(&out_));
    // The assertion stops at the first wrong slot and returns from this helper alone, so the
    // calling test goes on. Frame first + s is expected in slot s, for instance frame 50 in slot 0
    // after 650 pushes into 600 slots.
    for (uint32_t s = 0; s < count; ++s) ASSERT_EQ(Slot(out_, s), FrameValues(first + s)) << s;
  }

  bool LastLineIsCheck(const std::string& cond, const std::string& func) const {
    // The lines are taken once into a local, and the empty test guards back(), which is undefined
    // on an empty vector. A missing log line thus gives false and not a crash.
    const std::vector<std::string> texts = log_.texts();
    return !texts.empty() && IsCheckLine(texts.back(), kTag, cond, kSource, func);
  }

  FeatureBuffer ring_{};
  FeatureBuffer out_{};
  // As a member it is constructed before SetUp and destroyed after TearDown, so it spans both.
  LogCapture log_;
};

// ---------------------------------------------------------------------------
// Life cycle and eligibility

using FeatureBufferLife = FeatureBufferTest;

TEST_F(FeatureBufferLife, InitResetAndRelease) {
  // LogicErrorText hands back the condition text of the refused check, parentheses included; the
  // table tests below compare it with an empty string when the call is accepted.
  EXPECT_EQ(LogicErrorText([&] { InitFeatureBuffer(&ring_, 0, kDim); }), "(size_in_frame_num > 0)");
  EXPECT_EQ(LogicErrorText([&] { InitFeatureBuffer(&ring_, 4, 0); }), "(dim > 0)");
  // 2^31 x 2^31 floats is 2^64 bytes, which wraps to a block of none.
  EXPECT_EQ(LogicErrorText([&] { InitFeatureBuffer(&ring_, 1u << 31, 1u << 31); }),
            "(block_size_fits)");
  EXPECT_EQ(ring_.data, nullptr);

  // Six pushes into four slots leave frames 4, 5, 2 and 3 there, none of which contains a zero, so
  // the twelve zeros expected after the reset can only come from the reset.
  MakeRing(4, 6, 3);
  EXPECT_EQ(ring_.size_in_frame_num, 4u);
  EXPECT_EQ(ring_.pushed_frame_num, 6u);
  EXPECT_EQ(ResetFeatureBuffer(&ring_), 1);
  EXPECT_EQ(ring_.pushed_frame_num, 0u);
  EXPECT_EQ(std::vector<float>(ring_.data, ring_.data + 12), std::vector<float>(12, 0.0f));

  EXPECT_EQ(ReleaseFeatureBuffer(&ring_), 1);
  EXPECT_EQ(ring_.size_in_frame_num, 0u);
  EXPECT_EQ(ring_.dim, 0u);
  EXPECT_EQ(ring_.data, nullptr);
  EXPECT_EQ(LogicErrorText([&] { ResetFeatureBuffer(&ring_); }), "(out->size_in_frame_num > 0)");
}

// Reading is allowed for an index below the pushed count and pushing for the index equal to it.
// With 4 slots and 6 pushes the ring really holds frames 2 to 5, yet 0 is still eligible. A buffer
// without capacity refuses both, even at index 0 where the counts match.
TEST_F(FeatureBufferLife, EligibilityIsByCountNotByRetention) {
  MakeRing(4, 6, 2);
  FeatureBuffer released{};
  struct {
    const FeatureBuffer* b;
    uint32_t idx;
    bool read, push;
  } cases[] = {
      {&ring_, 0, true, false},  // overwritten by frame 4, still eligible
      {&ring_, 5, true, false},  {&ring_, 6, false, true},
      {&ring_, 7, false, false}, {&released, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idx);
    EXPECT_EQ(EligibleToReadDataFromFeatureBuffer(c.b, c.idx), c.read);
    EXPECT_EQ(EligibleToReplaceDataFromFeatureBuffer(c.b, c.idx), c.read);
    EXPECT_EQ(EligibleToPushDataToFeatureBuffer(c.b, c.idx), c.push);
  }
  // Index 6 is the next frame to push, so it has no existing data. GetNextDataFromFeatureBuffer
  // takes no index and checks the pushed count itself, which a released buffer fails.
  EXPECT_EQ(LogicErrorText([&] { GetExistDataFromFeatureBuffer(&ring_, 6); }),
            "(EligibleToReplaceDataFromFeatureBuffer(in, in_frame_idx))");
  EXPECT_EQ(LogicErrorText([&] { GetNextDataFromFeatureBuffer(&released); }),
            "(EligibleToPushDataToFeatureBuffer(in, in_frame_idx))");
  EXPECT_TRUE(LastLineIsCheck("(EligibleToPushDataToFeatureBuffer(in, in_frame_idx))",
                              "GetNextDataFromFeatureBuffer"));
}

// ---------------------------------------------------------------------------
// Pushes and reads

using FeatureBufferRing = FeatureBufferTest;

// An absolute index maps to slot index % capacity. After 650 pushes into 600 slots, index 10
// addresses slot 10, where frame 610 has replaced frame 10; callers that need the original frame
// must check retention separately.
TEST_F(FeatureBufferRing, AnOldIndexReadsTheNewerFrameInItsSlot) {
  MakeRing(600, 650);
  EXPECT_FALSE(IsLinearFeatureBuffer(&ring_));
  EXPECT_EQ(GetExistDataFromFeatureBuffer(&ring_, 10), ring_.data + 10 * kDim);
  EXPECT_EQ(std::vector<float>(GetExistDataFromFeatureBuffer(&ring_, 10),
                               GetExistDataFromFeatureBuffer(&ring_, 10) + kDim),
            FrameValues(610));
  // The seam of the wrap: slot 49 holds the newest frame, 649, and slot 50 the oldest one left,
  // 50. The next push, 650 % 600 = 50, goes to that oldest slot.
  EXPECT_EQ(Slot(ring_, 49), FrameValues(649));
  EXPECT_EQ(Slot(ring_, 50), FrameValues(50));
  EXPECT_EQ(GetNextDataFromFeatureBuffer(&ring_), ring_.data + 50 * kDim);

  Feature frame;
  InitNullFloat32Feature(&frame);
  // The null header gets its storage from this read, and the fixture knows nothing of a local
  // Feature, so the test has to release it. The refused read at index 650 leaves the pointer null,
  // hence no second release.
  EXPECT_EQ(ReadFeatureBuffer1frame(&frame, &ring_, 10), 1);
  EXPECT_EQ(frame.batch_size * frame.frame_num * frame.dim, kDim);
  EXPECT_EQ(std::vector<float>(frame.data.float32, frame.data.float32 + kDim), FrameValues(610));
  ReleaseFeature(&frame);
  EXPECT_EQ(LogicErrorText([&] { ReadFeatureBuffer1frame(&frame, &ring_, 650); }),
            "(EligibleToReplaceDataFromFeatureBuffer(in, in_frame_idx))");
  EXPECT_EQ(frame.data.float32, nullptr);
}

// Linear means that frame i still sits in slot i. Filling all three slots keeps that true; the
// fourth push puts frame 3 in slot 0 and ends it.
TEST_F(FeatureBufferRing, LinearUntilThePushPastTheCapacity) {
  MakeRing(3, 0);
  EXPECT_TRUE(IsLinearFeatureBuffer(&ring_));
  for (uint32_t i = 0; i < 3; ++i) PushFeatureBuffer1frame2(&ring_, FrameValues(i).data(), kDim);
  EXPECT_TRUE(IsLinearFeatureBuffer(&ring_));
  PushFeatureBuffer1frame2(&ring_, FrameValues(3).data(), kDim);
  EXPECT_FALSE(IsLinearFeatureBuffer(&ring_));
  EXPECT_EQ(Slot(ring_, 0), FrameValues(3));
}

TEST_F(FeatureBufferRing, PushFromAFeatureTakesOneOfItsFrames) {
  MakeRing(4, 1);
  Feature f;
  InitFloat32Feature(&f, 1, 3, kDim);
  // Flat values run from 1000 to 1119, so frame 2 covers 1080 to 1119. The ring already has one
  // frame, which sends this one to slot 1: source frame index and target slot are independent.
  for (uint32_t k = 0; k < 3 * kDim; ++k) f.data.float32[k] = 1000.0f + k;
  EXPECT_EQ(PushFeatureBuffer1frame(&ring_, &f, 2), 1);
  EXPECT_EQ(ring_.pushed_frame_num, 2u);
  EXPECT_EQ(Slot(ring_, 1)[0], 1000.0f + 2 * kDim);
  EXPECT_EQ(Slot(ring_, 1)[kDim - 1], 1000.0f + 3 * kDim - 1);

  // Each of these differs from an acceptable source in one respect, so the refusal text shows
  // which check fired. Index 3 on f is one past its last frame.
  Feature two;
  InitFloat32Feature(&two, 2, 1, kDim);
  Feature narrow;
  InitFloat32Feature(&narrow, 1, 1, kDim - 1);
  Feature i16;
  InitInt16Feature(&i16, 1, 1, kDim);
  EXPECT_EQ(LogicErrorText([&] { PushFeatureBuffer1frame(&ring_, &narrow, 0); }),
            "(out->dim == in->dim)");
  EXPECT_EQ(LogicErrorText([&] { PushFeatureBuffer1frame(&ring_, &two, 0); }),
            "(in->batch_size == 1)");
  EXPECT_EQ(LogicErrorText([&] { PushFeatureBuffer1frame(&ring_, &i16, 0); }),
            "(in->type == FLOAT32_FEATURE)");
  EXPECT_EQ(LogicErrorText([&] { PushFeatureBuffer1frame(&ring_, &f, 3); }),
            "(in->frame_num > in_frame_idx)");
  EXPECT_EQ(LogicErrorText([&] { PushFeatureBuffer1frame2(&ring_, f.data.float32, kDim + 1); }),
            "(out->dim == dim)");
  EXPECT_EQ(ring_.pushed_frame_num, 2u) << "a refused push counted";
  for (Feature* x : {&f, &two, &narrow, &i16}) ReleaseFeature(x);
}

// ---------------------------------------------------------------------------
// Linearising

using FeatureBufferLinear = FeatureBufferTest;

TEST_F(FeatureBufferLinear, ToLinearCopiesTheRetainedFramesOldestFirst) {
  MakeRing(600, 650);
  InitFeatureBuffer(&out_, 600, kDim);
  EXPECT_EQ(ToLinearFeatureBuffer(&out_, &ring_), 1);
  ExpectLinear(50, 600);

  // A second linearisation starts over, so nothing of the first is left behind.
  ReleaseFeatureBuffer(&ring_);
  // The first pass filled all 600 slots of out_, slot 3 with frame 53. With just three frames to
  // copy now, slot 3 reads zero, which shows that out_ was cleared and not merely recounted.
  MakeRing(600, 3);
  EXPECT_EQ(ToLinearFeatureBuffer(&out_, &ring_), 1);
  ExpectLinear(0, 3);
  EXPECT_EQ(Slot(out_, 3), std::vector<float>(kDim, 0.0f));

  // The capacity of out is compared with the capacity of the ring, not with its content: 599 slots
  // are refused although the ring holds three frames.
  FeatureBuffer small{};
  InitFeatureBuffer(&small, 599, kDim);
  EXPECT_EQ(LogicErrorText([&] { ToLinearFeatureBuffer(&small, &ring_); }),
            "(out->size_in_frame_num >= in->size_in_frame_num)");
  ReleaseFeatureBuffer(&small);
  InitFeatureBuffer(&small, 600, kDim + 1);
  EXPECT_EQ(LogicErrorText([&] { ToLinearFeatureBuffer(&small, &ring_); }),
            "(out->dim == in->dim)");
  ReleaseFeatureBuffer(&small);
}

struct RecentCase {
  uint32_t pushed;
  // Signed here and in the call, while the capacity it is checked against is unsigned.
  int num_recent;
  uint32_t first, count;  // frames expected in out
  const char* refusal;
};

class FeatureBufferRecent : public FeatureBufferTest,
                            public ::testing::WithParamInterface<RecentCase> {};

// The number copied is the smaller of num_recent and the frames pushed: 5 of 650 gives frames 645
// to 649, while 5 of 3 gives frames 0 to 2. Asking for 0 is accepted and leaves an empty linear
// buffer. Asking for more than the capacity is refused, whatever has been pushed.
TEST_P(FeatureBufferRecent, TakesTheLastFramesUpToTheCapacity) {
  const RecentCase& c = GetParam();
  MakeRing(600, c.pushed);
  InitFeatureBuffer(&out_, 600, kDim);
  EXPECT_EQ(LogicErrorText([&] { RecentToLinearFeatureBuffer(&out_, &ring_, c.num_recent); }),
            c.refusal ? c.refusal : "");
  if (!c.refusal) ExpectLinear(c.first, c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FeatureBufferRecent,
    ::testing::Values(RecentCase{650, 0, 0, 0, nullptr}, RecentCase{650, 5, 645, 5, nullptr},
                      RecentCase{650, 600, 50, 600, nullptr}, RecentCase{3, 5, 0, 3, nullptr},
                      RecentCase{650, 601, 0, 0, "(in->size_in_frame_num >= num_recent)"},
                      // Compared unsigned, a negative count is larger than any capacity.
                      RecentCase{650, -1, 0, 0, "(in->size_in_frame_num >= num_recent)"}));

struct SegmentCase {
  const char* name;
  // Absolute frame numbers with end exclusive; out_capacity is the size of the destination in
  // frames.
  uint32_t pushed, start, end, out_capacity;
  const char* refusal;
};

class FeatureBufferSegment : public FeatureBufferTest,
                             public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(FeatureBufferSegment, CopiesStartUpToEnd) {
  const SegmentCase& c = GetParam();
  MakeRing(600, c.pushed);
  InitFeatureBuffer(&out_, c.out_capacity, kDim);
  EXPECT_EQ(LogicErrorText([&] { SegmentToLinearFeatureBuffer(&out_, &ring_, c.start, c.end); }),
            c.refusal ? c.refusal : "");
  if (!c.refusal) ExpectLinear(c.start, c.end - c.start);
}

// Some rows fix the order of the checks. Start 200 with end 200 is also empty, but the start check
// reports first; end 50 is readable, so 100 to 50 gets as far as the order check. OldestHeldFrame
// runs through the wrap: 1000 - 600 = 400, so it reads slots 400 to 599 and then 0 to 399.
INSTANTIATE_TEST_SUITE_P(
    Table, FeatureBufferSegment,
    ::testing::Values(
        SegmentCase{"EndAtTheCount", 200, 80, 200, 600, nullptr},
        SegmentCase{"OneFrame", 200, 0, 1, 1, nullptr},
        SegmentCase{"AfterTheWrap", 650, 600, 650, 600, nullptr},
        SegmentCase{"EndPastTheCount", 200, 80, 201, 600, kEndCheck},
        SegmentCase{"EmptySegment", 200, 80, 80, 600, "(seg_end_frame > seg_start_frame)"},
        SegmentCase{"StartAtTheCount", 200, 200, 200, 600,
                    "(EligibleToReadDataFromFeatureBuffer(in, seg_start_frame))"},
        SegmentCase{"EndBeforeStart", 200, 100, 50, 600, "(seg_end_frame > seg_start_frame)"},
        SegmentCase{"OutTooSmall", 200, 0, 200, 199, "(out->size_in_frame_num >= seg_frame_num)"},
        // The ring holds frames 400 .. 999; slot 80 holds frame 680.
        SegmentCase{"StartOverwritten", 1000, 80, 200, 600, kOverwrittenCheck},
        SegmentCase{"StartJustOverwritten", 1000, 399, 500, 600, kOverwrittenCheck},
        SegmentCase{"OldestHeldFrame", 1000, 400, 1000, 600, nullptr}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Into a Feature

class FeatureBufferToFeature : public FeatureBufferTest {
 protected:
  void SetUp() override {
    // The base must come first, since MakeRing allocates and the tracker has to see that block.
    // TearDown mirrors this and leaves the base, with its tracker check, to the end.
    FeatureBufferTest::SetUp();
    MakeRing(600, 200);
  }
  void TearDown() override {
    // ReleaseFeature refuses a header without a supported type, so a test that left feature_ unset
    // must skip it. A feature already released keeps its type and can be released once more.
    if (feature_.type == FLOAT32_FEATURE) ReleaseFeature(&feature_);
    FeatureBufferTest::TearDown();
  }
  // feature_ is a float batch_size x frame_num x kDim holding 9 everywhere.
  void MakeFeature(uint32_t batch_size, uint32_t frame_num) {
    InitFloat32Feature(&feature_, batch_size, frame_num, kDim);
    FillFloat32Feature(&feature_, 9.0f);
  }
  // Measured by _alloc_mem_size and not by the shape, so it also sees the values beyond frame_num,
  // where the copy has to leave zeros.
  std::vector<float> Capacity() const {
    return std::vector<float>(feature_.data.float32,
                              feature_.data.float32 + feature_._alloc_mem_size / sizeof(float));
  }

  Feature feature_{};
};

// Frames 80 to 199 fill the first 120 * 40 = 4800 of 24000 values, and frame_num shrinks to 120.
// The remaining 19200 must turn from 9 to 0, although they lie outside the new shape.
TEST_F(FeatureBufferToFeature, SegmentLandsAtTheStartAndZerosFollow) {
  MakeFeature(1, 600);
  EXPECT_EQ(LinearFeatureBufferToFeature(&feature_, &ring_, 80, 200), 1);
  EXPECT_EQ(feature_.batch_size, 1u);
  EXPECT_EQ(feature_.frame_num, 120u);
  EXPECT_EQ(feature_.dim, kDim);
  std::vector<float> want(600 * kDim, 0.0f);
  for (uint32_t f = 0; f < 120; ++f) {
    const std::vector<float> frame = FrameValues(80 + f);
    std::copy(frame.begin(), frame.end(), want.begin() + f * kDim);
  }
  EXPECT_EQ(Capacity(), want);
}

// The store's features are sized for the longest segment; one filled with a shorter
// segment must not commit the pages past it, nor hold anything but zeros there.
TEST_F(FeatureBufferToFeature, FeatureOfCapacityCommitsOnlyWhatTheSegmentsReach) {
#ifdef KIV_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator decides which pages a block commits";
#endif
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = 600 * kDim * sizeof(float);
  // The segment is 19200 bytes. With 4096-byte pages that rounds up to 5, and one more is allowed
  // because a block may start in the middle of a page, giving 6.
  const size_t segment_pages = (120 * kDim * sizeof(float) + page - 1) / page + 1;
  ASSERT_EQ(InitFloat32FeatureOfCapacity(&feature_, 1, 600, kDim), 1);
  EXPECT_EQ(feature_._alloc_mem_size, bytes);
  EXPECT_EQ(LinearFeatureBufferToFeature(&feature_, &ring_, 80, 200), 1);
  EXPECT_LE(ResidentPages(feature_.data.float32, bytes), segment_pages);
  // A shorter segment after it clears what the first left past its end.
  EXPECT_EQ(LinearFeatureBufferToFeature(&feature_, &ring_, 150, 200), 1);
  // This segment has 50 frames, so frames 50 to 119 of the block still hold the first one and need
  // clearing. Clearing the full capacity instead would commit the untouched pages and exceed the
  // limit.
  EXPECT_LE(ResidentPages(feature_.data.float32, bytes), segment_pages);
  std::vector<float> want(600 * kDim, 0.0f);
  for (uint32_t f = 0; f < 50; ++f) {
    const std::vector<float> frame = FrameValues(150 + f);
    std::copy(frame.begin(), frame.end(), want.begin() + f * kDim);
  }
  EXPECT_EQ(Capacity(), want);
  ReleaseFeature(&feature_);

  // Shaped as its whole capacity, the first reset commits every page.
  InitFloat32Feature(&feature_, 1, 600, kDim);
  EXPECT_EQ(LinearFeatureBufferToFeature(&feature_, &ring_, 80, 200), 1);
  // 96000 bytes span at least 24 pages of 4096 bytes, against the 6 allowed above. This also shows
  // that the page count can tell the two ways of initialising apart.
  EXPECT_GT(ResidentPages(feature_.data.float32, bytes), segment_pages);
}

TEST_F(FeatureBufferToFeature, TheWholeShapeMustFitTheCapacity) {
  // Two examples of 120 frames: the header claims 9600 values.
  MakeFeature(2, 120);
  EXPECT_EQ(LinearFeatureBufferToFeature(&feature_, &ring_, 80, 200), 1);
  EXPECT_EQ(feature_.frame_num, 120u);
  ReleaseFeature(&feature_);

  // 2 x 100 x 40 values take 32000 bytes, enough for the 19200 bytes of one segment. The batch
  // size stays at 2, though, so the resulting shape would claim 2 x 120 x 40 values, 38400 bytes,
  // and is refused.
  MakeFeature(2, 100);
  EXPECT_EQ(LogicErrorText([&] { LinearFeatureBufferToFeature(&feature_, &ring_, 80, 200); }),
            "(out->_alloc_mem_size >= seg_mem_size)");
  EXPECT_TRUE(
      LastLineIsCheck("(out->_alloc_mem_size >= seg_mem_size)", "LinearFeatureBufferToFeature"));
  ReleaseFeature(&feature_);

  MakeFeature(1, 119);
  EXPECT_EQ(LogicErrorText([&] { LinearFeatureBufferToFeature(&feature_, &ring_, 80, 200); }),
            "(out->_alloc_mem_size >= seg_mem_size)");
  // Refused before anything was written.
  EXPECT_EQ(feature_.frame_num, 119u);
  EXPECT_EQ(Capacity(), std::vector<float>(119 * kDim, 9.0f));
}

TEST_F(FeatureBufferToFeature, RefusesAnInt16FeatureBeforeWriting) {
  Feature out;
  // The block has 48000 bytes, more than the segment needs, so a size check could not catch this;
  // the type check has to. The first and last values are probed to show that neither end was
  // written.
  InitInt16Feature(&out, 1, 600, kDim);
  FillInt16Feature(&out, 7);
  EXPECT_EQ(LogicErrorText([&] { LinearFeatureBufferToFeature(&out, &ring_, 80, 200); }),
            "(out->type == FLOAT32_FEATURE)");
  EXPECT_EQ(out.frame_num, 600u);
  EXPECT_EQ(out.data.int16[0], 7);
  EXPECT_EQ(out.data.int16[600 * kDim - 1], 7);
  ReleaseFeature(&out);
}

TEST_F(FeatureBufferToFeature, RefusesAWrappedRingAndBadBounds) {
  MakeFeature(1, 600);
  struct {
    uint32_t start, end;
    const char* refusal;
  } cases[] = {
      {80, 201, kEndCheck},
      {200, 201, "(EligibleToReadDataFromFeatureBuffer(in, seg_start_frame))"},
      {80, 80, "(seg_end_frame > seg_start_frame)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    EXPECT_EQ(LogicErrorText(
                  [&] { LinearFeatureBufferToFeature(&feature_, &ring_, c.start, c.end); }),
              c.refusal);
  }
  EXPECT_TRUE(LastLineIsCheck("(seg_end_frame > seg_start_frame)", "LinearFeatureBufferToFeature"));

  Feature narrow;
  InitFloat32Feature(&narrow, 1, 600, kDim - 1);
  EXPECT_EQ(LogicErrorText([&] { LinearFeatureBufferToFeature(&narrow, &ring_, 0, 10); }),
            "(out->dim == in->dim)");
  ReleaseFeature(&narrow);

  // Frames 200 to 600 are 401 more pushes. The count becomes 601, one past the capacity, and the
  // ring stops being linear while 80 to 200 is still within the pushed count.
  for (uint32_t i = 200; i < 601; ++i)
    PushFeatureBuffer1frame2(&ring_, FrameValues(i).data(), kDim);
  EXPECT_EQ(LogicErrorText([&] { LinearFeatureBufferToFeature(&feature_, &ring_, 80, 200); }),
            "(IsLinearFeatureBuffer(in))");
  EXPECT_TRUE(LastLineIsCheck("(IsLinearFeatureBuffer(in))", "LinearFeatureBufferToFeature"));
  // One comparison covers every refusal on feature_ in this test: any write before a check would
  // have replaced some of the 9s.
  EXPECT_EQ(Capacity(), std::vector<float>(600 * kDim, 9.0f));
}

}  // namespace
}  // namespace kiv::test
