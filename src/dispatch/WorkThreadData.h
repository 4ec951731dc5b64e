// _WORK_THREAD_DATA: one worker of the parallel dispatcher, allocated without
// throwing by CParallelPCQueue::NewWorkThreadData and owned by the dispatcher.
//
// Invariant: every record in dqSubscribeItem has the order key the worker is
// serving (OrderKeyOf: its subscription, or its sink), so a worker holds
// records of one subscription only. ullOrderKey is set only by the transfer
// thread when it hands the worker a record, and cleared only by the worker
// when it finds its queue empty after its last callback.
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
  GenLib::CGenLock lockItem;
  CParallelPCQueue* pPCQueue = nullptr;  // the owner, whose stop flag the worker reads
};
