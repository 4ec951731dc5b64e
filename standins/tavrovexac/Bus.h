// The stand-in's bus core: one per process. It hands out the 32-bit handles
// of buses, topics and sinks, keeps which sink is subscribed to which topic,
// and runs the one delivery thread that calls the sinks' callbacks.
//
// - Handles are never reused while open (one counter for all kinds, 0
//   skipped, open values skipped after wrapping). Closing an unknown or
//   already closed handle returns E_INVALIDARG and changes nothing.
// - Bad handles give E_INVALIDARG, null out-pointers and null callbacks
//   E_POINTER; out-values are written only on success.
// - Closing a bus closes the topics opened through it; closing a topic or a
//   sink ends the subscriptions through it. A sink has at most one topic.
// - Publish copies the text and hands it to the transport; deliveries happen
//   on the delivery thread, in arrival order, to every sink subscribed to the
//   topic when the delivery is made, with the valid flag 1, a running
//   sequence number and 0 as the two values the module does not read, the
//   text and its length. The callback runs without any lock of
//   the library held, so it may call back into the library; Unsubscribe and
//   CloseSink do not wait for a callback already running.
// - Shutdown (DllRelease, and unloading) closes everything, discards pending
//   deliveries and ends the delivery thread, so no callback runs afterwards.
// Every member is safe from any thread.
#pragma once

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Transport.h"

namespace tavrovexac {

class CBus : public ITransportReceiver {
 public:
  static CBus& Get();

  HRESULT OpenBus(VEXAC_HANDLE* phBus);
  HRESULT CloseBus(VEXAC_HANDLE hBus);
  HRESULT HealthCheck(VEXAC_HANDLE hBus, DWORD* pdwState);
  HRESULT OpenTopic(VEXAC_HANDLE hBus, const GUID* pTopic, VEXAC_HANDLE* phTopic);
  HRESULT CloseTopic(VEXAC_HANDLE hTopic);
  HRESULT CreateSink(PFN_VEXAC_DELIVERY pfnDelivery, void* pContext, VEXAC_HANDLE* phSink);
  HRESULT CloseSink(VEXAC_HANDLE hSink);
  HRESULT Subscribe(VEXAC_HANDLE hTopic, VEXAC_HANDLE hSink);
  // S_FALSE when the sink was not subscribed.
  HRESULT Unsubscribe(VEXAC_HANDLE hSink);
  HRESULT Publish(VEXAC_HANDLE hTopic, const WCHAR* pwszText, DWORD dwTextLen, DWORD* pdwMessageId);
  void Shutdown();

  // Test control: one delivery to an open sink with the given arguments; a
  // null text stays null.
  HRESULT Inject(VEXAC_HANDLE hSink, DWORD dwValid, DWORD dwReserved1, DWORD dwReserved2,
                 const WCHAR* pwszText, DWORD dwTextLen);
  bool WaitIdle(DWORD dwTimeoutMs);
  void CountOpen(DWORD* pdwBuses, DWORD* pdwTopics, DWORD* pdwSinks, DWORD* pdwSubscriptions);

  HRESULT OnText(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText) override;

 private:
  CBus();
  ~CBus() override;

  struct CGuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
  };
  struct CTopic {
    GUID guid;
    VEXAC_HANDLE hBus;
  };
  struct CSink {
    PFN_VEXAC_DELIVERY pfnDelivery;
    void* pContext;
    VEXAC_HANDLE hTopic;  // 0 while not subscribed
  };
  struct CDelivery {
    GUID guidTopic;
    VEXAC_HANDLE hSink;  // 0: every subscriber of the topic
    DWORD dwValid;
    DWORD dwReserved1;
    DWORD dwReserved2;
    std::shared_ptr<const std::wstring> spText;  // null: a null text of dwTextLen
    DWORD dwTextLen;
  };
  struct CTarget {
    VEXAC_HANDLE hSink;
    PFN_VEXAC_DELIVERY pfnDelivery;
  };

  // Under m_mutex.
  VEXAC_HANDLE NewHandle();
  void CloseTopicLocked(VEXAC_HANDLE hTopic);
  bool UnsubscribeLocked(VEXAC_HANDLE hSink, CSink& sink);

  HRESULT Enqueue(CDelivery&& delivery);
  void Run();
  void Deliver(const CDelivery& delivery, std::vector<CTarget>& vecTargets);

  std::mutex m_mutex;  // handles, subscriptions, transport
  DWORD m_dwNextHandle = 1;
  std::unordered_map<VEXAC_HANDLE, bool> m_mapBuses;
  std::unordered_map<VEXAC_HANDLE, CTopic> m_mapTopics;
  std::unordered_map<VEXAC_HANDLE, CSink> m_mapSinks;
  std::map<GUID, std::vector<VEXAC_HANDLE>, CGuidLess> m_mapSubscribers;
  DWORD m_dwSubscriptions = 0;
  DWORD m_dwMessageId = 0;
  std::shared_ptr<ITransport> m_spTransport;

  std::mutex m_qMutex;  // delivery queue and thread
  std::condition_variable m_cvQueue;
  std::condition_variable m_cvIdle;
  std::deque<CDelivery> m_queue;
  bool m_bBusy = false;
  bool m_bStop = false;
  DWORD m_dwSequence = 0;
  std::thread m_thread;
  std::atomic<bool> m_bAbort{false};
};

}  // namespace tavrovexac
