#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "diag/LogClock.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define VEXA_LOG_CLOCK_TSC 1
#endif

namespace vexa_diag {

namespace {

uint64_t Monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

#ifdef VEXA_LOG_CLOCK_TSC
// The processor's time stamp counter is used where the kernel itself keeps
// its monotonic clock on it (it does so only while it finds the counters
// of all cores in step) and the processor says the counter runs at one rate
// in every power state. It is read after an lfence, so after every earlier
// access of the thread is done, as the kernel's own clock reads it.
bool TscIsTheClock() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0 || (d & (1u << 8)) == 0) return false;
  FILE* pFile = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
  if (pFile == nullptr) return false;
  char sz[32] = {0};
  const bool bRead = fgets(sz, sizeof(sz), pFile) != nullptr;
  fclose(pFile);
  return bRead && strcmp(sz, "tsc\n") == 0;
}

bool UseTsc() {
  static const bool s_bTsc = TscIsTheClock();
  return s_bTsc;
}
#endif

}  // namespace

uint64_t LogClockNow() {
#ifdef VEXA_LOG_CLOCK_TSC
  if (UseTsc()) {
    _mm_lfence();
    return __rdtsc();
  }
#endif
  return Monotonic();
}

uint64_t LogClockNowFenced() {
#ifdef VEXA_LOG_CLOCK_TSC
  if (UseTsc()) {
    _mm_lfence();
    const uint64_t u = __rdtsc();
    _mm_lfence();
    return u;
  }
#endif
  // The system call's vDSO path reads the counter between fences.
  return Monotonic();
}

bool LogClockIsCoarse() { return false; }

bool LogThreadHasEnded(DWORD dwThreadId) {
  // Signal 0 only asks whether the thread is there.
  return syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(dwThreadId), 0L) != 0 &&
         errno == ESRCH;
}

}  // namespace vexa_diag
