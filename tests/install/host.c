/* A host built against the installed library: its version, and a call made out
   of order that the library refuses. */
#include <stdio.h>

#include "kive_trainer.h"

int main(void) {
  const char* version = KIVE_Trainer_version();
  if (version == NULL || version[0] == '\0') return 1;
  printf("library %s\n", version);
  if (KIVE_Trainer_pushToTalk() != 0 || TRB_error_singleton_get() != 1) return 2;
  printf("\nrefused pushToTalk before init\n");
  return 0;
}
