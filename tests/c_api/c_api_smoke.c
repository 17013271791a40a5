/* The public header compiles as C and the shared library links and answers from C. */
#include <stdio.h>
#include <string.h>

#include "kive_trainer.h"

int main(void) {
  const char* version = KIVE_Trainer_version();
  if (version == NULL || strcmp(version, "5.3.NNNN") != 0) {
    fprintf(stderr, "version: %s\n", version ? version : "(null)");
    return 1;
  }
  /* Right after loading, a push-to-talk is out of order. */
  if (KIVE_Trainer_pushToTalk() != 0 || TRB_error_singleton_get() != 1) {
    fprintf(stderr, "pushToTalk was not refused\n");
    return 1;
  }
  TRB_error_singleton_reset();
  if (TRB_error_singleton_get() != 0) return 1;
  return 0;
}
