#include "enroll/TrainData.h"

#include <cstdlib>
#include <cstring>

#include "common/Check.h"
#include "common/Logger.h"
#include "enroll/AddNoise.h"
#include "enroll/PcmScramble.h"
#include "enroll/TimeStretch.h"

namespace {

constexpr int kDiagnosePassed = 10004;

// Every noise is read for one padded utterance from wherever the draw puts it.
constexpr uint32_t kMinNoiseSamples = MinNoiseSamples(kPadLead + kPadTrail);
static_assert(kStretchMaxOutput == kUttSamples, "a stretched segment is padded from stretch_pcm");

// The grids the store refers to; one enrollment exists at a time.
int32_t g_snrs[kMaxGrid];
// Shared by the whole process: initialising a second TrainData would overwrite the factors the
// first one still points to.
float g_speeds[kMaxGrid];

// Resolves a selector against one pushed count; the check texts name that count.
#define KIV_RESOLVE_SLOT(pushed)                                    \
  do {                                                              \
    CHECK((utt_idx >= -2 && utt_idx <= (i32)train_data->pushed));   \
    CHECK((train_data->pushed <= train_data->num_raw_pcm));         \
    if (utt_idx == -2) return static_cast<int>(train_data->pushed); \
    if (utt_idx == -1) {                                            \
      CHECK((train_data->pushed >= 1));                             \
      return static_cast<int>(train_data->pushed - 1);              \
    }                                                               \
    return utt_idx;                                                 \
  } while (0)

// With 5 copies pushed, -2 gives 5, -1 gives 4, and a plain 5 is accepted as the next free slot
// while 6 is refused. The last check matters when all 1111 slots are in use, where -2 would
// resolve to 1111.
int GetAugPcmIdx(const TrainData* train_data, int utt_idx) {
  CHECK((utt_idx >= -2 && utt_idx <= (i32)train_data->pushed_augmented_pcm_num));
  CHECK((train_data->pushed_augmented_pcm_num <= train_data->num_augmented_utt));
  int aug_idx = utt_idx;
  if (utt_idx == -2) aug_idx = static_cast<int>(train_data->pushed_augmented_pcm_num);
  if (utt_idx == -1) {
    CHECK((train_data->pushed_augmented_pcm_num >= 1));
    aug_idx = static_cast<int>(train_data->pushed_augmented_pcm_num - 1);
  }
  // The next free slot of a full store is past the array.
  CHECK((aug_idx < (11 * (100 + 1))));
  return aug_idx;
}

// Same rules as GetAugPcmIdx, but against the feature count, which ExtractFeature raises a whole
// group at a time.
int GetFeatIdx(const TrainData* train_data, int utt_idx) {
  CHECK((utt_idx >= -2 && utt_idx <= (i32)train_data->pushed_feature_num));
  CHECK((train_data->pushed_feature_num <= train_data->num_augmented_utt));
  int feat_idx = utt_idx;
  if (utt_idx == -2) feat_idx = static_cast<int>(train_data->pushed_feature_num);
  if (utt_idx == -1) {
    CHECK((train_data->pushed_feature_num >= 1));
    feat_idx = static_cast<int>(train_data->pushed_feature_num - 1);
  }
  CHECK((feat_idx < (11 * (100 + 1))));
  return feat_idx;
}

// The features of n padded utterances, several at a time: runs of equal length go
// to the front end together.
void ExtractFeatures(FeatureExtractor* fe, const PcmBuffer* pcm, Feature* feat, uint32_t n) {
  constexpr uint32_t kBatch = 8;
  for (uint32_t i = 0; i < n;) {
    const int16_t* pcms[kBatch];
    Feature* outs[kBatch];
    uint32_t k = 0;
    for (; k < kBatch && i + k < n; ++k) {
      const PcmBuffer* utt = &pcm[i + k];
      if (k > 0 && utt->pushed_sample_num != pcm[i].pushed_sample_num) break;
      CHECK((IsLinearPcmBuffer(utt)));
      pcms[k] = utt->data;
      outs[k] = &feat[i + k];
    }
    compute_segment_utts_CMVN_MFCC(fe, outs, pcms, static_cast<int>(k),
                                   static_cast<int>(pcm[i].pushed_sample_num), kSegmentStartFrame,
                                   kSegmentEndFrame);
    i += k;
  }
}

// Releases a feature block only when it was initialised.
void ReleaseFeatureIfSet(Feature* feat) {
  if (feat->type == FLOAT32_FEATURE || feat->type == INT16_FEATURE) ReleaseFeature(feat);
}

// One recording of a list: raw 16-bit samples, stored scrambled.
void LoadRecording(PcmBuffer* buf, const char* path) {
  // The sign is tested first, so a negative size never reaches the unsigned cast. An odd size
  // rounds down: 32001 bytes give 16000 samples.
  const int file_size = getFileSize(path);
  // The length sizes the allocation: refuse what no recording of the folder needs.
  CHECK((file_size >= 0 && (uint32_t)file_size / 2 <= kMaxRecordingSamples));
  const uint32_t sample_num = static_cast<uint32_t>(file_size) / 2;
  InitPcmBuffer(buf, sample_num);
  // A trailing odd byte is not a sample.
  loadFile(reinterpret_cast<char*>(buf->data), sizeof(int16_t) * sample_num, path);
  buf->pushed_sample_num = sample_num;
  for (uint32_t i = 0; i < sample_num; ++i) buf->data[i] = ScramblePcmSample(buf->data[i]);
}

void LoadNoises(TrainData* train_data, const char* p23Dir, const char* supplementDir) {
  JoinFolderPath(train_data->list_path, sizeof(train_data->list_path), p23Dir, "nl");
  LoadPcmBufferArray(train_data->noise_pcm, train_data->noise_pcm_path, &train_data->num_noise,
                     kMaxRecordings, supplementDir, train_data->list_path);
  // A shorter noise fails some draws, and every construction after one of them.
  for (uint32_t i = 0; i < train_data->num_noise; ++i) {
    const uint32_t noise_sample_num = train_data->noise_pcm[i].pushed_sample_num;
    if (noise_sample_num < kMinNoiseSamples) {
      KIV_LOG(::kiv::kTagDefault, "%s: [Error] Noise of %u samples, %u needed: %s\n\n",
              noise_sample_num, kMinNoiseSamples, train_data->noise_pcm_path[i]);
    }
    CHECK((noise_sample_num >= kMinNoiseSamples));
  }
}

void LoadBkd(TrainData* train_data, const char* p23Dir, const char* supplementDir) {
  JoinFolderPath(train_data->list_path, sizeof(train_data->list_path), p23Dir, "bkd");
  LoadPcmBufferArray(train_data->bkd_pcm, train_data->bkd_pcm_path, &train_data->num_bkd,
                     kMaxRecordings, supplementDir, train_data->list_path);
  for (int i = 0; i < kMaxRecordings; ++i) {
    InitPcmBuffer(&train_data->bkd_pad[i], kUttSamples);
    InitFloat32FeatureOfCapacity(&train_data->bkd_feat[i], 1, kFeatureFrames, kFeatureDim);
  }
}

// The order is fixed: extraction reads the padded buffers and loops over num_bkd_augmented, which
// stays 0 until AugmentPcmBufferBkd sets it.
void AugmentAndExtractFeatureBkd(TrainData* train_data, FeatureExtractor* fe) {
  PadPcmBufferBkd(train_data, kPadLead, kPadTrail);
  AugmentPcmBufferBkd(train_data);
  ExtractFeatureBkd(train_data, fe);
}

}  // namespace

// With 3 recordings pushed, -2 gives 3 and -1 gives 2. Once the required number is reached, at
// most 10, the next free slot is still inside the 11-entry array.
int GetRawPcmIdx(const TrainData* train_data, int utt_idx) { KIV_RESOLVE_SLOT(pushed_raw_pcm_num); }

// Resolved against the segment count, which can differ from the raw count during an attempt, so
// one selector may name different slots at different stages.
int GetVadPcmIdx(const TrainData* train_data, int utt_idx) { KIV_RESOLVE_SLOT(pushed_vad_pcm_num); }

int GetPadPcmIdx(const TrainData* train_data, int utt_idx) { KIV_RESOLVE_SLOT(pushed_pad_pcm_num); }

#undef KIV_RESOLVE_SLOT

int GetDiagnoseUttIdx(const TrainData* train_data, int utt_idx) {
  return GetRawPcmIdx(train_data, utt_idx);
}

int SetRandSeed() {
  std::srand(0);
  return 1;
}

int LoadPcmBufferArray(PcmBuffer* bufs, char (*paths)[kPathCapacity], uint32_t* num_pcm_out,
                       uint32_t max_num_pcm, const char* pcm_dir, const char* list_path) {
  FILE* noise_list_file = std::fopen(list_path, "rt");
  CHECK_OPEN(noise_list_file, list_path);
  FileGuard guard(noise_list_file);

  // A refused count is not handed out.
  uint32_t count = 0;
  uint32_t* const num_pcm = &count;
  CHECK((std::fscanf(noise_list_file, "%u\n", num_pcm) == 1));
  CHECK((*num_pcm <= max_num_pcm));
  *num_pcm_out = count;

  // sprintf below must not overrun the path.
  CHECK((std::strlen(pcm_dir) < kPathCapacity));
  for (uint32_t i = 0; i < count; ++i) {
    char* const noise_pcm_path = paths[i];
    int str_len = 0;
    // The result must be positive, so an empty pcm_dir is refused. No separator is inserted
    // between folder and name; one of the two has to supply it.
    CHECK(((str_len = sprintf(noise_pcm_path, "%s", pcm_dir)) > 0));
    char pcm_name[kPathCapacity];
    // The name ends at the first whitespace, so a listed name cannot contain spaces. Fewer names
    // than the count announced fails here.
    CHECK((std::fscanf(noise_list_file, "%1023s\n", pcm_name) == 1));
    const size_t noise_pcm_path_len = static_cast<size_t>(str_len) + std::strlen(pcm_name);
    // Strictly less than the capacity, which leaves room for the terminating null that the memcpy
    // carries over.
    CHECK((noise_pcm_path_len < kPathCapacity));
    std::memcpy(noise_pcm_path + str_len, pcm_name, std::strlen(pcm_name) + 1);
    // A path ending in .pcm is refused. The length test keeps the suffix pointer from landing
    // before the start of the string.
    if (noise_pcm_path_len >= 4) {
      CHECK((strcmp(noise_pcm_path + noise_pcm_path_len - 4, ".pcm") != 0));
    }
    LoadRecording(&bufs[i], noise_pcm_path);
  }

  // Taken back from the guard so that CHECK_CLOSE does the closing on the normal path.
  noise_list_file = guard.Release();
  CHECK_CLOSE(noise_list_file, list_path);
  return 1;
}

int InitTrainData(TrainData* train_data, const EnrollCommonConfigs* cfg, uint32_t num_raw_pcm,
                  const char* p23Dir, const char* supplementDir, FeatureExtractor* fe) {
  // Cleared before anything can fail, so that a release after a failed init finds
  // only entries that are null or initialised.
  std::memset(static_cast<void*>(train_data), 0, sizeof(*train_data));
  CHECK((num_raw_pcm <= 11));
  SetRandSeed();
  train_data->snrs = g_snrs;
  train_data->speeds = g_speeds;

  InitPcmBuffer(&train_data->stretch_pcm, kUttSamples);
  InitPcmBuffer(&train_data->input_pcm, kUttSamples);
  for (int i = 0; i < kRawSlots; ++i) {
    InitPcmBuffer(&train_data->raw_pcm[i], kUttSamples);
    InitPcmBuffer(&train_data->vad_pcm[i], kUttSamples);
    InitPcmBuffer(&train_data->pad_pcm[i], kUttSamples);
  }
  for (int i = 0; i < kMaxAugmentedUtt; ++i) {
    InitPcmBuffer(&train_data->aug_pcm[i], kUttSamples);
    InitFloat32FeatureOfCapacity(&train_data->feat[i], 1, kFeatureFrames, kFeatureDim);
  }

  SetSNRs(train_data->snrs, &train_data->num_snr, cfg);
  SetSpeed(train_data->speeds, &train_data->num_speed, cfg);
  LoadNoises(train_data, p23Dir, supplementDir);
  LoadBkd(train_data, p23Dir, supplementDir);
  AugmentAndExtractFeatureBkd(train_data, fe);
  train_data->num_aug_per_raw = train_data->num_speed + train_data->num_snr * train_data->num_noise;
  SetNumRawPcmInTrainData(train_data, static_cast<int>(num_raw_pcm));
  return 1;
}

// Among the counts only num_noise and num_bkd are cleared here. The pushed counts keep their
// values, so the store needs InitTrainData before it is used again.
int ReleaseTrainData(TrainData* train_data) {
  ReleasePcmBuffer(&train_data->stretch_pcm);
  ReleasePcmBuffer(&train_data->input_pcm);
  for (int i = 0; i < kRawSlots; ++i) {
    ReleasePcmBuffer(&train_data->raw_pcm[i]);
    ReleasePcmBuffer(&train_data->vad_pcm[i]);
    ReleasePcmBuffer(&train_data->pad_pcm[i]);
  }
  for (int i = 0; i < kMaxAugmentedUtt; ++i) ReleasePcmBuffer(&train_data->aug_pcm[i]);
  for (int i = 0; i < kMaxAugmentedUtt; ++i) ReleaseFeatureIfSet(&train_data->feat[i]);
  // Every slot, not only the counted ones: a list that failed part-way leaves
  // recordings beyond what was counted, or fewer.
  for (int i = 0; i < kMaxRecordings; ++i) {
    ReleasePcmBuffer(&train_data->noise_pcm[i]);
    ReleasePcmBuffer(&train_data->bkd_pcm[i]);
  }
  train_data->num_noise = 0;
  train_data->num_bkd = 0;
  for (int i = 0; i < kMaxRecordings; ++i) {
    ReleasePcmBuffer(&train_data->bkd_pad[i]);
    ReleaseFeatureIfSet(&train_data->bkd_feat[i]);
  }
  return 1;
}

int SetNumRawPcmInTrainData(TrainData* train_data, int num_raw_pcm) {
  CHECK((num_raw_pcm > 0));
  CHECK((num_raw_pcm < 11));
  const uint32_t a = static_cast<uint32_t>(num_raw_pcm) * (1 + train_data->num_aug_per_raw);
  // The check reads the new count; a refusal puts the old one back.
  const uint32_t kept = train_data->num_augmented_utt;
  train_data->num_augmented_utt = a;
  try {
    CHECK((train_data->num_augmented_utt <= (11 * (100 + 1))));
    if (train_data->pushed_raw_pcm_num > 0 && IsReadyToEnroll(train_data)) {
      // Raising the count now would fail the enroll that follows.
      CHECK((num_raw_pcm == (i32)train_data->num_raw_pcm));
    } else {
      // At or below what was collected no diagnosis would report all of them.
      CHECK((num_raw_pcm > (i32)train_data->pushed_raw_pcm_num));
    }
  } catch (...) {
    train_data->num_augmented_utt = kept;
    throw;
  }
  train_data->num_raw_pcm = static_cast<uint32_t>(num_raw_pcm);
  return 1;
}

int GetNumRawPcmInTrainData(TrainData* train_data, int* num_raw_pcm) {
  *num_raw_pcm = static_cast<int>(train_data->num_raw_pcm);
  return 1;
}

int GetNumPushedRawPcmInTrainData(TrainData* train_data, int* num) {
  *num = static_cast<int>(train_data->pushed_raw_pcm_num);
  return 1;
}

// Tests for equality, so lowering the required number below what was already pushed gives false.
bool IsReadyToEnroll(const TrainData* train_data) {
  return train_data->pushed_raw_pcm_num == train_data->num_raw_pcm;
}

PcmBuffer* GetInputPcm(TrainData* train_data) { return &train_data->input_pcm; }

// The selector is resolved at the time of the call. A pointer obtained with -2 stays on its slot
// after NextRawPcmBuffer, when -2 already names the following one.
PcmBuffer* GetRawPcm(TrainData* train_data, int utt_idx) {
  return &train_data->raw_pcm[GetRawPcmIdx(train_data, utt_idx)];
}

PcmBuffer* GetVadPcm(TrainData* train_data, int utt_idx) {
  return &train_data->vad_pcm[GetVadPcmIdx(train_data, utt_idx)];
}

PcmBuffer* GetPadPcm(TrainData* train_data, int utt_idx) {
  return &train_data->pad_pcm[GetPadPcmIdx(train_data, utt_idx)];
}

PcmBuffer* GetAugPcm(TrainData* train_data, int utt_idx) {
  return &train_data->aug_pcm[GetAugPcmIdx(train_data, utt_idx)];
}

Feature* GetFeat(TrainData* train_data, int utt_idx) {
  return &train_data->feat[GetFeatIdx(train_data, utt_idx)];
}

int DiagnoseRawPcmBuffer(TrainData*, int) { return kDiagnosePassed; }

int PushToCyclicPcmBuffer(TrainData* train_data, const short* pcm, uint32_t n) {
  return PushCyclicPcmBuffer(&train_data->input_pcm, pcm, n);
}

int ResetCyclicPcmBuffer(TrainData* train_data) { return ResetPcmBuffer(&train_data->input_pcm); }

// Copies the attempt into the slot without counting it; the slot becomes the last pushed one only
// through NextRawPcmBuffer.
int CyclicToRawPcmBuffer(TrainData* train_data, int utt_idx) {
  return ToLinearPcmBuffer(&train_data->raw_pcm[GetRawPcmIdx(train_data, utt_idx)],
                           &train_data->input_pcm);
}

// The indices are mapped using the input buffer as it stands, so call this for the same buffer
// contents that CyclicToRawPcmBuffer copied, before more samples are pushed or the input is reset.
// The results go both to the caller and into the slot's entries.
int SaveCyclicToRawVad(TrainData* train_data, int utt_idx, uint32_t* start, uint32_t* end,
                       uint32_t startSample, uint32_t endSample) {
  ToLinearPcmBufferSample(&train_data->input_pcm, start, startSample);
  ToLinearPcmBufferSample(&train_data->input_pcm, end, endSample);
  const int r = GetRawPcmIdx(train_data, utt_idx);
  train_data->vad_start_sample[r] = *start;
  train_data->vad_end_sample[r] = *end;
  return 1;
}

int ClearRawPcmBuffer(TrainData* train_data, int utt_idx) {
  return ResetPcmBuffer(&train_data->raw_pcm[GetRawPcmIdx(train_data, utt_idx)]);
}

// No limit is tested here; the index functions refuse every selector once the count exceeds
// num_raw_pcm.
int NextRawPcmBuffer(TrainData* train_data) {
  train_data->pushed_raw_pcm_num += 1;
  return 1;
}

// At least one recording must have been pushed, since the unsigned count would wrap at 0. The
// segment and padded counts are not taken back, so the slot's old data remains until the next
// attempt overwrites it.
int PrevRawPcmBuffer(TrainData* train_data) {
  train_data->pushed_raw_pcm_num -= 1;
  return 1;
}

int NextValidVad(TrainData* train_data) {
  train_data->num_valid_vad += 1;
  return 1;
}

int NextFailedVad(TrainData* train_data) {
  train_data->num_failed_vad += 1;
  return 1;
}

int RawToVadPcmBuffer(TrainData* train_data, int utt_idx, uint32_t s, uint32_t e) {
  const int r = GetRawPcmIdx(train_data, utt_idx);
  // The count grows only when this slot is the next free one. Redoing an earlier slot, for example
  // after PrevRawPcmBuffer, overwrites it and leaves the count alone. A slot further ahead is
  // refused by GetVadPcmIdx below, so no gap can form.
  if (train_data->pushed_vad_pcm_num == static_cast<uint32_t>(r)) {
    train_data->pushed_vad_pcm_num = static_cast<uint32_t>(r) + 1;
  }
  return SegmentFromLinearPcmBuffer(&train_data->vad_pcm[GetVadPcmIdx(train_data, r)],
                                    &train_data->raw_pcm[GetRawPcmIdx(train_data, r)], s, e);
}

int RawToPadPcmBuffer(TrainData* train_data, int utt_idx, uint32_t s, uint32_t e, uint32_t lead,
                      uint32_t trail) {
  // The selector counts segments, not recordings. With 2 recordings pushed, RawToVadPcmBuffer on
  // -2 fills slot 2 and makes the segment count 3; -1 then finds slot 2 here, and the plain number
  // v picks the matching raw recording.
  const int v = GetVadPcmIdx(train_data, utt_idx);
  if (train_data->pushed_pad_pcm_num == static_cast<uint32_t>(v)) {
    train_data->pushed_pad_pcm_num = static_cast<uint32_t>(v) + 1;
  }
  return PadFromLinearPcmBuffer(&train_data->pad_pcm[GetPadPcmIdx(train_data, v)],
                                &train_data->raw_pcm[GetRawPcmIdx(train_data, v)], s, e, lead,
                                trail);
}

// Like RawToPadPcmBuffer, but the source is the whole stored segment, so no bounds within the raw
// recording are needed.
int VadToPadPcmBuffer(TrainData* train_data, int utt_idx, uint32_t lead, uint32_t trail) {
  const int v = GetVadPcmIdx(train_data, utt_idx);
  if (train_data->pushed_pad_pcm_num == static_cast<uint32_t>(v)) {
    train_data->pushed_pad_pcm_num = static_cast<uint32_t>(v) + 1;
  }
  const PcmBuffer* vad = &train_data->vad_pcm[v];
  return PadFromLinearPcmBuffer(&train_data->pad_pcm[GetPadPcmIdx(train_data, v)], vad, 0,
                                vad->pushed_sample_num, lead, trail);
}

int AppendSpeedCopies(TrainData* train_data, uint32_t first, int vad_idx) {
  const PcmBuffer* x = &train_data->vad_pcm[vad_idx];
  const uint32_t base = first + 1 + train_data->num_snr * train_data->num_noise;
  for (uint32_t s = 0; s < train_data->num_speed; ++s) {
    const uint32_t out_len = TimeStretchPcm(&train_data->stretch_pcm, x, train_data->speeds[s]);
    PadFromLinearPcmBuffer(GetAugPcm(train_data, static_cast<int>(base + s)),
                           &train_data->stretch_pcm, 0, out_len, kPadLead, kPadTrail);
  }
  return 1;
}

int PadToAugmentPcmBuffer(TrainData* train_data, int utt_idx) {
  const uint32_t p = static_cast<uint32_t>(GetPadPcmIdx(train_data, utt_idx));
  const int v = GetVadPcmIdx(train_data, utt_idx);
  const uint32_t g = train_data->num_aug_per_raw + 1;
  const uint32_t first = p * g;
  if (train_data->pushed_augmented_pcm_num == first) {
    train_data->pushed_augmented_pcm_num = first + g;
  }

  const PcmBuffer* pad = &train_data->pad_pcm[p];
  PcmBuffer* clean = GetAugPcm(train_data, static_cast<int>(first));
  // The group may hold an attempt whose construction failed: it starts afresh.
  ResetPcmBuffer(clean);
  PushLinearPcmBuffer2(clean, pad->data, pad->pushed_sample_num);

  // The level of the whole padded utterance, its zero lead and tail included.
  const float speech_avg_mag = GetSegmentAvgMag(pad, 0, static_cast<int>(pad->pushed_sample_num));
  for (uint32_t j = 0; j < train_data->num_noise; ++j) {
    for (uint32_t k = 0; k < train_data->num_snr; ++k) {
      PcmBuffer* noisy =
          GetAugPcm(train_data, static_cast<int>(first + 1 + j * train_data->num_snr + k));
      AddNoise(noisy, pad, &train_data->noise_pcm[j], speech_avg_mag,
               static_cast<float>(train_data->snrs[k]));
    }
  }
  return AppendSpeedCopies(train_data, first, v);
}

int ExtractFeature(TrainData* train_data, int utt_idx, FeatureExtractor* fe) {
  const uint32_t p = static_cast<uint32_t>(GetPadPcmIdx(train_data, utt_idx));
  const uint32_t g = train_data->num_aug_per_raw + 1;
  const uint32_t first = p * g;
  if (train_data->pushed_feature_num == first) train_data->pushed_feature_num = first + g;
  // The group's first and last slots pass the store's checks; those between lie
  // in the same range.
  const int last = static_cast<int>(first + g - 1);
  GetAugPcm(train_data, last);
  GetFeat(train_data, last);
  ExtractFeatures(fe, GetAugPcm(train_data, static_cast<int>(first)),
                  GetFeat(train_data, static_cast<int>(first)), g);
  return 1;
}

int PadPcmBufferBkd(TrainData* train_data, uint32_t lead, uint32_t trail) {
  for (uint32_t i = 0; i < train_data->num_bkd; ++i) {
    const PcmBuffer* bkd = &train_data->bkd_pcm[i];
    PadFromLinearPcmBuffer(&train_data->bkd_pad[i], bkd, 0, bkd->pushed_sample_num, lead, trail);
  }
  return 1;
}

// Makes no copies: the background set is used as recorded, and only the number that
// ExtractFeatureBkd loops over is set.
int AugmentPcmBufferBkd(TrainData* train_data) {
  train_data->num_bkd_augmented = train_data->num_bkd;
  return 1;
}

int ExtractFeatureBkd(TrainData* train_data, FeatureExtractor* fe) {
  ExtractFeatures(fe, train_data->bkd_pad, train_data->bkd_feat, train_data->num_bkd_augmented);
  return 1;
}
