// Countdown per seam; see seams.h.
#include "compat/posix/seams.h"

#ifdef VEXA_TEST_SEAMS
#include <mutex>

#include "compat/posix/thread.h"

namespace {
constexpr int kSeamCount = kSeamCreateMutex + 1;

// Callers may pass any integer cast to the enum.
bool IsKnown(CompatSeam eSeam) {
  int n = static_cast<int>(eSeam);
  return n >= 0 && n < kSeamCount;
}

std::mutex g_mutexSeams;
int g_anCountdown[kSeamCount];
// Only calls on the thread that armed a seam count.
DWORD g_adwThread[kSeamCount];
}  // namespace

void CompatSeamFailNth(CompatSeam eSeam, int nNth) {
  if (!IsKnown(eSeam)) return;
  std::lock_guard<std::mutex> guard(g_mutexSeams);
  g_anCountdown[eSeam] = nNth > 0 ? nNth : 0;
  g_adwThread[eSeam] = GetCurrentThreadId();
}

void CompatSeamReset() {
  std::lock_guard<std::mutex> guard(g_mutexSeams);
  for (int& n : g_anCountdown) n = 0;
}

bool CompatSeamHit(CompatSeam eSeam) {
  if (!IsKnown(eSeam)) return false;
  std::lock_guard<std::mutex> guard(g_mutexSeams);
  int& n = g_anCountdown[eSeam];
  if (n == 0 || g_adwThread[eSeam] != GetCurrentThreadId()) return false;
  return --n == 0;
}
#endif
