/*
 * Takes scene and echo-canceller values from the host and stores them in the shared console that
 * tc() returns. P25_inform_send checks the carrier's type, size and pointer, copies the two fields
 * out and passes them to the two setters. The other entry points keep no state and return
 * constants.
 */
#include "verifier/P25_inform.h"

#include <cstddef>
#include <cstring>

#include "common/Check.h"
#include "kiv_p25_inform.h"
#include "verifier/P25_TestFramework.h"

static_assert(sizeof(S_DSP_InformDataPack) == 8, "the record the audio processor sends");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is read as it lies");

namespace {

constexpr int kInformDataPack = 1;
// Returned by each poll; the carrier is left untouched.
constexpr int kPollResult = 11;

}  // namespace

int informSceneDetectionSend(short scene) {
  const int32_t value = scene;
  // Negative scenes pass unchanged: 1 stays 1, 5 becomes -1, -3 stays -3.
  tc()->sceneDetection = value >= 2 ? -1 : value;
  return 1;
}

int informAecFlagSend(int flag) {
  tc()->aecFlag = flag;
  return 1;
}

int P25_inform_init(void) { return 1; }
int P25_inform_reset(void) { return 1; }
int P25_inform_release(void) { return 1; }
int P25_inform_setIntegerArgument(int, int) { return 1; }
int P25_inform_poll(int, KIVE_InformCarrier*) { return kPollResult; }

int P25_inform_send(int informType, KIVE_InformCarrier carrier) {
  // Another type is refused with 0 before the carrier is looked at.
  if (informType != kInformDataPack) return 0;
  // The exact size keeps both copies below inside the host's block.
  CHECK((carrier.byteSize == sizeof(S_DSP_InformDataPack)));
  // The host's pointer: a null one would be read.
  CHECK((carrier.data) != NULL);
  // Copied out field by field: the host's block need not be aligned.
  int16_t scene = 0;
  int32_t flag = 0;
  const auto* bytes = static_cast<const unsigned char*>(carrier.data);
  std::memcpy(&scene, bytes + offsetof(S_DSP_InformDataPack, sceneDetection), sizeof(scene));
  std::memcpy(&flag, bytes + offsetof(S_DSP_InformDataPack, aecFlag), sizeof(flag));
  const int scene_result = informSceneDetectionSend(scene);
  if (scene_result != 1) return scene_result;
  return informAecFlagSend(flag);
}

const char* P25_inform_version(void) { return "[KIV AP Inform]v0.1, 19-11-25\n"; }
