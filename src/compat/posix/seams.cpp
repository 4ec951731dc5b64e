// Countdown per seam; see seams.h.
#include "compat/posix/seams.h"

#ifdef VEXA_TEST_SEAMS
#include <mutex>

namespace {
constexpr int kSeamCount = kSeamCreateMutex + 1;
std::mutex g_mutexSeams;
int g_anCountdown[kSeamCount];
}  // namespace

void CompatSeamFailNth(CompatSeam eSeam, int nNth) {
  if (eSeam < 0 || eSeam >= kSeamCount) return;
  std::lock_guard<std::mutex> guard(g_mutexSeams);
  g_anCountdown[eSeam] = nNth > 0 ? nNth : 0;
}

void CompatSeamReset() {
  std::lock_guard<std::mutex> guard(g_mutexSeams);
  for (int& n : g_anCountdown) n = 0;
}

bool CompatSeamHit(CompatSeam eSeam) {
  if (eSeam < 0 || eSeam >= kSeamCount) return false;
  std::lock_guard<std::mutex> guard(g_mutexSeams);
  int& n = g_anCountdown[eSeam];
  if (n == 0) return false;
  return --n == 0;
}
#endif
