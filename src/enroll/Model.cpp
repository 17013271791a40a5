#include "enroll/Model.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "common/Check.h"
#include "common/Logger.h"
#include "common/MemoryChecker.h"
#include "common/ModelVersion.h"
#include "enroll/FolderUtils.h"

namespace {

constexpr size_t kFolderFormatLimit = 1023;

size_t RoundUp128(size_t n) { return (n + 127) / 128 * 128; }

// The patch block, freed when the output is done or has failed.
struct P23BufferGuard {
  p23_buffer_t* b;
  ~P23BufferGuard() {
    if (b->has_p23 && b->p23_ptr != nullptr) ::kiv::mem::Free(__FILE__, __LINE__, "_release_p23_buffer", b->p23_ptr);
    b->has_p23 = false;
  }
};

// A write to a pipe whose reader is gone raises SIGPIPE, whose default ends the
// process. The host's dispositions are not ours to change: the signal is held on
// this thread while the stream is written and closed, and one that the write
// raised is taken off again.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = held_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHold() {
    if (!held_) return;
    const int saved_errno = errno;
    // One that was pending before belongs to someone else.
    if (!was_pending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved_errno;
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool held_ = false;
  bool was_pending_ = false;
};

int CloseStream(FILE* f) { return std::fclose(f); }

// Set on the host's thread only, while no enrollment runs.
OutputStreamCloser g_close_output = &CloseStream;

}  // namespace

OutputStreamCloser SetOutputStreamCloser(OutputStreamCloser closer) {
  const OutputStreamCloser previous = g_close_output;
  g_close_output = closer;
  return previous;
}

int Model_InitAndLoadSi(Model* model, int caller_int, const char* si_dir, const char* debug_dir) {
  CHECK((CheckDirNotNullAndEndWithSeparator(si_dir)));
  model->sub_model = {nullptr, 0};
  std::memset(model->si_dir, 0, sizeof(model->si_dir));
  std::memset(model->si_dir_p15, 0, sizeof(model->si_dir_p15));
  std::memset(model->si_dir_p2, 0, sizeof(model->si_dir_p2));
  std::memset(model->si_dir_p23, 0, sizeof(model->si_dir_p23));
  std::memset(model->si_dir_p25, 0, sizeof(model->si_dir_p25));
  std::memset(model->supplement_dir, 0, sizeof(model->supplement_dir));
  std::memset(model->debug_dir, 0, sizeof(model->debug_dir));
  if (si_dir != nullptr) {
    // A cut text no longer ends with a separator and fails its check below.
    std::snprintf(model->si_dir, kFolderFormatLimit, "%s", si_dir);
    std::snprintf(model->si_dir_p15, kFolderFormatLimit, "%s%s", si_dir, "p1.5/");
    std::snprintf(model->si_dir_p2, kFolderFormatLimit, "%s%s", si_dir, "p2/");
    std::snprintf(model->si_dir_p23, kFolderFormatLimit, "%s%s", si_dir, "p2.3/");
    std::snprintf(model->si_dir_p25, kFolderFormatLimit, "%s%s", si_dir, "p2.5/");
    std::snprintf(model->supplement_dir, kFolderFormatLimit, "%s%s", si_dir, "supplement/");
  }
  CHECK((CheckDirNotNullAndEndWithSeparator(model->si_dir)));
  CHECK((CheckDirNotNullAndEndWithSeparator(model->si_dir_p15)));
  CHECK((CheckDirNotNullAndEndWithSeparator(model->si_dir_p2)));
  CHECK((CheckDirNotNullAndEndWithSeparator(model->si_dir_p23)));
  CHECK((CheckDirNotNullAndEndWithSeparator(model->si_dir_p25)));
  CHECK((CheckDirNotNullAndEndWithSeparator(model->supplement_dir)));
  if (debug_dir != nullptr && debug_dir[0] != '\0') {
    CHECK((CheckDirNotNullAndEndWithSeparator(debug_dir)));
    std::snprintf(model->debug_dir, kFolderFormatLimit, "%s", debug_dir);
    CHECK((CheckDirNotNullAndEndWithSeparator(model->debug_dir)));
  }
  return Model_P23_InitAndLoadSi(&model->p23, caller_int, model->si_dir_p23, model->debug_dir);
}

int Model_EnrollAndWriteSpkModel(Model* model, TrainData* train_data, int fd) {
  // Closed on every return: by this guard until the stream takes it over.
  DescriptorGuard descriptor(fd);
  CHECK((model->debug_dir[0] != '\0'));
  spk_model_t m;
  CHECK((spk_model_init (&m)));
  const size_t baseFolderLength = RoundUp128(std::strlen(model->si_dir));
  CHECK((baseFolderLength <= sizeof(model->si_dir)));
  const char* baseFolder = model->si_dir;
  const uint64_t baseFolderVersion = 0;
  CHECK((spk_model_writeSegment(&m, smid_quarn_info_model_path, baseFolder, baseFolderLength, baseFolderVersion)));

  p23_buffer_t p23_buffer{};
  P23BufferGuard p23_guard{&p23_buffer};
  _write_p23_model(model, &m, &p23_buffer, train_data);

  // Outlives the stream's guard: a close while unwinding may write too.
  SigpipeHold hold_sigpipe;
  // Owns the output stream so that a failed check still closes it.
  FileGuard output(fdopen(descriptor.Get(), "wb"));
  if (output.Get() == nullptr) return 0;
  descriptor.Release();
  FILE* outputFile = output.Get();
  size_t expected_size = 0;
  CHECK((spk_model_getWriteSize(&m, &expected_size, true)));
  size_t model_size = 0;
  const bool write_header = true;
  CHECK((spk_model_write2file (&m, outputFile, &model_size, write_header)));
  // A full device shows only when the buffered bytes are flushed.
  const int flushed = std::fflush(outputFile);
  const int stream_error = std::ferror(outputFile);
  CHECK((model_size == expected_size && flushed == 0 && stream_error == 0));
  outputFile = output.Release();
  // The stream and its descriptor are gone whatever the close answers.
  if ((g_close_output(outputFile)) == EOF) {
    KIV_LOG(kiv::kTagDefault, "%s: [Error] Cannot close file: %s\n\n", "enroll output file");
    ::kiv::CheckFailed(kiv::kTagDefault, "((fclose(outputFile)) != EOF)",
                       KIV_EXPANDED_TEXT_(((fclose(outputFile)) != EOF)), __FILE__, __LINE__,
                       __func__);
  }
  CHECK((spk_model_release (&m)));
  return 1;
}

void _write_p23_model(Model* model, spk_model_t* out_model, p23_buffer_t* b, TrainData* train_data) {
  *b = p23_buffer_t{};
  const uint64_t p23_mdl_version = get_P23_base_model_version(model->si_dir_p23);
  char p23_path[kPathCapacity];
  JoinFolderPath(p23_path, sizeof(p23_path), model->debug_dir, "0_vp23.dat");
  FILE* f = std::fopen(p23_path, "wb");
  CHECK_OPEN(f, p23_path);
  FileGuard guard(f);
  CHECK((Model_EnrollAndWriteSpkModel_internal(model, train_data, f)));
  // A write that failed on the way lost bytes that the position still counts.
  CHECK((std::ferror(f) == 0));
  const long size = std::ftell(f);
  CHECK((size > 0 && size < 0x7FFFFF80L));
  f = guard.Release();
  CHECK_CLOSE(f, p23_path);

  const size_t p23_mdl_size = RoundUp128(static_cast<size_t>(size));
  char* p23_mdl = nullptr;
  ::kiv::mem::Calloc(__FILE__, __LINE__, "_write_p23_model", p23_mdl, p23_mdl_size, 1);
  *b = {true, p23_mdl, static_cast<uint32_t>(p23_mdl_size), p23_mdl_version};
  CHECK((loadFile(p23_mdl, p23_mdl_size, p23_path)));
  CHECK((spk_model_writeSegment(out_model, smid_quarn_info_phase_23, p23_mdl, p23_mdl_size, p23_mdl_version)));
}

int Model_EnrollAndWriteSpkModel_internal(Model* model, TrainData* train_data, FILE* f) {
  // Counts from the store size the views below.
  CHECK((train_data->pushed_feature_num <= (uint32_t)kMaxAugmentedUtt));
  CHECK((train_data->num_bkd <= (uint32_t)kMaxRecordings));
  const FeatureArk user{train_data->pushed_feature_num, train_data->feat};
  const FeatureArk background{train_data->num_bkd, train_data->bkd_feat};
  return Model_P23_Enroll(&model->p23, f, &user, &background, kEnrollThreads);
}

int Model_Enroll(Model* model, FILE* f, const FeatureArk* user, const FeatureArk* background,
                 int num_threads) {
  return Model_P23_Enroll(&model->p23, f, user, background, num_threads);
}

int Model_Reset(Model* model) { return Model_P23_Reset(&model->p23); }

int Model_Release(Model* model) {
  model->sub_model.size = 0;
  if (model->sub_model.ptr != nullptr) MEM_FREE(model->sub_model.ptr);
  return Model_P23_Release(&model->p23);
}
