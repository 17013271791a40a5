// Dumps of the training data to the debug folder, for inspection: headerless
// 16-bit samples ("<dir><stem>.utt<n>.pcm") or feature text ("<dir><stem>.utt<n>.txt").
// dir ends with a separator. Files go through the tracker.
#pragma once

#include "enroll/Vad.h"

struct TrainData;

// The most recent raw, segment or padded slot, numbered by the valid or failed
// count; utt is not consulted. A staging text is appended to the file's name.
int DumpRawPcm(TrainData* train_data, int utt, const char* dir, bool valid, const char* staging = "");
int DumpVadPcmFromVad(TrainData* train_data, int utt, const char* dir, bool valid,
                      const char* staging = "");
int DumpPadPcm(TrainData* train_data, int utt, const char* dir, bool valid, const char* staging = "");

// The three dumps of the last accepted utterance (raw, segment, padded), written
// under their names plus staging; publishing renames them to their names and
// discarding removes them, so that an utterance that is not kept leaves no file.
int DumpAcceptedUtterance(TrainData* train_data, const char* dir, const char* staging);
int PublishAcceptedUtteranceDumps(const TrainData* train_data, const char* dir, const char* staging);
void DiscardAcceptedUtteranceDumps(const TrainData* train_data, const char* dir,
                                   const char* staging) noexcept;
// Input samples start_frame * 160 .. end_frame * 160 of the detector's segment.
int DumpVadPcmFromRaw(TrainData* train_data, int utt, const char* dir, bool valid,
                      const VadResults* vad_results);
// Every augmented slot, and every feature block, numbered from 1.
int DumpAugPcm(TrainData* train_data, const char* dir);
int DumpFeat(TrainData* train_data, const char* dir);
