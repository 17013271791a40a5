// The training data store: PcmBuffer addressing, selectors, padding, the list
// loader, init on a generated folder and release after a failed init.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "enroll/TrainData.h"
#include "support/EnrollFixtures.h"
#include "support/LogCapture.h"
#include "support/OpenFds.h"
#include "support/Thrown.h"

namespace kiv::test {
namespace {

constexpr char kTag[] = "kivwordspot[---]";
constexpr char kSource[] = "src/enroll/TrainData.cpp";

// Every sample made by Filled carries its own absolute index, so a test can tell from a value
// alone where it was copied from.
class PcmBufferTest : public ::testing::Test {
 protected:
  // A buffer of size samples holding pushed samples 0, 1, 2, ... (index mod 32768).
  PcmBuffer* Filled(uint32_t size, uint32_t pushed) {
    bufs_.emplace_back();
    PcmBuffer* buf = &bufs_.back();
    InitPcmBuffer(buf, size);
    std::vector<int16_t> block(1000);
    for (uint32_t done = 0; done < pushed;) {
      // A block may not exceed the buffer, because a cyclic push refuses more samples than the
      // buffer's size. For a size of 100 the blocks are therefore 100 samples, not 1000.
      const uint32_t n = std::min<uint32_t>(1000, std::min(size, pushed - done));
      // The mask keeps the index within the positive 16-bit range: sample 99999 is stored as 99999
      // - 3 x 32768 = 1695.
      for (uint32_t k = 0; k < n; ++k) block[k] = static_cast<int16_t>((done + k) & 0x7fff);
      PushCyclicPcmBuffer(buf, block.data(), n);
      done += n;
    }
    return buf;
  }

  TrackerOn tracker_;
  std::vector<PcmBuffer> bufs_ = std::vector<PcmBuffer>();

 public:
  // Filled returns pointers into bufs_, so the vector must not reallocate while a test runs.
  // Sixteen buffers keep their addresses; a seventeenth would leave the earlier pointers dangling.
  PcmBufferTest() { bufs_.reserve(16); }
};

// ---------------------------------------------------------------------------
// Addressing

struct IndexCase {
  const char* name;
  uint32_t size;
  uint32_t pushed;
  uint32_t index;
  int64_t slot;        // data slot of GetDataFromPcmBuffer, -1 when refused
  int64_t linear;      // ToLinearPcmBufferSample, -1 when refused
  const char* thrown;  // GetDataFromPcmBuffer's refusal; the mapping names in_sample
};

// Both functions make the same checks but name the index differently, so one expected text serves
// both. Only the first occurrence is replaced, and a text without the name, such as the empty one,
// comes back unchanged.
std::string MappingText(std::string text) {
  const std::string from = "sample_idx";
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), "in_sample");
  return text;
}

// GoogleTest finds this overload by argument lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

// The fixture derives from plain Test, so the parameter comes in through WithParamInterface rather
// than TestWithParam.
class PcmBufferIndex : public PcmBufferTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(PcmBufferIndex, AbsoluteIndexToSlotAndToLinearCopy) {
  const IndexCase& c = GetParam();
  PcmBuffer* buf = Filled(c.size, c.pushed);
  if (c.slot >= 0) {
    // The distance from the start of data is the slot, whatever value the sample there has.
    EXPECT_EQ(GetDataFromPcmBuffer(buf, c.index) - buf->data, c.slot);
  } else {
    EXPECT_EQ(LogicErrorText([&] { GetDataFromPcmBuffer(buf, c.index); }), c.thrown);
  }
  uint32_t linear = 0;
  if (c.linear >= 0) {
    ToLinearPcmBufferSample(buf, &linear, c.index);
    EXPECT_EQ(linear, c.linear);
  } else {
    EXPECT_EQ(LogicErrorText([&] { ToLinearPcmBufferSample(buf, &linear, c.index); }),
              MappingText(c.thrown));
  }
}

// The slot is the index modulo the size, and the linear position is the index less the oldest one
// held. Index 99999 of 100000 pushed gives slot 99999 - 96000 = 3999 and position 99999 - 4000 =
// 95999. One past the newest sample is still accepted by both, as the write position.
INSTANTIATE_TEST_SUITE_P(
    Table, PcmBufferIndex,
    ::testing::Values(
        // 100000 pushed into 96000: samples 4000 .. 99999 are held.
        IndexCase{"CyclicFirstHeld", 96000, 100000, 4000, 4000, 0, ""},
        IndexCase{"CyclicNewest", 96000, 100000, 99999, 3999, 95999, ""},
        IndexCase{"CyclicWritePosition", 96000, 100000, 100000, 4000, 96000, ""},
        IndexCase{"CyclicBeforeFirstHeld", 96000, 100000, 3999, -1, -1,
                  "((i32)first_sample <= (i32)sample_idx)"},
        IndexCase{"CyclicPastWritePosition", 96000, 100000, 100001, -1, -1,
                  "(in->pushed_sample_num >= sample_idx)"},
        // A full linear buffer reads its write position at slot 0.
        IndexCase{"FullLinearWritePosition", 100, 100, 100, 0, 100, ""},
        IndexCase{"FullLinearPast", 100, 100, 101, -1, -1, "(in->pushed_sample_num >= sample_idx)"},
        IndexCase{"PartLinear", 100, 40, 39, 39, 39, ""}),
    [](const ::testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

TEST_F(PcmBufferTest, TheLinearCopyOfACyclicBufferIsOldestFirst) {
  PcmBuffer* in = Filled(96000, 100000);
  PcmBuffer* out = Filled(96000, 0);
  // The input has wrapped, so its oldest sample sits at slot 4000. The copy has to take slots 4000
  // to 95999 first and then 0 to 3999.
  ToLinearPcmBuffer(out, in);
  EXPECT_EQ(out->pushed_sample_num, 96000u);
  EXPECT_EQ(out->data[0], 4000);
  EXPECT_EQ(out->data[95999], static_cast<int16_t>(99999 & 0x7fff));
  // A part-filled input gives exactly its samples.
  PcmBuffer* part = Filled(96000, 300);
  ToLinearPcmBuffer(out, part);
  EXPECT_EQ(out->pushed_sample_num, 300u);
  EXPECT_EQ(out->data[299], 299);
  // The output still held the 96000 samples of the first copy, so the shorter second copy has to
  // clear what it does not overwrite.
  EXPECT_EQ(out->data[300], 0) << "the rest is cleared";
}

// A linear push needs free space, so 90 + 11 is refused and 90 + 10 fits exactly. A cyclic push
// only needs a block no larger than the buffer. For the last case, 100 + 0xFFFFFFF0 wraps to 84 in
// 32 bits, which a plain comparison with the size of 100 would let through.
TEST_F(PcmBufferTest, PushesRefuseWhatDoesNotFit) {
  PcmBuffer* buf = Filled(100, 90);
  const std::vector<int16_t> src(101, 1);
  EXPECT_EQ(LogicErrorText([&] { PushLinearPcmBuffer(buf, src.data(), 11); }),
            "(out->size >= out->pushed_sample_num + sample_num)");
  // A refused push leaves the count as it was; the push of 10 further down relies on that.
  EXPECT_EQ(buf->pushed_sample_num, 90u);
  EXPECT_EQ(LogicErrorText([&] { PushCyclicPcmBuffer(buf, src.data(), 101); }),
            "(out->size >= sample_num)");
  PushLinearPcmBuffer(buf, src.data(), 10);
  EXPECT_EQ(buf->pushed_sample_num, 100u);
  // A count that would wrap the 32-bit sum is refused too.
  EXPECT_EQ(LogicErrorText([&] { PushLinearPcmBuffer(buf, src.data(), 0xFFFFFFF0u); }),
            "(out->size >= out->pushed_sample_num + sample_num)");
}

TEST_F(PcmBufferTest, ARefusedLinearPushNamesTheFormThatWasCalled) {
  constexpr char kFits[] = "(out->size >= out->pushed_sample_num + sample_num)";
  PcmBuffer* buf = Filled(100, 100);
  const int16_t one = 1;
  struct Case {
    const char* func;
    // Lambdas without captures convert to this plain function pointer, which is why the buffer and
    // the sample are passed as arguments.
    int (*push)(PcmBuffer*, const int16_t*);
  };
  const Case cases[] = {
      {"PushLinearPcmBuffer", [](PcmBuffer* b, const int16_t* s) { return PushLinearPcmBuffer(b, s, 1); }},
      {"PushLinearPcmBuffer2",
       [](PcmBuffer* b, const int16_t* s) { return PushLinearPcmBuffer2(b, s, 1); }},
  };
  for (const Case& c : cases) {
    // A new capture for each form keeps the expected count at one line.
    LogCapture log;
    EXPECT_EQ(LogicErrorText([&] { c.push(buf, &one); }), kFits) << c.func;
    ASSERT_EQ(log.texts().size(), 1u) << c.func;
    // The two forms share the check text, so the function name in the logged line is what tells
    // them apart.
    EXPECT_TRUE(IsCheckLine(log.texts()[0], kTag, kFits, "src/enroll/PcmUtils.cpp", c.func))
        << log.texts()[0];
    EXPECT_EQ(buf->pushed_sample_num, 100u) << c.func;
  }
}

// ---------------------------------------------------------------------------
// Padding

TEST_F(PcmBufferTest, PadKeepsTwoSecondsUpToTheSpeechEndAndOneAfter) {
  // A 10000-sample segment ending at 30000 of a 40000-sample recording.
  PcmBuffer* raw = Filled(96000, 40000);
  PcmBuffer* pad = Filled(96000, 0);
  // The speech end is placed at output sample 32000. Only 30000 samples precede it in the
  // recording, so 2000 zeros come first. After it 10000 samples remain, and 6000 zeros make up the
  // full 48000.
  PadFromLinearPcmBuffer(pad, raw, 20000, 30000, kPadLead, kPadTrail);
  ASSERT_EQ(pad->pushed_sample_num, 48000u);
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(pad->data[i], 0) << i;
  for (uint32_t i = 2000; i < 42000; ++i) {
    ASSERT_EQ(pad->data[i], static_cast<int16_t>((i - 2000) & 0x7fff)) << i;
  }
  for (uint32_t i = 42000; i < 96000; ++i) ASSERT_EQ(pad->data[i], 0) << i;
}

TEST_F(PcmBufferTest, PadCutsALongRecordingAtBothEnds) {
  PcmBuffer* raw = Filled(96000, 96000);
  PcmBuffer* pad = Filled(96000, 0);
  // The copy runs from 50000 - 32000 = 18000 up to 50000 + 16000 = 66000. The segment start of
  // 40000 does not limit it: samples before the segment are kept as lead.
  PadFromLinearPcmBuffer(pad, raw, 40000, 50000, kPadLead, kPadTrail);
  EXPECT_EQ(pad->data[0], static_cast<int16_t>(18000));
  EXPECT_EQ(pad->data[31999], static_cast<int16_t>(49999 & 0x7fff));
  EXPECT_EQ(pad->data[47999], static_cast<int16_t>(65999 & 0x7fff));
  EXPECT_EQ(pad->data[48000], 0);
}

// The end is exclusive, so 1000 would be the last valid one for 1000 samples, and 1001 is refused.
// The third call asks for 90000 + 16000 = 106000 output samples, more than the 96000 there are.
TEST_F(PcmBufferTest, PadAndSegmentRefuseAnEndPastTheRecording) {
  PcmBuffer* raw = Filled(96000, 1000);
  PcmBuffer* out = Filled(96000, 0);
  EXPECT_EQ(LogicErrorText([&] { PadFromLinearPcmBuffer(out, raw, 0, 1001, 32000, 16000); }),
            "(in->pushed_sample_num >= vad_linear_end_sample)");
  EXPECT_EQ(LogicErrorText([&] { PadFromLinearPcmBuffer(out, raw, 500, 400, 32000, 16000); }),
            "(vad_linear_end_sample >= vad_linear_start_sample)");
  EXPECT_EQ(LogicErrorText([&] { PadFromLinearPcmBuffer(out, raw, 0, 10, 90000, 16000); }),
            "(out->size >= dst_end_sample + dst_trailing_zero_num)");
  // The capture starts here so that the lines of the three refusals above are not counted.
  LogCapture log;
  EXPECT_EQ(LogicErrorText([&] { SegmentFromLinearPcmBuffer(out, raw, 0, 1001); }),
            "(in->pushed_sample_num >= end_sample)");
  ASSERT_EQ(log.texts().size(), 2u);
  EXPECT_EQ(log.texts()[0], std::string(kTag) +
                                ": SegmentFromLinearPcmBuffer : in->pushed_sample_num=1000, "
                                "end_sample=1001\n\n");
  // The range is half open: 100 to 400 gives 300 samples, the first being sample 100.
  SegmentFromLinearPcmBuffer(out, raw, 100, 400);
  EXPECT_EQ(out->pushed_sample_num, 300u);
  EXPECT_EQ(out->data[0], 100);
}

// A reset clears only the samples pushed so far; every writer must therefore keep
// the buffer zero past them, or a later reset would leave old samples behind.
TEST_F(PcmBufferTest, EveryWriterLeavesZerosForTheNextReset) {
  const PcmBuffer* raw = Filled(2000, 2000);
  // 2500 samples pushed into 1000 slots leave 1500 to 2499, so the write position is in the middle
  // of the buffer and the linear copy has to unwrap it.
  const PcmBuffer* cyclic = Filled(1000, 2500);
  const struct {
    const char* what;
    std::function<void(PcmBuffer*)> write;
  } cases[] = {
      {"a fresh buffer", [](PcmBuffer*) {}},
      {"linear pushes", [&](PcmBuffer* b) { PushLinearPcmBuffer2(b, raw->data, 1500); }},
      {"cyclic pushes past the end",
       [&](PcmBuffer* b) {
         // Three pushes of 1500 bring the count to 4500 in a buffer of 2000. A reset that clears
         // as many samples as were pushed must stop at the buffer's size.
         for (int i = 0; i < 3; ++i) PushCyclicPcmBuffer(b, raw->data, 1500);
       }},
      {"a longer segment, then a shorter one",
       [&](PcmBuffer* b) {
         SegmentFromLinearPcmBuffer(b, raw, 0, 1800);
         // The second segment has 200 samples, so the writer itself must clear 200 to 1799 left by
         // the first: a later reset goes by the new count and would not reach them.
         SegmentFromLinearPcmBuffer(b, raw, 500, 700);
       }},
      {"a padded form", [&](PcmBuffer* b) { PadFromLinearPcmBuffer(b, raw, 0, 1200, 900, 300); }},
      {"a linear copy of a cyclic buffer", [&](PcmBuffer* b) { ToLinearPcmBuffer(b, cyclic); }},
      {"zeros pushed after samples",
       [&](PcmBuffer* b) {
         PushLinearPcmBuffer2(b, raw->data, 1500);
         // The count drops from 1500 to 100 here. The old samples past 100 must be cleared in this
         // call, as the next reset looks no further than the count.
         ResetAndPushZeroToPcmBuffer(b, 100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own buffer, so leftovers of one writer cannot fail the next.
    PcmBuffer* out = Filled(2000, 0);
    c.write(out);
    ResetPcmBuffer(out);
    EXPECT_EQ(out->pushed_sample_num, 0u);
    // The whole capacity is compared, not just the pushed part, because stale samples would lie
    // past the count.
    EXPECT_EQ(std::vector<int16_t>(out->data, out->data + out->size),
              std::vector<int16_t>(out->size, 0));
  }
}

// ---------------------------------------------------------------------------
// Selectors

TEST(TrainDataSelectors, MinusTwoIsTheNextSlotAndMinusOneTheLast) {
  auto td = std::make_unique<TrainData>();
  td->num_raw_pcm = 5;
  td->pushed_raw_pcm_num = 3;
  td->pushed_vad_pcm_num = 4;  // one ahead after a rejected attempt
  td->pushed_pad_pcm_num = 0;
  // With 3 pushed, -2 resolves to 3, the slot to fill next, and -1 to 2, the last one filled. An
  // explicit index may be at most the pushed count itself.
  EXPECT_EQ(GetRawPcmIdx(td.get(), -2), 3);
  EXPECT_EQ(GetRawPcmIdx(td.get(), -1), 2);
  EXPECT_EQ(GetRawPcmIdx(td.get(), 3), 3) << "a slot up to the pushed count";
  EXPECT_EQ(GetVadPcmIdx(td.get(), -2), 4);
  EXPECT_EQ(GetVadPcmIdx(td.get(), -1), 3);
  EXPECT_EQ(GetPadPcmIdx(td.get(), -2), 0);

  struct Case {
    std::function<int()> call;
    const char* thrown;
  };
  const TrainData* t = td.get();
  // With nothing pushed there is no last slot, so -1 has a refusal of its own. Indices below -2 or
  // above the pushed count fail the range check.
  const Case refused[] = {
      {[&] { return GetRawPcmIdx(t, 4); },
       "(utt_idx >= -2 && utt_idx <= (i32)train_data->pushed_raw_pcm_num)"},
      {[&] { return GetRawPcmIdx(t, -3); },
       "(utt_idx >= -2 && utt_idx <= (i32)train_data->pushed_raw_pcm_num)"},
      {[&] { return GetPadPcmIdx(t, -1); }, "(train_data->pushed_pad_pcm_num >= 1)"},
      {[&] { return GetVadPcmIdx(t, 5); },
       "(utt_idx >= -2 && utt_idx <= (i32)train_data->pushed_vad_pcm_num)"},
  };
  for (const Case& c : refused) EXPECT_EQ(LogicErrorText(c.call), c.thrown);
  // Six pushed of five required breaks the store's own invariant, which is refused even though -2
  // is a valid selector.
  td->pushed_raw_pcm_num = 6;
  EXPECT_EQ(LogicErrorText([&] { GetRawPcmIdx(t, -2); }),
            "(train_data->pushed_raw_pcm_num <= train_data->num_raw_pcm)");
}

TEST(TrainDataSelectors, TheAugmentedSlotAfterAFullStoreIsRefused) {
  auto td = std::make_unique<TrainData>();
  // The store has 11 x 101 = 1111 slots, so the last is 1110. Once all are filled, -2 would
  // resolve to 1111, one past the array, and must be stopped by the bound on the slot.
  td->num_augmented_utt = kMaxAugmentedUtt;
  td->pushed_augmented_pcm_num = kMaxAugmentedUtt;
  td->pushed_feature_num = kMaxAugmentedUtt;
  EXPECT_EQ(GetAugPcm(td.get(), -1), &td->aug_pcm[kMaxAugmentedUtt - 1]);
  EXPECT_EQ(LogicErrorText([&] { GetAugPcm(td.get(), -2); }), "(aug_idx < (11 * (100 + 1)))");
  EXPECT_EQ(LogicErrorText([&] { GetFeat(td.get(), kMaxAugmentedUtt); }),
            "(feat_idx < (11 * (100 + 1)))");
}

// ---------------------------------------------------------------------------
// The list loader

class ListLoader : public ::testing::Test {
 protected:
  void SetUp() override { fds_ = OpenFdCount(); }
  // All entries are released, also those a failed load never reached; they are still the zeroed
  // structs of bufs_. The descriptor count is compared after every test, so a refusal that skips
  // closing a file is caught too.
  void TearDown() override {
    for (PcmBuffer& b : bufs_) ReleasePcmBuffer(&b);
    EXPECT_EQ(OpenFdCount(), fds_) << "a file was left open";
  }
  // Loads folder_'s list nl into bufs_.
  void Load() {
    LoadPcmBufferArray(bufs_, paths_.get(), &count_, kMaxRecordings, folder_.supplement.c_str(),
                       (folder_.p23 + "nl").c_str());
  }

  TrackerOn tracker_;
  EnrollFolder folder_;
  PcmBuffer bufs_[kMaxRecordings] = {};
  std::unique_ptr<char[][kPathCapacity]> paths_{new char[kMaxRecordings][kPathCapacity]};
  // 77 is a count none of the lists here yields, so finding it afterwards shows that the loader
  // handed out no count.
  uint32_t count_ = 77;
  int fds_ = 0;
};

TEST_F(ListLoader, RecordingsAreUnscrambledAndAnOddByteIsDropped) {
  const std::vector<short> samples = {0, 1, -1, 32767, -32768, 0x5AA5, 1234};
  WriteScrambled(folder_.supplement + "a.raw", samples);
  // The stored bytes are reused with one more appended: 15 bytes halve to 7 samples, the same as
  // in a.raw, so both recordings must load alike.
  std::string stored = ReadBytes(folder_.supplement + "a.raw");
  WriteBytes(folder_.supplement + "b.raw", stored + "\x7f");
  // Blanks before a name and a missing newline at the end are both allowed, because the %s
  // conversion skips leading white space and ends at the end of the file.
  folder_.WriteText("nl", "2\na.raw\n  b.raw");
  Load();
  ASSERT_EQ(count_, 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(bufs_[i].pushed_sample_num, samples.size()) << i;
    EXPECT_EQ(bufs_[i].size, samples.size()) << i;
    EXPECT_EQ(std::vector<short>(bufs_[i].data, bufs_[i].data + samples.size()), samples) << i;
  }
  EXPECT_EQ(std::string(paths_[1]), folder_.supplement + "b.raw");
}

// Zero is a valid count and not a refusal; other tests rely on it for stores without noises or
// background recordings.
TEST_F(ListLoader, ACountOfZeroLoadsNothing) {
  folder_.WriteText("nl", "0\n");
  Load();
  EXPECT_EQ(count_, 0u);
}

// The count tells how far the loader got: 77 means it was refused before a count was accepted,
// while 1 or 2 means it failed later, on a name or a recording.
struct ListCase {
  const char* name;
  std::string list;
  const char* thrown;
  uint32_t count;  // the count handed out, 77 when none
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListRefusal : public ListLoader, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListRefusal, Refused) {
  const ListCase& c = GetParam();
  WriteScrambled(folder_.supplement + "a.raw", {1, 2, 3});
  // One byte is half a sample, so the length comes to 1 / 2 = 0 samples and the recording is
  // refused as empty.
  WriteBytes(folder_.supplement + "one_byte", "x");
  folder_.WriteText("nl", c.list);
  EXPECT_EQ(LogicErrorText([&] { Load(); }), c.thrown);
  EXPECT_EQ(count_, c.count);
}

// The same recording may be listed repeatedly, so a single file serves a list of any length.
std::string ManyNames(int n) {
  std::string list = std::to_string(n) + "\n";
  for (int i = 0; i < n; ++i) list += "a.raw\n";
  return list;
}

// %u accepts "-1" and turns it into 4294967295, so the upper limit is what refuses a negative
// count. The name of 1000 letters passes the 1023-character read and has to be stopped by the path
// length check.
INSTANTIATE_TEST_SUITE_P(
    Table, ListRefusal,
    ::testing::Values(
        ListCase{"PcmName", "1\nnoise.pcm\n",
                 "(strcmp(noise_pcm_path + noise_pcm_path_len - 4, \".pcm\") != 0)", 1},
        ListCase{"HundredAndOne", ManyNames(101), "(*num_pcm <= max_num_pcm)", 77},
        ListCase{"NegativeCount", "-1\na.raw\n", "(*num_pcm <= max_num_pcm)", 77},
        ListCase{"CountNotANumber", "two\na.raw\n",
                 "(std::fscanf(noise_list_file, \"%u\\n\", num_pcm) == 1)", 77},
        ListCase{"EmptyList", "", "(std::fscanf(noise_list_file, \"%u\\n\", num_pcm) == 1)", 77},
        ListCase{"FewerNamesThanCounted", "2\na.raw\n",
                 "(std::fscanf(noise_list_file, \"%1023s\\n\", pcm_name) == 1)", 2},
        ListCase{"NameTooLongForThePath", "1\n" + std::string(1000, 'n') + "\n",
                 "(noise_pcm_path_len < kPathCapacity)", 1},
        ListCase{"MissingRecording", "1\nabsent.raw\n", "((fptr) != __null)", 1},
        ListCase{"RecordingOfOneByte", "1\none_byte\n", "(size > 0)", 1}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST_F(ListLoader, ARecordingLongerThanFiveMinutesIsRefusedBeforeItIsRead) {
  // Sparse: the length alone must stop the loader.
  const std::string path = folder_.supplement + "huge.raw";
  WriteBytes(path, "");
  // One sample over the limit, at two bytes each. Resizing sets the length without writing the
  // contents.
  std::filesystem::resize_file(path, 2 * (kMaxRecordingSamples + 1));
  folder_.WriteText("nl", "1\nhuge.raw\n");
  EXPECT_EQ(LogicErrorText([&] { Load(); }),
            "(file_size >= 0 && (uint32_t)file_size / 2 <= kMaxRecordingSamples)");
  // No data pointer means that nothing was allocated before the refusal, so the second load below
  // can use the same entry without leaking.
  EXPECT_EQ(bufs_[0].data, nullptr);
  std::filesystem::resize_file(path, 2 * kMaxRecordingSamples);
  Load();
  // A recording of exactly the limit is accepted.
  EXPECT_EQ(bufs_[0].pushed_sample_num, kMaxRecordingSamples);
}

TEST_F(ListLoader, AMissingListIsRefusedWithItsOpenLine) {
  LogCapture log;
  EXPECT_EQ(LogicErrorText([&] { Load(); }), "((noise_list_file) != __null)");
  ASSERT_EQ(log.texts().size(), 2u);
  EXPECT_EQ(log.texts()[0],
            std::string(kTag) + ": [Error] Cannot open file: " + folder_.p23 + "nl\n\n");
  // The logged line has NULL as written in the source, while the thrown text has __null, the
  // compiler's expansion of it. The two expected strings must therefore differ.
  EXPECT_TRUE(IsCheckLine(log.texts()[1], kTag, "((noise_list_file) != NULL)", kSource,
                          "LoadPcmBufferArray"));
}

// ---------------------------------------------------------------------------
// The whole store

using TrainDataStore = StoreFixture;

// An utterance yields 6 speed copies and 6 x 3 = 18 noisy ones, plus its clean copy: 25 slots each
// and 125 for five utterances.
TEST_F(TrainDataStore, InitLoadsTheListsAndSizesTheGroups) {
  folder_.WriteNoises(3);
  folder_.WriteBkd(2);
  Init(5);
  EXPECT_EQ(td_->num_noise, 3u);
  EXPECT_EQ(td_->num_bkd, 2u);
  EXPECT_EQ(td_->num_snr, 6u);
  EXPECT_EQ(td_->num_speed, 6u);
  EXPECT_EQ(td_->num_aug_per_raw, 6u + 6u * 3u);
  EXPECT_EQ(td_->num_augmented_utt, 5u * (1u + 6u + 6u * 3u));
  EXPECT_EQ(td_->num_raw_pcm, 5u);
  EXPECT_FALSE(IsReadyToEnroll(td_.get()));
  // The background set is padded to end at 2 s and featurised.
  EXPECT_EQ(td_->num_bkd_augmented, 2u);
  const std::vector<short> bkd = EnrollFolder::BkdRecording(1);
  const PcmBuffer& pad = td_->bkd_pad[1];
  ASSERT_EQ(pad.pushed_sample_num, 48000u);
  EXPECT_EQ(pad.data[31999], bkd.back());
  // The recording's last sample lands at 31999, so its first one is at 32000 less its length. That
  // assumes a recording of at most 32000 samples.
  EXPECT_EQ(pad.data[32000 - bkd.size()], bkd.front());
  EXPECT_EQ(td_->bkd_feat[1].frame_num, 120u);
  EXPECT_EQ(td_->bkd_feat[1].dim, 40u);
  EXPECT_EQ(std::string(td_->noise_pcm_path[2]), folder_.supplement + "noise_2.raw");
}

TEST_F(TrainDataStore, ThirtySixNoisesNeedMoreSlotsThanTheStoreHas) {
  // 5 x (1 + 6 + 6 x 36) = 1115 > 1111; 35 noises give 1085.
  folder_.WriteNoises(36);
  folder_.WriteBkd(0);
  EXPECT_EQ(LogicErrorText([&] { Init(5); }),
            "(train_data->num_augmented_utt <= (11 * (100 + 1)))");
  // The count is stored only after it passes the limit. The noises stay loaded, so asking for four
  // utterances afterwards works: 4 x (1 + 6 + 216) = 892 slots.
  EXPECT_EQ(td_->num_augmented_utt, 0u) << "a refused count is not kept";
  EXPECT_EQ(SetNumRawPcmInTrainData(td_.get(), 4), 1);
  EXPECT_EQ(td_->num_augmented_utt, 4u * 223u);
}

// A noise one sample shorter than the shortest that every draw fits is refused at
// init, naming the recording; the shortest constructs even at the latest start.
TEST_F(TrainDataStore, ANoiseShorterThanTheLatestPieceIsRefusedAtInit) {
  constexpr uint32_t kShortest = 95997;
  constexpr char kLong[] = "(noise_sample_num >= kMinNoiseSamples)";
  struct Case {
    uint32_t len;
    const char* thrown;
  };
  // The same store serves both lengths, the refused one first, so it has to be released before the
  // second init.
  for (const Case c : {Case{kShortest - 1, kLong}, Case{kShortest, ""}}) {
    SCOPED_TRACE(c.len);
    WriteScrambled(folder_.supplement + "short.raw", WhiteNoise(c.len, 800.0, 4));
    folder_.WriteList("nl", {"short.raw"});
    folder_.WriteBkd(0);
    EnrollCommonConfigs cfg;
    InitEnrollCommonConfigs(&cfg);
    cfg.snr_start = cfg.snr_end = 0.0f;  // one noisy copy, one draw
    LogCapture log;
    // Init must run inside the capture: two lines are expected on refusal and none on success.
    EXPECT_EQ(LogicErrorText([&] { Init(1, &cfg); }), c.thrown);
    if (*c.thrown != '\0') {
      ASSERT_EQ(log.texts().size(), 2u);
      EXPECT_EQ(log.texts()[0], std::string(kTag) + ": [Error] Noise of 95996 samples, 95997 " +
                                    "needed: " + folder_.supplement + "short.raw\n\n");
      EXPECT_TRUE(IsCheckLine(log.texts()[1], kTag, kLong, kSource, "LoadNoises"));
      // A failed init may have left allocations in the store; they are given back before it is
      // initialised again.
      ReleaseTrainData(td_.get());
      continue;
    }
    EXPECT_TRUE(log.texts().empty());
    PushAcceptedUtterance(td_.get(), UserRecording(300, 60, 80, 9), 55, 145);
    // The latest start depends on the sequence of rand(), which differs between C libraries. Where
    // the seeding helper cannot get that draw, the rest is skipped rather than failed.
    if (!LatestNoiseStartSeeded()) GTEST_SKIP() << "this C library's rand() draws another sequence";
    EXPECT_EQ(LogicErrorText([&] { PadToAugmentPcmBuffer(td_.get(), -1); }), "");
    // Slot 0 holds the clean copy; the one after it must have the full padded length, 32000 +
    // 16000 samples.
    EXPECT_EQ(td_->aug_pcm[1].pushed_sample_num, 48000u);
  }
}

// Without noises an utterance takes 1 + 6 = 7 slots, so 5 utterances give 35 and 10 give 70. The
// values after the two refusals are still those of Init.
TEST_F(TrainDataStore, RequiredUtterancesOutsideOneToTenAreRefusedAndChangeNothing) {
  folder_.WriteNoises(0);
  folder_.WriteBkd(0);
  Init(5);
  EXPECT_EQ(LogicErrorText([&] { SetNumRawPcmInTrainData(td_.get(), 0); }), "(num_raw_pcm > 0)");
  EXPECT_EQ(LogicErrorText([&] { SetNumRawPcmInTrainData(td_.get(), 11); }), "(num_raw_pcm < 11)");
  EXPECT_EQ(td_->num_raw_pcm, 5u);
  EXPECT_EQ(td_->num_augmented_utt, 35u);
  SetNumRawPcmInTrainData(td_.get(), 10);
  EXPECT_EQ(td_->num_augmented_utt, 70u);
}

// While utterances are still missing the count must stay above those collected;
// once all are in, only the count itself is taken. A refusal changes nothing.
TEST_F(TrainDataStore, RequiredUtterancesFollowWhatWasCollected) {
  constexpr char kAbove[] = "(num_raw_pcm > (i32)train_data->pushed_raw_pcm_num)";
  constexpr char kSame[] = "(num_raw_pcm == (i32)train_data->num_raw_pcm)";
  folder_.WriteNoises(0);
  folder_.WriteBkd(0);
  Init(5);
  struct Case {
    uint32_t required;
    uint32_t collected;
    int set;
    const char* thrown;
  };
  // The 1 to 10 range is checked ahead of the collected count: with 3 of 3 collected, 11 is
  // refused for its range and not for differing from 3. With 2 of 5 collected, 3 is the smallest
  // count accepted.
  const Case cases[] = {
      {5, 0, 1, ""},
      {5, 2, 3, ""},
      {5, 2, 10, ""},
      {5, 2, 2, kAbove},
      {5, 2, 1, kAbove},
      {5, 4, 4, kAbove},
      {3, 3, 3, ""},
      {3, 3, 4, kSame},
      {3, 3, 2, kSame},
      {3, 3, 11, "(num_raw_pcm < 11)"},
      {5, 2, 0, "(num_raw_pcm > 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.collected) + " of " + std::to_string(c.required) + ", set " +
                 std::to_string(c.set));
    // The rows share one store, so the collected count goes back to zero first. Otherwise a row
    // after 3 of 3 could not set its own required count.
    td_->pushed_raw_pcm_num = 0;
    ASSERT_EQ(SetNumRawPcmInTrainData(td_.get(), static_cast<int>(c.required)), 1);
    // Taking the next buffer is enough to raise the collected count; no audio is needed for these
    // checks.
    for (uint32_t i = 0; i < c.collected; ++i) NextRawPcmBuffer(td_.get());
    EXPECT_EQ(LogicErrorText([&] { SetNumRawPcmInTrainData(td_.get(), c.set); }), c.thrown);
    // A refusal must leave the old count, and the slot total has to follow whichever count was
    // kept.
    const uint32_t kept = *c.thrown == '\0' ? static_cast<uint32_t>(c.set) : c.required;
    EXPECT_EQ(td_->num_raw_pcm, kept);
    EXPECT_EQ(td_->num_augmented_utt, 7u * kept);
  }
}

TEST_F(TrainDataStore, ACleanCopyThatDoesNotFitNamesTheCleanCopyForm) {
  constexpr char kFits[] = "(out->size >= out->pushed_sample_num + sample_num)";
  folder_.WriteNoises(0);
  folder_.WriteBkd(0);
  Init(1);
  PushAcceptedUtterance(td_.get(), UserRecording(300, 60, 80, 3), 55, 145);
  // A clean slot still holding the copy of an attempt that failed starts afresh.
  td_->aug_pcm[0].pushed_sample_num = 48001;
  // Appending to the stale copy would need 48001 + 48000 = 96001 samples, one more than the slot
  // holds. Success therefore shows that the slot was emptied first.
  ASSERT_EQ(PadToAugmentPcmBuffer(td_.get(), -1), 1);
  EXPECT_EQ(td_->aug_pcm[0].pushed_sample_num, 48000u);
  // A padded utterance longer than any slot is refused by the clean copy's form.
  td_->pad_pcm[0].pushed_sample_num = 96001;
  LogCapture log;
  // 96001 samples exceed even an emptied slot, so this time the push itself refuses.
  EXPECT_EQ(LogicErrorText([&] { PadToAugmentPcmBuffer(td_.get(), -1); }), kFits);
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_TRUE(IsCheckLine(log.texts()[0], kTag, kFits, "src/enroll/PcmUtils.cpp",
                          "PushLinearPcmBuffer2"));
}

// -1 writes no list file, so opening it fails, whereas 0 writes a list that counts no recordings
// and loads normally.
struct FailedInitCase {
  const char* name;
  int noises;  // -1: no list
  int bkd;
  uint32_t num_raw;
  const char* thrown;
};

void PrintTo(const FailedInitCase& c, std::ostream* os) { *os << c.name; }

class FailedInit : public TrainDataStore, public ::testing::WithParamInterface<FailedInitCase> {};

TEST_P(FailedInit, ReleaseAfterwardsFreesEverything) {
  const FailedInitCase& c = GetParam();
  if (c.noises >= 0) folder_.WriteNoises(c.noises);
  if (c.bkd >= 0) folder_.WriteBkd(c.bkd);
  EXPECT_EQ(LogicErrorText([&] { Init(c.num_raw); }), c.thrown);
  // TearDown releases the store and finds the tracker empty.
}

// The rows stop init at different depths. NoBackgroundList fails with two noises already loaded,
// and TooManyNoises with 36, so the release has to cope with a partly built store.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedInit,
    ::testing::Values(FailedInitCase{"TooManyUtterances", 1, 1, 12, "(num_raw_pcm <= 11)"},
                      FailedInitCase{"NoNoiseList", -1, 1, 5, "((noise_list_file) != __null)"},
                      FailedInitCase{"NoBackgroundList", 2, -1, 5, "((noise_list_file) != __null)"},
                      FailedInitCase{"TooManyNoises", 36, 0, 5,
                                     "(train_data->num_augmented_utt <= (11 * (100 + 1)))"}),
    [](const ::testing::TestParamInfo<FailedInitCase>& info) { return info.param.name; });

// 96001 samples are well within the loader's five-minute limit, so the recording loads and is
// refused only when it has to fit a padding buffer of 96000.
TEST_F(TrainDataStore, ABackgroundRecordingLongerThanSixSecondsFailsItsPadding) {
  folder_.WriteNoises(0);
  WriteScrambled(folder_.supplement + "long.raw", WhiteNoise(96001, 100.0, 1));
  folder_.WriteList("bkd", {"long.raw"});
  EXPECT_EQ(LogicErrorText([&] { Init(5); }), "(out->size >= in->size)");
}

TEST_F(TrainDataStore, ANoiseListEntryPartWayFailedIsReleasedToo) {
  // The third name is missing: two recordings were loaded before the failure.
  folder_.WriteNoises(2);
  folder_.WriteList("nl", {"noise_0.raw", "noise_1.raw", "absent.raw"});
  folder_.WriteBkd(0);
  EXPECT_EQ(LogicErrorText([&] { Init(5); }), "((fptr) != __null)");
  // The second recording is still attached to the store after the failure, which is what lets the
  // release find and free it.
  EXPECT_NE(td_->noise_pcm[1].data, nullptr);
}

}  // namespace
}  // namespace kiv::test
