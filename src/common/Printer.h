// Optional text trace: file 0 for general lines, 1 to 15 for one keyword each, in
// a trace folder. Off until Printer_init gets a non-empty folder; while off every
// call but Printer_close is a no-op returning 1. One process-wide state, no lock.
// The handle table comes from the tracker, so releasing the tracker releases the
// printer first (its files closed, the table returned).
#pragma once

inline constexpr int kPrinterFiles = 16;
inline constexpr int kPrinterPathCapacity = 512;

// 1; 0 when the folder leaves no room for its file names or the printer is on.
int Printer_init(const char* folder);
// Opens "<folder>/<i>_general.txt" (i = 0) or "<folder>/<i>_keyword.txt"; 0 when
// already open or i is outside 0..15, else 1 (also when the open failed).
int Printer_open(int i);
int Printer_print(int i, const char* format, ...) __attribute__((format(printf, 2, 3)));
// 0 when file i is not open (always while off).
int Printer_close(int i);
int Printer_release();
// The trace file of keyword k: k for 1..15, else the general file 0.
int Printer_pid(int k);
