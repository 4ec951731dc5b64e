// CParallelPCQueue: the module's IVexaDispatch. Dispatch only queues a copy of
// a delivery; one transfer thread assigns each record to one of five workers
// and the workers decode the Base64 text and call the subscriber.
//
// Order: records of one subscription (of one sink, for records without a
// subscription) are handled by one worker at a time, oldest first, also when
// the subscription moved to a new sink; records of different subscriptions
// run in parallel. The transfer thread is the only consumer of the queue and
// the only thread that assigns work: it gives a record to the worker already
// serving its subscription, else to a free one. A record that no worker can
// take now (its worker holds 100 records or is suspended, or every worker
// serves another subscription) waits in the transfer thread's backlog, with
// the later records of its subscription behind it, while records of other
// subscriptions go on to their workers; the transfer thread waits in 100-ms
// steps, cut short by a worker's progress, only while the backlog holds
// kMaxBacklog records.
//
// A worker whose callback waits for another worker (CWorkerSuspension) is
// suspended: the transfer thread takes its queued records back to the front
// of their backlog, so that they run, in order, on another worker, and gives
// it no subscription until that callback has returned. Records of one
// subscription therefore start in order and one after the other, but a
// later one may start while an earlier one's callback is suspended.
//
// The subscriber's Callback gets a zero-filled buffer of dwDataLen + 1 bytes
// from new (std::nothrow) BYTE[], which it owns from then on and frees with
// delete[]. An exception thrown by a subscriber is caught and logged; the
// worker goes on.
//
// Threads: Initialize and Uninitialize on one controlling thread (the proxy's
// worker); Dispatch on any thread. The owner calls Uninitialize before the
// destructor, which does not stop threads. A stopped dispatcher is not started
// again; records it still held are discarded without a callback.
//
// Every record accepted by Dispatch is counted in CDeliveryTracker until its
// callback returned or it was discarded. A worker drops, without a callback,
// a record whose subscription has ended or whose subscriber is retired.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <string>

#include "compat/win32.h"
#include "dispatch/IVexaDispatch.h"
#include "dispatch/WorkThreadData.h"
#include "genlib/GenLock.h"
#include "genlib/GenPCQueue.h"

class CParallelPCQueue : public IVexaDispatch {
 public:
  CParallelPCQueue();
  ~CParallelPCQueue() override;

  int Initialize() override;
  void Uninitialize() override;
  int Dispatch(const _VEXA_CALLBACK_ITEM& item) override;

 private:
  friend class CWorkerSuspension;

  typedef GenLib::TGenPCQueueEx<_VEXA_CALLBACK_ITEM, 100000,
                                GenLib::TPCQueueExNullFilter<_VEXA_CALLBACK_ITEM>,
                                GenLib::TPCQueueExNullComparer<_VEXA_CALLBACK_ITEM>>
      TCallbackQueue;

  bool InitWorkThread();
  void UnInitWorkThread();
  _WORK_THREAD_DATA* NewWorkThreadData();
  void DelWorkThreadData(_WORK_THREAD_DATA* pWorkThreadData);
  bool InitTransferThread();
  void UnInitTransferThread();
  void NotifyWorkThreadExit(HANDLE hThread);
  // Wakes the thread being stopped out of its idle wait once the exit flag
  // is set, so that a stop takes as long as the callbacks still running.
  void WakeForExit(HANDLE hThread);
  // Drops every record still waiting for the transfer thread (after it ended).
  void DiscardQueuedItems();
  bool IsValidVexaItem(const _VEXA_CALLBACK_ITEM& item) const;

  // Thread routines: the transfer thread gets the dispatcher, a worker its data.
  static unsigned __stdcall TransferThreadRoutine(void* pParam);
  static unsigned __stdcall WorkThreadRoutine(void* pParam);

  // Transfer thread only. Gives the record to the worker serving its
  // subscription, else to a free one; false when none can take it now.
  bool TryPlace(const _VEXA_CALLBACK_ITEM& item);
  // The record goes to a worker, or behind the records of its subscription
  // that wait in the backlog.
  void PlaceOrHold(const _VEXA_CALLBACK_ITEM& item);
  // Takes the queued records of suspended workers back into the backlog and
  // hands on what the workers can take now.
  void MoveBacklog();
  // Drops the backlog (after the transfer thread ended).
  void DiscardBacklog();
  // false when the dispatcher is stopping.
  bool LoopDrainSubscribeItem(_WORK_THREAD_DATA* pWorkThreadData);
  // Decodes the record's text and calls its subscriber. The record's share
  // of the text is let go before the call: the subscriber (the host, and
  // whatever it sends from there) never runs with the text still held.
  void InvokeCallback(_VEXA_CALLBACK_ITEM& item);
  // Decodes cchText bytes of Base64 text (one byte per character) into a
  // new zero-filled buffer with at least one byte behind the decoded ones.
  int Base64Decode(const char* pszText, size_t cchText, DWORD* pdwDataLen, BYTE** ppData);
  void LogVexaSubscribeItem(const _VEXA_CALLBACK_ITEM& item);

  bool IsExiting() const { return m_bExit.load(); }
  // The transfer thread's wait while no worker can take its record: the
  // 100-ms step, cut short when a worker makes progress.
  void WaitForWorkerProgress();
  // Any worker: tells the transfer thread that a held record may move now.
  void SignalWorkerProgress();

  int m_nWorkThreadCount;
  // Worker thread handle -> its data, ascending by handle: the search order.
  // Changed only while no transfer thread exists; read by it without a lock.
  std::map<HANDLE, _WORK_THREAD_DATA*> m_mapWorkThreadInfo;
  std::atomic<bool> m_bExit;
  // Records no worker could take yet, by order key, oldest first; the
  // transfer thread's own, and emptied only once it has ended.
  std::map<ULONGLONG, std::deque<_VEXA_CALLBACK_ITEM>> m_mapBacklog;
  size_t m_nBacklog;
  // Set while the backlog holds records: Dispatch then wakes the transfer
  // thread out of its wait for a worker's progress.
  std::atomic<bool> m_bBacklog;
  // Set with m_hWorkerProgress: a worker took a record, became free or was
  // suspended since the transfer thread last walked the backlog. Nothing
  // else lets a held record move, so the walk waits for it instead of
  // running for every new record.
  std::atomic<bool> m_bWorkerProgress;
  // Workers suspended now (CWorkerSuspension); changed under m_lockSuspend,
  // so that the last one is never suspended; read without it by the
  // transfer thread, which looks at the workers only while one is.
  std::atomic<int> m_nSuspended;
  GenLib::CGenLock m_lockSuspend;
  HANDLE m_hTransferThread;
  // True while no transfer thread runs (before its start, after its join).
  std::atomic<bool> m_bTransferEnded;
  // Set by a worker each time it takes a record or becomes free (auto-reset;
  // the transfer thread is its only waiter). May be null: plain steps then.
  HANDLE m_hWorkerProgress;
  TCallbackQueue m_queueVexaCallback;
  // Held by Dispatch around its Produce and by Uninitialize while it empties
  // the queue, so that no record enters after the queue was emptied.
  GenLib::CGenLock m_lockDispatch;

  // Numbers the records in the transfer lines, process-wide, from 1.
  static std::atomic<LONG> s_lTransferCount;
};
