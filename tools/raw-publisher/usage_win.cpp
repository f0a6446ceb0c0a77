/*
 * Reads the process's CPU time and peak working set from the Windows API, giving 0 when a query
 * fails.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "usage.h"

namespace rawpub {

double cpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  // FILETIME counts 100 ns steps.
  auto s = [](const FILETIME& t) {
    // Joins the two 32-bit halves into one 64-bit count: 25,000,000 steps make 2.5 s.
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return static_cast<double>(v.QuadPart) / 1e7;
  };
  return s(kernel) + s(user);
}

long maxRssKb() {
  PROCESS_MEMORY_COUNTERS c{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
  return static_cast<long>(c.PeakWorkingSetSize / 1024);
}

}  // namespace rawpub
