/*
 * The keyword verifier's test interface: load one recognizer per keyword into a
 * caller-allocated block, start them, then per segment reset and alternate
 * P25_test_inputMic (240 samples first, or 160 after 80 zeros; 160 afterwards)
 * with P25_test_recognize, which returns the merged status:
 * 20001 no detection, 20002 detection, 20004/20005 window over.
 * A block holds one recognizer from load to unload; stop before unloading.
 * Failures throw std::logic_error to a C++ caller.
 */
#ifndef KIV_P25_TEST_H
#define KIV_P25_TEST_H

#include <stdint.h>

#include "kiv_byte_data.h"
#include "kive_export.h"

KIVE_EXTERN_C_BEGIN

/* Layout shared with the library's first-stage verdict. */
struct RecognitionResults;

typedef struct P25_test_load_recognizer_parameters {
  int32_t keywordId;
  const char* baseFolder; /* ends with the path separator */
  const char* debugFolder;
  int32_t minBufferFrameNum; /* negative: the pn1 value */
  int32_t minDecodeFrameNum;
  int32_t maxDecodeFrameNum;
  int32_t segmentBasedDecodeInterval;
  uint8_t useAuxiliary;
} P25_test_load_recognizer_parameters;

typedef struct P25_test_start_recognition_parameters {
  int32_t keywordNumber; /* 1 to 32 */
  ByteDataSection* recognizerData;
} P25_test_start_recognition_parameters;

KIVE_API int P25_test_init(void);
KIVE_API int P25_test_getRecognizerDataSize(int* size);
KIVE_API int P25_test_loadRecognizer(ByteDataSection* block,
                                     const P25_test_load_recognizer_parameters* parameters);
KIVE_API int P25_test_startRecognition(const P25_test_start_recognition_parameters* parameters);
KIVE_API int P25_test_reset(void);
KIVE_API int P25_test_inputMic(int channelIndex, const short* pcm, int sampleNumber);
KIVE_API int P25_test_recognize(const struct RecognitionResults* firstStage);
KIVE_API int P25_test_getRecognizedId(int* keywordId);
KIVE_API int P25_test_getRecognitionDetails(int keywordId, struct RecognitionResults* out);
KIVE_API int P25_test_stopRecognition(void);
KIVE_API int P25_test_unloadRecognizer(ByteDataSection* block);
KIVE_API int P25_test_release(void);
KIVE_API const char* P25_test_version(void);
KIVE_API int P25_test_setIntegerArgument(int unused, int id, int value);
KIVE_API int P25_test_getIntegerArgument(int unused, int id, int* value);
KIVE_API int P25_test_setFloatArrayArgument(int unused, int id, const float* values, int count);
KIVE_API int P25_test_getFloatArrayArgument(int unused, int id, float** values, int* count);
KIVE_API int P25_test_inputRef(int channelIndex, const short* pcm, int sampleNumber);
KIVE_API int P25_test_getKeywordIndex(int keywordId);
KIVE_API int P25_test_getKeywordId(int keywordIndex);

KIVE_EXTERN_C_END

#endif
