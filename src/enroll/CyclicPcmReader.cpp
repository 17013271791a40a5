/*
 * Serves fixed-size sample blocks from an open file and rewinds it whenever it runs out, so one
 * block may join the end of the recording to its beginning.
 */
#include "enroll/CyclicPcmReader.h"

#include "common/MemoryChecker.h"

int CyclicPcmReader_init(CyclicPcmReader* reader, const char* path) {
  *reader = CyclicPcmReader{};
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  short first = 0;
  if (std::fread(&first, sizeof first, 1, file) != 1) {
    std::fclose(file);
    return 0;
  }
  std::rewind(file);
  reader->file = file;
  MEM_MALLOC(reader->buffer, kCyclicPcmFirstBlockSamples * sizeof(short));
  reader->block_length = kCyclicPcmBlockSamples;
  reader->remaining = kCyclicPcmFirstBlockSamples;
  reader->wrap_count = 0;
  return 1;
}

int CyclicPcmReader_read(CyclicPcmReader* reader) {
  const size_t want = static_cast<size_t>(reader->remaining);
  size_t filled = 0;
  bool restarted = false;
  while (filled < want) {
    const size_t got = std::fread(reader->buffer + filled, sizeof(short), want - filled,
                                  reader->file);
    // An empty read just after a rewind means the file has nothing left to give. Without a rewind
    // before it, it only means that the last block ended exactly at the end of the file.
    if (got == 0 && restarted) return 0;
    filled += got;
    restarted = false;
    if (filled < want) {
      std::rewind(reader->file);
      ++reader->wrap_count;
      restarted = true;
    }
  }
  // Only the first block has its own length; later ones read block_length samples.
  reader->remaining = reader->block_length;
  return 1;
}

void CyclicPcmReader_release(CyclicPcmReader* reader) {
  if (reader->buffer != nullptr) MEM_FREE(reader->buffer);
  if (reader->file != nullptr) std::fclose(reader->file);
  *reader = CyclicPcmReader{};
}
