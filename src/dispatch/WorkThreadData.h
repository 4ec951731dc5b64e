// _WORK_THREAD_DATA: one worker of the parallel dispatcher, allocated without
// throwing by CParallelPCQueue::NewWorkThreadData and owned by the dispatcher.
//
// Invariant: every record in dqSubscribeItem has the order key the worker is
// serving (OrderKeyOf: its subscription, or its sink), so a worker holds
// records of one subscription only, and no two workers serve one key.
// ullOrderKey is set only by the transfer thread when it hands the worker a
// record, and cleared by the worker when it finds its queue empty after its
// last callback, or by the transfer thread when it takes a suspended
// worker's records back (then bDetached stays set until that callback ends).
#pragma once

#include <deque>

#include "compat/win32.h"
#include "dispatch/IVexaDispatch.h"
#include "genlib/GenLock.h"

class CParallelPCQueue;

struct _WORK_THREAD_DATA {
  // Unnamed, auto-reset; set by the transfer thread after it handed over a record.
  HANDLE hWorkEvent = nullptr;
  ULONGLONG ullOrderKey GUARDED_BY(lockItem) = 0;  // order key being served; 0: free
  std::deque<_VEXA_CALLBACK_ITEM> dqSubscribeItem GUARDED_BY(lockItem);  // oldest first
  // Its callback waits for another worker (CWorkerSuspension).
  bool bSuspended GUARDED_BY(lockItem) = false;
  // Its subscription was taken away while suspended; its callback still runs.
  bool bDetached GUARDED_BY(lockItem) = false;
  GenLib::CGenLock lockItem;
  CParallelPCQueue* pPCQueue = nullptr;  // the owner, whose stop flag the worker reads

  // Whether the transfer thread may give it a new subscription.
  bool IsFree() const REQUIRES(lockItem) { return ullOrderKey == 0 && !bSuspended && !bDetached; }
};
