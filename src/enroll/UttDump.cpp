#include "enroll/UttDump.h"

#include <cstdio>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"
#include "enroll/TrainData.h"

// The slot checks are written "(IsLinearPcmBuffer( buf ))", spaces included, as
// their log lines read; formatting is off around them.

namespace {

constexpr int kDumpName = 1024;

// name = dir + stem + ".utt<number>" + extension (the format) + staging; a name
// that does not fit is refused.
void FormDumpName(char* name, const char* dir, const char* stem, uint32_t number,
                  const char* format, const char* staging = "") {
  std::memset(name, 0, kDumpName);
  const int name_len = std::snprintf(name, kDumpName, format, dir, stem, static_cast<int>(number));
  CHECK((name_len > 0 && name_len < 1024));
  const size_t staged_len = static_cast<size_t>(name_len) + std::strlen(staging);
  CHECK((staged_len < 1024));
  std::memcpy(name + name_len, staging, std::strlen(staging) + 1);
}

// The stems of the three dumps of an accepted utterance, in the order they are written.
constexpr const char* kAcceptedStems[] = {"raw_seg", "vad_seg", "pad_seg"};

// One file of samples s .. e - 1 of a linear buffer. The tracker's site names the
// dump that asked for it.
void WriteSamples(const char* func, const char* name, const PcmBuffer* buf, uint32_t s,
                  uint32_t e) {
  FILE* fptr = nullptr;
  memcheck_fopen_impl(__FILE__, __LINE__, func, &fptr, name, "wb");
  FwriteLinearPcmBuffer(fptr, buf, s, e);
  // A dump cut short (a full disk, a size limit) is not passed off as whole.
  const bool dump_complete = std::fflush(fptr) == 0 && std::ferror(fptr) == 0;
  memcheck_fclose_impl(__FILE__, __LINE__, func, &fptr, name);
  CHECK((dump_complete));
}

uint32_t DumpNumber(const TrainData* train_data, bool valid) {
  return valid ? train_data->num_valid_vad : train_data->num_failed_vad;
}

}  // namespace

int DumpRawPcm(TrainData* train_data, int, const char* dir, bool valid, const char* staging) {
  CHECK((train_data->pushed_raw_pcm_num >= 1));
  const PcmBuffer* raw_pcm = GetRawPcm(train_data, -1);
  // clang-format off
  CHECK((IsLinearPcmBuffer( raw_pcm )));
  // clang-format on
  char name[kDumpName];
  FormDumpName(name, dir, valid ? "raw_seg" : "failed_raw_seg", DumpNumber(train_data, valid),
               "%s%s.utt%d.pcm", staging);
  WriteSamples(__func__, name, raw_pcm, 0, raw_pcm->pushed_sample_num);
  std::fflush(stdout);
  return 1;
}

int DumpVadPcmFromVad(TrainData* train_data, int, const char* dir, bool valid, const char* staging) {
  CHECK((train_data->pushed_vad_pcm_num >= 1));
  const PcmBuffer* vad_pcm = GetVadPcm(train_data, -1);
  // clang-format off
  CHECK((IsLinearPcmBuffer( vad_pcm )));
  // clang-format on
  char name[kDumpName];
  FormDumpName(name, dir, valid ? "vad_seg" : "failed_vad_seg", DumpNumber(train_data, valid),
               "%s%s.utt%d.pcm", staging);
  WriteSamples(__func__, name, vad_pcm, 0, vad_pcm->pushed_sample_num);
  std::fflush(stdout);
  return 1;
}

int DumpPadPcm(TrainData* train_data, int, const char* dir, bool valid, const char* staging) {
  CHECK((train_data->pushed_pad_pcm_num >= 1));
  const PcmBuffer* pad_pcm = GetPadPcm(train_data, -1);
  // clang-format off
  CHECK((IsLinearPcmBuffer( pad_pcm )));
  // clang-format on
  char name[kDumpName];
  FormDumpName(name, dir, valid ? "pad_seg" : "failed_pad_seg", DumpNumber(train_data, valid),
               "%s%s.utt%d.pcm", staging);
  WriteSamples(__func__, name, pad_pcm, 0, kPadLead + kPadTrail);
  std::fflush(stdout);
  return 1;
}

int DumpVadPcmFromRaw(TrainData* train_data, int, const char* dir, bool valid,
                      const VadResults* vad_results) {
  const PcmBuffer* input_pcm = GetInputPcm(train_data);
  // clang-format off
  CHECK((IsLinearPcmBuffer( input_pcm )));
  // clang-format on
  char name[kDumpName];
  FormDumpName(name, dir, valid ? "vad_seg" : "failed_vad_seg", DumpNumber(train_data, valid),
               "%s%s.utt%d.pcm");
  // A negative start wraps to a large index, which the write's checks refuse.
  const uint32_t s = static_cast<uint32_t>(static_cast<int64_t>(vad_results->start_frame) * 160);
  const uint32_t e = static_cast<uint32_t>(static_cast<int64_t>(vad_results->end_frame) * 160);
  WriteSamples(__func__, name, input_pcm, s, e);
  std::fflush(stdout);
  return 1;
}

int DumpAugPcm(TrainData* train_data, const char* dir) {
  const uint32_t pushed_augmented_pcm_num = train_data->pushed_augmented_pcm_num;
  CHECK((pushed_augmented_pcm_num >= 1));
  for (uint32_t i = 0; i < pushed_augmented_pcm_num; ++i) {
    const PcmBuffer* aug_pcm = GetAugPcm(train_data, static_cast<int>(i));
    // clang-format off
    CHECK((IsLinearPcmBuffer( aug_pcm )));
    // clang-format on
    char name[kDumpName];
    FormDumpName(name, dir, "aug_seg", i + 1, "%s%s.utt%d.pcm");
    WriteSamples(__func__, name, aug_pcm, 0, kPadLead + kPadTrail);
  }
  std::fflush(stdout);
  return 1;
}

int DumpFeat(TrainData* train_data, const char* dir) {
  const uint32_t pushed_feature_num = train_data->pushed_feature_num;
  CHECK((pushed_feature_num >= 1));
  for (uint32_t i = 0; i < pushed_feature_num; ++i) {
    const Feature* feat = GetFeat(train_data, static_cast<int>(i));
    CHECK((feat->frame_num == 120));
    char name[kDumpName];
    FormDumpName(name, dir, "feat_aug_seg", i + 1, "%s%s.utt%d.txt");
    FILE* fptr = nullptr;
    MEM_FOPEN(fptr, name, "wb");
    FwriteFeature(fptr, feat);
    MEM_FCLOSE(fptr, name);
  }
  std::fflush(stdout);
  return 1;
}

int DumpAcceptedUtterance(TrainData* train_data, const char* dir, const char* staging) {
  DumpRawPcm(train_data, -1, dir, true, staging);
  DumpVadPcmFromVad(train_data, -1, dir, true, staging);
  DumpPadPcm(train_data, -1, dir, true, staging);
  return 1;
}

int PublishAcceptedUtteranceDumps(const TrainData* train_data, const char* dir,
                                  const char* staging) {
  char names[3][kDumpName];
  for (size_t i = 0; i < 3; ++i) {
    char staged[kDumpName];
    FormDumpName(staged, dir, kAcceptedStems[i], train_data->num_valid_vad, "%s%s.utt%d.pcm",
                 staging);
    FormDumpName(names[i], dir, kAcceptedStems[i], train_data->num_valid_vad, "%s%s.utt%d.pcm");
    const bool published = std::rename(staged, names[i]) == 0;
    if (!published) {
      KIV_LOG(::kiv::kTagDefault, "%s: [Error] Cannot write file: %s\n\n", names[i]);
      // The utterance is not kept: none of its dumps stays.
      for (size_t k = 0; k < i; ++k) std::remove(names[k]);
    }
    CHECK((published));
  }
  return 1;
}

void DiscardAcceptedUtteranceDumps(const TrainData* train_data, const char* dir,
                                   const char* staging) noexcept {
  for (const char* stem : kAcceptedStems) {
    char staged[kDumpName];
    try {
      FormDumpName(staged, dir, stem, train_data->num_valid_vad, "%s%s.utt%d.pcm", staging);
    } catch (...) {
      continue;
    }
    std::remove(staged);
  }
}
