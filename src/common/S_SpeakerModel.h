// Library-internal side of the speaker-model container (kiv_speaker_model.h).
#pragma once

#include <cstdint>

#include "kiv_speaker_model.h"

// The slot of a segment id, or -1 for an id outside the table.
int spkModelId_to_spkModelIdArrIdx(uint32_t id);
// The id's name, or "" for an id outside the table.
const char* spkModelId_to_spkModelIdName(uint32_t id);
// Zeroes the header and fills it for model: num_segment = the present slots.
int _update_header(spk_model_header_t* header, const spk_model_t* model);
