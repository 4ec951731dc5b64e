// CWorkerSuspension: a dispatcher worker whose callback waits for something
// that only another worker can deliver (a SyncSend waiting for its reply).
//
// For the scope the worker is suspended: the dispatcher takes it off its
// subscription, hands the records that wait behind it, in their order, to a
// worker that can run them, and gives it no new subscription until the
// callback has returned. So a reply is delivered as long as one worker is not
// suspended. The last such worker is never suspended (State() is
// eLastWorker): every reply would have to wait for a callback that waits for
// one. On any other thread nothing happens (eNotWorker).
//
// Stopping() tells a suspended wait that the dispatcher is being stopped:
// nothing will be delivered any more, and the stop waits for this worker.
#pragma once

#include "genlib/GenNonCopyable.h"

struct _WORK_THREAD_DATA;

class CWorkerSuspension : public GenLib::CGenNonCopyable {
 public:
  enum EState { eNotWorker, eSuspended, eLastWorker };

  CWorkerSuspension();
  ~CWorkerSuspension() override;

  EState State() const { return m_eState; }
  bool Stopping() const;

 private:
  _WORK_THREAD_DATA* m_pWorker;  // the calling worker while suspended, else null
  EState m_eState;
};
