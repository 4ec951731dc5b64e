// WaitRecord: which running host callbacks each thread is waiting for, so
// that a wait that would close a cycle can be refused instead of blocking for
// ever.
//
// A running callback is named by its thread and a serial that the thread
// gives each callback it enters (PushCall / PopCall, kept by CCallGate). A
// thread that waits inside a callback publishes, for the time of its wait,
// the callbacks it is running and those it waits for (CWaiting). The graph
// of these records has a cycle exactly when a waiter waits, directly or
// through other waiters, for a callback that runs on its own thread: that
// callback cannot return before the waiter's wait ends.
//
// All records share one lock, taken inside the gates' locks and never the
// other way round.
#pragma once

#include <vector>

#include "compat/win32.h"
#include "genlib/GenNonCopyable.h"

namespace WaitRecord {

// A running callback: its thread and the thread's serial for it.
struct STarget {
  DWORD dwThread;
  unsigned long long ullSerial;
};

// The calling thread enters a callback: its serial, from 1 on.
unsigned long long PushCall();
// The calling thread leaves its innermost callback.
void PopCall();

// The calling thread's record while it waits; withdrawn by the destructor.
class CWaiting : public GenLib::CGenNonCopyable {
 public:
  CWaiting();
  ~CWaiting() override;

  // Publishes vecTargets as what this thread now waits for. False, and
  // nothing published, when waiting for them would close a cycle.
  bool WaitFor(const std::vector<STarget>& vecTargets);

 private:
  DWORD m_dwThread;
  std::vector<unsigned long long> m_vecRunning;  // serials of this thread's callbacks
  std::vector<STarget> m_vecTargets;
  bool m_bPublished;
};

}  // namespace WaitRecord
