// Model-version fingerprint: a 64-bit checksum over the words of model files, so
// that a patch is applied only to the network it was computed for. It detects a
// changed file; it is not a protection.
#pragma once

#include <cstddef>
#include <cstdint>

struct Checksummer {
  uint64_t sum1;     // below 2^31
  uint64_t sum2;     // below 2^31
  uint64_t version;  // sum1 | sum2 << 32
};

// Adds the size / 4 little-endian words of data; a tail of 1 to 3 bytes is dropped.
void Checksummer_check_in(Checksummer* c, const char* data, int size);
// Adds a whole file's words; a missing file adds nothing.
void Checksummer_check_in_file(Checksummer* c, const char* path);

// Room for the path of any folder the configuration accepts (a 1024-byte folder
// buffer), the separator and the longest file name of the fingerprints.
inline constexpr size_t kModelVersionPathCapacity = 1024 + 32;

// Each feeds dir + "/" + its files, in order, into one zeroed Checksummer.
uint64_t get_P15_base_model_version(const char* dir);     // nnp15_model.bin
uint64_t get_P2_base_model_version(const char* dir);      // nnp2_model.bin
uint64_t get_P23_base_model_version(const char* dir);     // model_0.bin
uint64_t get_P25_base_model_version(const char* dir);     // format.txt, KerasModel
uint64_t get_HMM_P2_parameter_version(const char* dir);   // p0
uint64_t get_P23_parameter_version(const char* dir);      // p0, p1, p1_0
uint64_t get_P25_parameter_version(const char* dir);      // p0, pn1
uint64_t get_P15_parameter_version(const char* dir);      // none: 0
uint64_t get_NN_P2_parameter_version(const char* dir);    // none: 0
uint64_t get_P_parameter_version(const char* dir);        // none: 0
