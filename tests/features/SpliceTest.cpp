// Frame splicing: the window's slots after each call, nothing written outside
// them, and the reset of a first-stage verdict.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "features/Splice.h"

namespace kiv::test {
namespace {

// With these sizes a buffer is 2 + 3 * 2 + 2 = 10 floats. The tests describe it by one letter per
// slot and compare all ten, so a stray write fails the same check as a wrong slot.
constexpr int kDim = 2;
constexpr int kSlots = 3;
constexpr int kGuard = 2;  // floats on each side of the window that no call may touch
// No frame or zero slot contains this value, so an overwritten guard cannot go unnoticed.
constexpr float kGuardValue = -99.0f;

// Frames named by a letter: A = (1, 2), B = (3, 4), ...
std::vector<float> Frame(char name) {
  // Each letter has its own pair of values, C being (5, 6), so a slot mixed from two frames
  // matches no letter.
  const float base = 2.0f * static_cast<float>(name - 'A');
  return {base + 1.0f, base + 2.0f};
}

// A guarded buffer for kSlots slots holding the named frames (' ' is a slot of zeros).
std::vector<float> Buffer(const std::string& slots) {
  // The string needs at least kSlots characters. "BCD" gives -99, -99, 3, 4, 5, 6, 7, 8, -99, -99.
  std::vector<float> b(kGuard * 2 + kSlots * kDim, kGuardValue);
  for (int j = 0; j < kSlots; ++j)
    for (int d = 0; d < kDim; ++d)
      b[static_cast<size_t>(kGuard + j * kDim + d)] =
          slots[static_cast<size_t>(j)] == ' ' ? 0.0f : Frame(slots[static_cast<size_t>(j)])[d];
  return b;
}

// The pointer stays valid only while the vector lives and is not resized.
float* Window(std::vector<float>& buffer) { return buffer.data() + kGuard; }

// The defaults describe a window of three: one frame on the left, the centre and one on the right.
SpliceParamStruct Param(int window, int left = 1, int right = 1) {
  return SpliceParamStruct{kDim, window, left, right};
}

TEST(Splice, StreamStartsWithItsFirstFrameRepeatedAndShiftsOldestOut) {
  std::vector<float> buffer = Buffer("   ");
  const char* const after[] = {"AAA", "AAB", "ABC", "BCD", "CDE"};
  const std::string frames = "ABCDE";
  for (int idx = 0; idx < 5; ++idx) {
    SCOPED_TRACE(idx);
    const std::vector<float> frame = Frame(frames[static_cast<size_t>(idx)]);
    // The buffer is carried over between calls. Index 0 fills all three slots with A, then each
    // later frame moves the slots down by one and takes the last, so B gives AAB and C gives ABC.
    spliceFeature_frame_based(Window(buffer), frame.data(), idx, Param(kSlots));
    EXPECT_EQ(buffer, Buffer(after[idx]));
  }
}

enum class Call { kInit, kIterative, kFrameBased };

// The before and after strings name all three slots even if the window is smaller, so the slots
// beyond the window have to show the same letter in both.
struct OneCall {
  const char* name;
  Call call;
  int frame_idx;  // for kFrameBased
  SpliceParamStruct param;
  const char* before;
  char frame;
  const char* after;
};
// GoogleTest finds this by name lookup and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const OneCall& c, std::ostream* os) { *os << c.name; }

class SpliceCall : public ::testing::TestWithParam<OneCall> {};

TEST_P(SpliceCall, LeavesTheExpectedSlots) {
  const OneCall& c = GetParam();
  std::vector<float> buffer = Buffer(c.before);
  const std::vector<float> frame = Frame(c.frame);
  switch (c.call) {
    case Call::kInit:
      initSplicedFeature(Window(buffer), frame.data(), c.param);
      break;
    case Call::kIterative:
      // The shift stays inside the window: with a window of 2, BCD and the new frame A become CAD,
      // where D is untouched. A window of zero or less changes nothing.
      spliceFeature_frame_based_iterative(Window(buffer), frame.data(), c.param);
      break;
    case Call::kFrameBased:
      // Only index 0 restarts the window; the table also passes -1, which appends like a later
      // frame.
      spliceFeature_frame_based(Window(buffer), frame.data(), c.frame_idx, c.param);
      break;
  }
  EXPECT_EQ(buffer, Buffer(c.after));
}

// Windows shorter than the buffer use its first slots only.
INSTANTIATE_TEST_SUITE_P(
    Table, SpliceCall,
    ::testing::Values(
        OneCall{"InitFillsEverySlot", Call::kInit, 0, Param(3), "BCD", 'A', "AAA"},
        OneCall{"InitWindowOne", Call::kInit, 0, Param(1), "BCD", 'A', "ACD"},
        OneCall{"InitWindowZeroUntouched", Call::kInit, 0, Param(0), "BCD", 'A', "BCD"},
        OneCall{"InitNegativeWindowUntouched", Call::kInit, 0, Param(-2), "BCD", 'A', "BCD"},
        OneCall{"IterativeWindowOneIsTheNewFrame", Call::kIterative, 0, Param(1), "BCD", 'A',
                "ACD"},
        OneCall{"IterativeWindowTwo", Call::kIterative, 0, Param(2), "BCD", 'A', "CAD"},
        OneCall{"IterativeWindowZeroUntouched", Call::kIterative, 0, Param(0), "BCD", 'A', "BCD"},
        OneCall{"IterativeNegativeWindowUntouched", Call::kIterative, 0, Param(-1), "BCD", 'A',
                "BCD"},
        // The context sizes only describe the window's centre.
        OneCall{"ContextSizesIgnored", Call::kIterative, 0, Param(3, 7, -4), "BCD", 'A', "CDA"},
        OneCall{"FrameIndexZeroRestarts", Call::kFrameBased, 0, Param(3), "BCD", 'A', "AAA"},
        OneCall{"OtherFrameIndexAppends", Call::kFrameBased, -1, Param(3), "BCD", 'A', "CDA"}),
    [](const ::testing::TestParamInfo<OneCall>& info) { return info.param.name; });

// The sizes the shift and the append use; a window this wide cannot be allocated
// in a test, so its size is checked where the splice takes it from.
TEST(Splice, WindowSizeDoesNotOverflowInt) {
  const struct {
    SpliceParamStruct param;
    size_t floats;
  } cases[] = {
      {Param(3), 6},
      {SpliceParamStruct{70000, 40000, 20000, 19999}, 2800000000u},
      {SpliceParamStruct{2147483647, 2147483647, 0, 0}, size_t{2147483647} * 2147483647u},
      {Param(0), 0},
      {SpliceParamStruct{-5, 3, 1, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param.dim);
    EXPECT_EQ(SplicedWindowFloats(c.param), c.floats);
  }
}

TEST(Splice, ResetRecogResultsMeansNoDetection) {
  // Every field starts with a value other than the one expected afterwards, so a field that the
  // reset skips is noticed.
  RecognitionResults r{20002, 0.75, {4, 9}};
  EXPECT_EQ(reset_recog_results(&r), 1);
  EXPECT_EQ(r.status, 20001);
  EXPECT_EQ(r.score, -1e9);
  EXPECT_EQ(r.extra[0], -1);
  EXPECT_EQ(r.extra[1], -1);
}

}  // namespace
}  // namespace kiv::test
