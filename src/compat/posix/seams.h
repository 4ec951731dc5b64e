// Test-only fault injection for the platform layer. Compiled in only when
// VEXA_TEST_SEAMS is defined (the vexa_compat_seams library); otherwise the
// check the creating calls make is a constant false and nothing is left.
//
// CompatSeamFailNth(eSeam, nNth): the nNth next call of that kind fails as the
// system would (null or 0 with last error ERROR_NOT_ENOUGH_MEMORY); 1 is the
// very next call, 0 turns the seam off. Only the calls made on the thread
// that armed the seam count (other threads, the run time's own among them,
// create such objects too); arming and counting are thread-safe; a seam
// fires once and is then off again.
#pragma once

enum CompatSeam {
  kSeamCreateEvent,
  kSeamBeginThread,
  kSeamCreateSemaphore,
  kSeamCreateMutex,
};

#ifdef VEXA_TEST_SEAMS
void CompatSeamFailNth(CompatSeam eSeam, int nNth);
void CompatSeamReset();
// Called by the creating calls: true when this call is the one to fail.
bool CompatSeamHit(CompatSeam eSeam);
#else
inline bool CompatSeamHit(CompatSeam) { return false; }
#endif
