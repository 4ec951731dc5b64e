// CParallelPCQueue: the module's IVexaDispatch. Dispatch only queues a copy of
// a delivery; one transfer thread assigns each record to one of five workers
// and the workers decode the Base64 text and call the subscriber.
//
// Order: records of one subscription (of one sink, for records without a
// subscription) are handled by one worker at a time, oldest first, also when
// the subscription moved to a new sink; records of different subscriptions
// run in parallel. The transfer thread is the only consumer of the queue and
// the only thread that assigns work: it gives a record to the worker already
// serving its subscription, else to a free one,
// and waits in 100-ms steps while all workers serve other sinks or the chosen
// worker already holds 100 records.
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

  _WORK_THREAD_DATA* SearchUsedWorkThread(const _VEXA_CALLBACK_ITEM& item);
  _WORK_THREAD_DATA* SearchBusyWorkThread(const _VEXA_CALLBACK_ITEM& item);
  _WORK_THREAD_DATA* SearchFreedWorkThread();
  // Appends the record to the worker's records; *pbWasEmpty tells whether it
  // had none before. The worker drains until it finds none under the lock, so
  // only a record added to an empty sequence needs its wake-up.
  bool InsertVexaSubItem(_WORK_THREAD_DATA* pWorkThreadData, const _VEXA_CALLBACK_ITEM& item,
                         bool* pbWasEmpty);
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

  int m_nWorkThreadCount;
  // Worker thread handle -> its data, ascending by handle: the search order.
  // Changed only while no transfer thread exists; read by it without a lock.
  std::map<HANDLE, _WORK_THREAD_DATA*> m_mapWorkThreadInfo;
  std::atomic<bool> m_bExit;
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
