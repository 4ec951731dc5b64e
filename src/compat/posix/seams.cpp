// Countdown per seam; see seams.h.
#include "compat/posix/seams.h"

#ifdef VEXA_TEST_SEAMS

#include "compat/posix/thread.h"
#include "genlib/Mutex.h"

namespace {
constexpr int kSeamCount = kSeamCreateMutex + 1;

// Callers may pass any integer cast to the enum.
bool IsKnown(CompatSeam eSeam) {
  int n = static_cast<int>(eSeam);
  return n >= 0 && n < kSeamCount;
}

GenLib::CMutex g_mutexSeams;
int g_anCountdown[kSeamCount] GUARDED_BY(g_mutexSeams);
// Only calls on the thread that armed a seam count.
DWORD g_adwThread[kSeamCount] GUARDED_BY(g_mutexSeams);
}  // namespace

void CompatSeamFailNth(CompatSeam eSeam, int nNth) {
  if (!IsKnown(eSeam)) return;
  GenLib::CMutexLock guard(g_mutexSeams);
  g_anCountdown[eSeam] = nNth > 0 ? nNth : 0;
  g_adwThread[eSeam] = GetCurrentThreadId();
}

void CompatSeamReset() {
  GenLib::CMutexLock guard(g_mutexSeams);
  for (int& n : g_anCountdown) n = 0;
}

bool CompatSeamHit(CompatSeam eSeam) {
  if (!IsKnown(eSeam)) return false;
  GenLib::CMutexLock guard(g_mutexSeams);
  int& n = g_anCountdown[eSeam];
  if (n == 0 || g_adwThread[eSeam] != GetCurrentThreadId()) return false;
  return --n == 0;
}
#endif
