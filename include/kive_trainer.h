/*
 * Keyword enrollment: the host drives one enrollment through these calls.
 *
 *   init -> (inputSignal, diagnose)* per attempt -> getCurUtterance -> pushToTalk ...
 *        -> enroll(fd) -> release
 *
 * The interface is not thread-safe: call it from one thread. Every call returns
 * 1 on success and 0 on failure (diagnose returns a status code, version a text).
 *
 * Calls out of order are refused: 0, "[E] <function>: Wrong API Call Flow!
 * PrevState(<state>)" on standard output, and the error latch that
 * TRB_error_singleton_get reads. A call that fails below returns 0 and sets the
 * exception latch: until the next init, release or backgroundUpdate (which clear
 * it), every other call fails at once. A failed call leaves the enrollment as it
 * was before it, so it can be retried:
 *
 *   - diagnose: when the utterance it ends cannot be kept (a dump that cannot be
 *     written, a full disk), nothing of it is counted, written to diagnosis.txt
 *     or dumped. release is refused while the block waits for its diagnosis, but
 *     clears the latch: diagnose again, and the utterance is counted once. A
 *     second release right after a refused one (no call accepted in between)
 *     gives up instead and tears everything down, as a release from state 3 does.
 *     Every other refusal of the call order stands.
 *   - release always runs every step of the teardown. When one fails it returns
 *     0, yet nothing is held any more: init is accepted next, and so is one more
 *     release, which returns 1.
 *   - init that fails takes down what it had set up.
 *
 * enroll and backgroundUpdate own the descriptor they are given: it is closed on
 * every return, success, failure or refusal alike; the host never closes it. A
 * negative descriptor is refused with a check line before anything else.
 *
 * init refuses an input folder that could never complete an enrollment: a noise
 * recording too short for the augmentation to read, a speed whose stretched copy
 * of the longest utterance does not fit its buffer, an empty background list
 * when a network's final layer takes its second row from the background set.
 */
#ifndef KIVE_TRAINER_H
#define KIVE_TRAINER_H

#include <stdint.h>

#include "kive_export.h"
#include "trb_error_singleton.h"

KIVE_EXTERN_C_BEGIN

/* The only accepted mode. */
#define kive_mode_pdk_fullRecognizer 10001

/* Diagnosis status codes. */
enum {
  kive_bad = 0,
  kive_ready_to_enroll = 10001,
  kive_continue = 10002,
  kive_timeout = 10003,
  kive_utterance_accepted = 10004,
  kive_mismatched = 10008,
  kive_not_recording = 10011
};

/* Argument identifiers of setArg/getArg. */
enum {
  KIVE_ARG_PRINT_FLAG = 10001,           /* intValue, 0 or 1 */
  /* intValue, 1..10, after init; more than are collected so far (once all are
     collected, only the current value) */
  KIVE_ARG_REQUIRED_UTTERANCES = 20001,
  /* floatValue, 0..86400000 ms, kept in whole seconds (2999 reads back 2000) */
  KIVE_ARG_VAD_TIMEOUT_MS = 20002,
  KIVE_ARG_FLOAT_ARRAY_20003 = 20003,    /* read-only: floatArray {0.0}, size 1 */
  KIVE_ARG_FLOAT_20004 = 20004,          /* read-only: 0.0, states 2, 5, 6 only */
  KIVE_ARG_FLOAT_20005 = 20005,          /* read-only: 0.0, states 2, 5, 6 only */
  KIVE_ARG_WARMUP_FRAMES = 20006,        /* intValue, 0..200 */
  KIVE_ARG_INT_32768 = 32768,            /* read-only: 32769, size 4 */
  KIVE_ARG_COLLECTED_UTTERANCES = 90001  /* read-only intValue */
};

typedef struct KIVE_Trainer_init_parameters {
  int32_t mode;            /* must be kive_mode_pdk_fullRecognizer */
  int32_t micNumber;       /* must be 1 */
  const char* inputFolder; /* ends with '/' or '\' */
  uint64_t reserved;       /* not read by the library */
  const char* debugFolder; /* ends with '/' or '\'; shorter than 992 characters */
} KIVE_Trainer_init_parameters;

typedef union KIVE_Trainer_ArgValue {
  int32_t intValue;
  float floatValue;
  float* floatArray;
} KIVE_Trainer_ArgValue;

/* Loads the input folder and starts listening. Accepted first, or after release.
   Holds several hundred megabytes until release. */
KIVE_API int KIVE_Trainer_init(const KIVE_Trainer_init_parameters* params);
/* Starts the next attempt: after init, or after a diagnosis of 10003, 10008 or
   10011, or after getCurUtterance has fetched an accepted utterance (10004). */
KIVE_API int KIVE_Trainer_pushToTalk(void);
/* Feeds one block: channel 0, exactly 160 samples of 16 kHz mono. Each block
   must be diagnosed before the next is fed. A refused block leaves the attempt
   as it was. Between attempts a block is taken and ignored. */
KIVE_API int KIVE_Trainer_inputSignal(int channel, const short* pcm, int n);
/* The status of the last block (10001 .. 10011 above; -1 for a code the
   interface does not know; 0 on failure), and the utterances collected so far
   times 100 / the number required through confidence. */
KIVE_API int KIVE_Trainer_diagnose(int* confidence);
/* The raw recording of the last accepted utterance (at most 96000 samples):
   accepted right after a diagnosis of 10004 (it must come before the next
   pushToTalk) and from 10001 on. The samples belong to the library and stay
   valid until release: read them only. */
KIVE_API int KIVE_Trainer_getCurUtterance(short** pcm, int* n);
/* Writes the speaker model to outputFd after a diagnosis of 10001. The
   descriptor is the library's from this call on: closed on every return. */
KIVE_API int KIVE_Trainer_enroll(int outputFd);
/* Frees everything init took; always runs every step (see above). */
KIVE_API int KIVE_Trainer_release(void);
/* init, a whole enrollment over a file of raw 16-bit samples (started again at
   its end while a pass brings progress) and release, in one call: 1 with the
   model written to outputFd and confidence 100, 0 when the file ran out first.
   The descriptor is the library's: closed on every return. */
KIVE_API int KIVE_Trainer_backgroundUpdate(const KIVE_Trainer_init_parameters* params,
                                           const char* pcmPath, int outputFd, int* confidence);
/* "5.3.NNNN" from a static buffer; "" while a failure is latched. */
KIVE_API const char* KIVE_Trainer_version(void);
/* Sets an argument (the ids above; size is not read); any state. Unknown ids
   are logged and succeed. init replaces what was set before it (print flag 0,
   the input folder's required number and time-out, warm-up 0): set them after
   init. */
KIVE_API int KIVE_Trainer_setArg(int id, KIVE_Trainer_ArgValue value, int size);
/* Reads an argument into value (and size for 20003 and 32768); any state, but
   20004 and 20005 only between attempts or after an accepted utterance. */
KIVE_API int KIVE_Trainer_getArg(int id, KIVE_Trainer_ArgValue* value, int* size);

KIVE_EXTERN_C_END

#endif
