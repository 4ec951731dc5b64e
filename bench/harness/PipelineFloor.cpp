/*
 * Times messages through a chain of threads that only hand them on: publishers, Worker, Delivery,
 * Transfer and DispatchWorker, joined by queues or lists under a mutex. A publisher's record
 * crosses as a pointer to Worker alone, which copies it into a message and signals the publisher,
 * so earlier messages may still be on their way when the next record is made. Run opens the gate,
 * waits for the last message or a deadline, and reads the clock before it stops and joins the
 * threads. Counters and stop flags are never reset, so a pipeline serves one run.
 */
#include "PipelineFloor.h"

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "Common.h"
#include "compat/win32.h"
#include "genlib/GenPCQueue.h"
#include "genlib/Mutex.h"
#include "genlib/SpinWait.h"

namespace vexa_bench {
namespace {

// Travels in uPublisher to end Transfer, so no publisher may have this index.
constexpr uint32_t kStopMark = 0xFFFFFFFFu;
// The proxy's requester waits this long for its record without sleeping
// before it blocks on its event (src/bus/VexaEPProxy.cpp), and so does the
// floor's publisher where it models that.
constexpr uint32_t kCompletionSpinMicros = 200;

// A publication on its way to the worker: lives on the publisher's stack.
struct CRequest {
  HANDLE hEvent = nullptr;
  std::atomic<bool> bDone{false};
  uint32_t uPublisher = 0;
  uint32_t uSeq = 0;
};

// A message after the worker: carried by value.
struct CMessage {
  uint32_t uPublisher = 0;
  uint32_t uSeq = 0;
};

class CPipeline {
 public:
  // The go event is manual-reset, so one SetEvent lets every publisher through, even one that
  // reaches its wait late. The work event is auto-reset for its single waiter.
  CPipeline(size_t nPublishers, size_t nPerPublisher, bool bSpin)
      : m_nPublishers(nPublishers),
        m_bSpin(bSpin),
        m_nPerPublisher(nPerPublisher),
        m_vecNextSeq(nPublishers, 0),
        m_hGo(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_hWork(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  ~CPipeline() {
    CloseHandle(m_hGo);
    CloseHandle(m_hWork);
  }

  PipelineFloorResult Run() {
    std::vector<std::thread> vecThreads;
    vecThreads.emplace_back([this] { Worker(); });
    vecThreads.emplace_back([this] { Delivery(); });
    vecThreads.emplace_back([this] { Transfer(); });
    vecThreads.emplace_back([this] { DispatchWorker(); });
    for (size_t p = 0; p < m_nPublishers; ++p)
      vecThreads.emplace_back([this, p] { Publisher(static_cast<uint32_t>(p)); });

    const size_t nTotal = m_nPublishers * m_nPerPublisher;
    const Usage u0 = Usage::Now();
    const uint64_t t0 = NowNs();
    SetEvent(m_hGo);
    {
      GenLib::CMutexLock lock(m_doneMutex);
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      // A message lost on the way would keep the count short for good; the deadline ends the wait
      // and the shortfall shows in nLost.
      while (m_nDelivered < nTotal && m_cvDone.WaitUntil(m_doneMutex, deadline)) {
      }
    }
    const uint64_t t1 = NowNs();
    const Usage du = Usage::Now() - u0;
    Stop();
    for (std::thread& t : vecThreads) t.join();

    PipelineFloorResult r;
    const double dDelivered = static_cast<double>(m_nInOrder.load());
    r.dDeliveredPerSec = dDelivered / (static_cast<double>(t1 - t0) / 1e9);
    r.dCpuUsPerMsg = du.dCpuUs / dDelivered;
    r.dVcswPerMsg = static_cast<double>(du.nVcsw) / dDelivered;
    r.nLost = nTotal - m_nInOrder.load();
    return r;
  }

 private:
  void Publisher(uint32_t uPublisher) {
    WaitForSingleObject(m_hGo, INFINITE);
    // One completion event per publishing thread, used again for each record.
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (size_t i = 0; i < m_nPerPublisher; ++i) {
      CRequest request;
      request.hEvent = hEvent;
      request.uPublisher = uPublisher;
      request.uSeq = static_cast<uint32_t>(i);
      // The queue holds the address of this stack record, so the loop must not go round before
      // Worker is done with it. Giving up here leaves this publisher's remaining messages
      // unpublished, and they count as lost.
      if (!m_queueRequests.Produce(&request, 500)) break;
      if (m_bSpin) GenLib::SpinUntilSet(request.bDone, kCompletionSpinMicros);
      // Needed even when the spin saw bDone: it uses up the signal, which would otherwise end the
      // wait for the next record too early.
      WaitForSingleObject(hEvent, INFINITE);
    }
    CloseHandle(hEvent);
  }

  void Worker() {
    while (!m_bStop.load()) {
      CRequest* pRequest = nullptr;
      if (!m_queueRequests.Consume(pRequest, 200)) continue;
      // Handing on before completing keeps each publisher's messages in order, since its next
      // record cannot exist yet.
      HandToDelivery(CMessage{pRequest->uPublisher, pRequest->uSeq});
      // The record is the publisher's again once the flag is set.
      const HANDLE hEvent = pRequest->hEvent;
      pRequest->bDone.store(true, std::memory_order_release);
      SetEvent(hEvent);
    }
  }

  void HandToDelivery(const CMessage& message) {
    bool bWake = false;
    {
      GenLib::CMutexLock lock(m_deliveryMutex);
      m_dqDelivery.push_back(message);
      // Taking the flag and clearing it under one lock makes a burst signal a sleeping Delivery
      // once, not once per message.
      bWake = m_bDeliveryIdle;
      m_bDeliveryIdle = false;
    }
    if (bWake) m_cvDelivery.Signal();
  }

  void Delivery() {
    std::deque<CMessage> batch;
    GenLib::CMutexLock lock(m_deliveryMutex);
    for (;;) {
      while (!m_bDeliveryStop && m_dqDelivery.empty()) {
        m_bDeliveryIdle = true;
        m_cvDelivery.Wait(m_deliveryMutex);
      }
      m_bDeliveryIdle = false;
      if (m_bDeliveryStop) break;
      // The batch is empty here, so the swap takes all waiting messages and leaves an empty list
      // behind.
      batch.swap(m_dqDelivery);
      // Produce may block on a full queue; holding the mutex meanwhile would stall Worker in
      // HandToDelivery.
      lock.Unlock();
      for (const CMessage& message : batch) m_queueTransfer.Produce(message, 3000);
      batch.clear();
      lock.Lock();
    }
  }

  void Transfer() {
    for (;;) {
      CMessage message;
      if (!m_queueTransfer.Consume(message, 3000)) continue;
      if (message.uPublisher == kStopMark) break;
      bool bWasIdle = false;
      {
        GenLib::CMutexLock lock(m_workMutex);
        // Only the step from empty to one message sets the event. Later ones need none, because
        // DispatchWorker pops until it finds the list empty under this same mutex.
        bWasIdle = m_dqWork.empty();
        m_dqWork.push_back(message);
      }
      if (bWasIdle) SetEvent(m_hWork);
    }
  }

  void DispatchWorker() {
    while (!m_bStop.load()) {
      WaitForSingleObject(m_hWork, 200);
      for (;;) {
        CMessage message;
        {
          GenLib::CMutexLock lock(m_workMutex);
          if (m_dqWork.empty()) break;
          message = m_dqWork.front();
          m_dqWork.pop_front();
        }
        Deliver(message);
      }
    }
  }

  // The subscriber: counts messages that arrive in their publisher's order.
  void Deliver(const CMessage& message) {
    // After a gap the expected number stays put: arrivals 0, 1, 3, 4 count two in order and two
    // lost, though all four raise m_nDelivered.
    if (m_vecNextSeq[message.uPublisher] == message.uSeq) {
      ++m_vecNextSeq[message.uPublisher];
      ++m_nInOrder;
    }
    GenLib::CMutexLock lock(m_doneMutex);
    if (++m_nDelivered == m_nPublishers * m_nPerPublisher) m_cvDone.SignalAll();
  }

  // Each thread is released in its own way: Worker sees m_bStop after a timed Consume, Delivery
  // has a flag set under its mutex so that it cannot slip between test and wait, and Transfer gets
  // the mark. The last SetEvent spares DispatchWorker the rest of its timed wait, and m_bStop must
  // be set before it.
  void Stop() {
    m_bStop = true;
    {
      GenLib::CMutexLock lock(m_deliveryMutex);
      m_bDeliveryStop = true;
    }
    m_cvDelivery.SignalAll();
    m_queueTransfer.Produce(CMessage{kStopMark, 0}, 3000);
    SetEvent(m_hWork);
  }

  const size_t m_nPublishers;
  const bool m_bSpin;
  const size_t m_nPerPublisher;
  std::vector<uint32_t> m_vecNextSeq;  // the dispatcher worker's only
  std::atomic<size_t> m_nInOrder{0};
  std::atomic<bool> m_bStop{false};
  HANDLE m_hGo;
  HANDLE m_hWork;

  GenLib::TGenPCQueueImpl<CRequest*, 0x100000> m_queueRequests;

  GenLib::CMutex m_deliveryMutex;
  GenLib::CCondVar m_cvDelivery;
  std::deque<CMessage> m_dqDelivery GUARDED_BY(m_deliveryMutex);
  bool m_bDeliveryIdle GUARDED_BY(m_deliveryMutex) = false;
  bool m_bDeliveryStop GUARDED_BY(m_deliveryMutex) = false;

  GenLib::TGenPCQueueEx<CMessage, 100000> m_queueTransfer;

  GenLib::CMutex m_workMutex;
  std::deque<CMessage> m_dqWork GUARDED_BY(m_workMutex);

  GenLib::CMutex m_doneMutex;
  GenLib::CCondVar m_cvDone;
  size_t m_nDelivered GUARDED_BY(m_doneMutex) = 0;
};

}  // namespace

PipelineFloorResult RunPipelineFloor(size_t nPublishers, size_t nPerPublisher, bool bSpin) {
  CPipeline pipeline(nPublishers, nPerPublisher, bSpin);
  return pipeline.Run();
}

}  // namespace vexa_bench
