#include "common/Printer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/MemoryChecker.h"

namespace {

// The longest trace file name behind the folder.
constexpr char kLongestName[] = "/15_keyword.txt";

struct PrinterState {
  char trace_folder[kPrinterPathCapacity];  // empty: off
  char trace_path[kPrinterPathCapacity];
  FILE** trace_files;  // kPrinterFiles handles from the tracker; NULL while off
};

PrinterState g_printer;

bool IsOn() { return g_printer.trace_files != nullptr; }

FILE* OpenFile(int i) {
  if (!IsOn() || i < 0 || i >= kPrinterFiles) return nullptr;
  return g_printer.trace_files[i];
}

}  // namespace

int Printer_init(const char* folder) {
  if (IsOn()) return 0;
  if (folder != nullptr) {
    // Checked here so that every trace file's path fits later.
    const size_t room = sizeof(g_printer.trace_folder) - (sizeof(kLongestName) - 1);
    if (strnlen(folder, room) >= room) return 0;
    std::strcpy(g_printer.trace_folder, folder);
  }
  if (g_printer.trace_folder[0] == '\0') return 1;
  try {
    MEM_CALLOC(g_printer.trace_files, kPrinterFiles, sizeof(FILE*));
  } catch (...) {
    g_printer.trace_folder[0] = '\0';
    throw;
  }
  // The table is the tracker's: its release closes the printer first.
  kiv::mem::SetReleaseHook([] { Printer_release(); });
  return 1;
}

int Printer_open(int i) {
  if (!IsOn()) return 1;
  if (i < 0 || i >= kPrinterFiles || g_printer.trace_files[i] != nullptr) return 0;
  const int len = std::snprintf(g_printer.trace_path, sizeof(g_printer.trace_path), "%s/%d_%s.txt",
                                g_printer.trace_folder, i, i == 0 ? "general" : "keyword");
  if (len < 0 || static_cast<size_t>(len) >= sizeof(g_printer.trace_path)) return 0;
  // A failed open stores NULL, so prints to this file return 0 and Printer_open may be tried
  // again.
  g_printer.trace_files[i] = std::fopen(g_printer.trace_path, "w");
  return 1;
}

int Printer_print(int i, const char* format, ...) {
  if (!IsOn()) return 1;
  FILE* f = OpenFile(i);
  if (f == nullptr) return 0;
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fflush(f);
  return 1;
}

int Printer_close(int i) {
  FILE* f = OpenFile(i);
  if (f == nullptr) return 0;
  std::fflush(f);
  std::fclose(f);
  g_printer.trace_files[i] = nullptr;
  return 1;
}

int Printer_release() {
  if (!IsOn()) return 1;
  for (int i = 0; i < kPrinterFiles; ++i) {
    if (g_printer.trace_files[i] == nullptr) continue;
    std::fflush(g_printer.trace_files[i]);
    std::fclose(g_printer.trace_files[i]);
  }
  MEM_FREE(g_printer.trace_files);
  std::memset(&g_printer, 0, sizeof(g_printer));
  kiv::mem::SetReleaseHook(nullptr);
  return 1;
}

int Printer_pid(int k) { return k >= 1 && k <= 15 ? k : 0; }
