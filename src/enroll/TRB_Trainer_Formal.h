// The formal layer: maps the host's calls onto the enrollment service, turning
// every failed service call into a failed check.
#pragma once

#include "enroll/P23_enroll_types.h"
#include "kive_trainer.h"

int TRB_Trainer_Formal_init(const KIVE_Trainer_init_parameters* params);
int TRB_Trainer_Formal_release();
int TRB_Trainer_Formal_pushToTalk();
int TRB_Trainer_Formal_inputSignal(int channel, const short* pcm, int n);
// Returns the status code of the block, with the utterance's acceptance done.
int TRB_Trainer_Formal_diagnose(int* confidence);
int SimConstruct(int frame, const P23_enroll_diagnosis_result* diagnosis_result, int* confidence);
int TRB_Trainer_Formal_getCurUtterance(short** pcm, int* n);
int TRB_Trainer_Formal_enroll(int outputFd);
const char* TRB_Trainer_Formal_version();
int TRB_Trainer_Formal_setArg(int id, KIVE_Trainer_ArgValue value, int size);
int TRB_Trainer_Formal_getArg(int id, KIVE_Trainer_ArgValue* value, int* size);
// 1 when the model was written, 0 when the recording brought no enrollment.
int TRB_Trainer_Formal_backgroundUpdate(const KIVE_Trainer_init_parameters* params,
                                        const char* pcmPath, int outputFd, int* confidence);
