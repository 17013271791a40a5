// Whole-file and raw-sample reads and the qsort comparators shared by the loaders.
// Files are opened with the C library directly, not through the tracker.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads n samples (16-bit, stored byte order); 1, or 0 when the file ends first.
// n <= 0 reads nothing and gives 1.
int readPCM(FILE* f, int n, short* out);

// The file's length in bytes; the position is at the start afterwards. A length
// above the int range fails a check.
int getFileSizeByPtr(FILE* f);
int getFileSize(const char* path);

// Reads the file into buf, at most capacity bytes; an empty file or a short read
// fails a check.
int loadFile(char* buf, size_t capacity, const char* path);

int cmp_float_ascend(const void* a, const void* b);
int cmp_float_descend(const void* a, const void* b);
int cmp_double_ascend(const void* a, const void* b);
int cmp_double_descend(const void* a, const void* b);
