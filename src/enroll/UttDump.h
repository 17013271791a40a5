// Dumps of the training data to the debug folder, for inspection: headerless
// 16-bit samples ("<dir><stem>.utt<n>.pcm") or feature text ("<dir><stem>.utt<n>.txt").
// dir ends with a separator. Files go through the tracker.
#pragma once

#include "enroll/Vad.h"

struct TrainData;

// The most recent raw, segment or padded slot, numbered by the valid or failed
// count; utt is not consulted.
int DumpRawPcm(TrainData* train_data, int utt, const char* dir, bool valid);
int DumpVadPcmFromVad(TrainData* train_data, int utt, const char* dir, bool valid);
int DumpPadPcm(TrainData* train_data, int utt, const char* dir, bool valid);
// Input samples start_frame * 160 .. end_frame * 160 of the detector's segment.
int DumpVadPcmFromRaw(TrainData* train_data, int utt, const char* dir, bool valid,
                      const VadResults* vad_results);
// Every augmented slot, and every feature block, numbered from 1.
int DumpAugPcm(TrainData* train_data, const char* dir);
int DumpFeat(TrainData* train_data, const char* dir);
