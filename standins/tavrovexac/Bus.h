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
//   text and its length. A text a durable transport marked is delivered
//   only when the transport claims it at that moment. The callback runs
//   without any lock of the library held, so it may call back into the
//   library; Unsubscribe and CloseSink do not wait for a callback already
//   running.
// - Shutdown (DllRelease, and unloading) closes everything, discards pending
//   deliveries and ends the delivery thread, so no callback runs afterwards.
// Every member is safe from any thread.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Transport.h"
#include "genlib/Mutex.h"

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
  HRESULT OnClaimedText(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText,
                        const CTextMark& mark) override;

 private:
  CBus();
  ~CBus() override;

  struct CGuidHash {
    size_t operator()(const GUID& guid) const {
      uint64_t a = 0, b = 0;
      memcpy(&a, &guid, sizeof a);
      memcpy(&b, reinterpret_cast<const char*>(&guid) + sizeof a, sizeof b);
      uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
      return static_cast<size_t>(h ^ (h >> 31));
    }
  };
  struct CGuidEqual {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) == 0; }
  };
  struct CTopic {
    GUID guid;
    VEXAC_HANDLE hBus;
    DWORD dwSinks;  // sinks subscribed through this handle
  };
  struct CSink {
    PFN_VEXAC_DELIVERY pfnDelivery;
    void* pContext;
    VEXAC_HANDLE hTopic;  // 0 while not subscribed
    DWORD dwIndex;        // while subscribed: its place in the topic's m_mapSubscribers list
  };
  struct CDelivery {
    GUID guidTopic;
    VEXAC_HANDLE hSink;  // 0: every subscriber of the topic
    DWORD dwValid;
    DWORD dwReserved1;
    DWORD dwReserved2;
    std::shared_ptr<const std::wstring> spText;  // null: a null text of dwTextLen
    DWORD dwTextLen;
    CTextMark mark;  // pfnClaim null: delivered unclaimed
  };
  struct CTarget {
    VEXAC_HANDLE hSink;
    PFN_VEXAC_DELIVERY pfnDelivery;
  };

  VEXAC_HANDLE NewHandle() REQUIRES(m_mutex);
  void CloseTopicLocked(VEXAC_HANDLE hTopic) REQUIRES(m_mutex);
  bool UnsubscribeLocked(VEXAC_HANDLE hSink, CSink& sink) REQUIRES(m_mutex);

  HRESULT Enqueue(CDelivery&& delivery);
  void Run();
  void Deliver(const CDelivery& delivery, std::vector<CTarget>& vecTargets);

  GenLib::CMutex m_mutex;  // handles, subscriptions, transport
  DWORD m_dwNextHandle GUARDED_BY(m_mutex) = 1;
  // Set once the counter has passed its last value: only then can the next
  // value still be open.
  bool m_bHandlesWrapped GUARDED_BY(m_mutex) = false;
  std::unordered_map<VEXAC_HANDLE, bool> m_mapBuses GUARDED_BY(m_mutex);
  std::unordered_map<VEXAC_HANDLE, CTopic> m_mapTopics GUARDED_BY(m_mutex);
  std::unordered_map<VEXAC_HANDLE, CSink> m_mapSinks GUARDED_BY(m_mutex);
  // The sinks of each topic, hashed like the handle tables beside it. A sink
  // that unsubscribes gives its place to the last one, so no other
  // subscriber of the topic is looked at.
  std::unordered_map<GUID, std::vector<VEXAC_HANDLE>, CGuidHash, CGuidEqual> m_mapSubscribers
      GUARDED_BY(m_mutex);
  DWORD m_dwSubscriptions GUARDED_BY(m_mutex) = 0;
  DWORD m_dwMessageId GUARDED_BY(m_mutex) = 0;
  std::shared_ptr<ITransport> m_spTransport GUARDED_BY(m_mutex);

  GenLib::CMutex m_qMutex;  // delivery queue and thread
  GenLib::CCondVar m_cvQueue;
  GenLib::CCondVar m_cvIdle;
  std::deque<CDelivery> m_queue GUARDED_BY(m_qMutex);
  bool m_bBusy GUARDED_BY(m_qMutex) = false;
  bool m_bIdle GUARDED_BY(m_qMutex) = false;  // the thread sleeps on m_cvQueue
  bool m_bStop GUARDED_BY(m_qMutex) = false;
  DWORD m_dwSequence GUARDED_BY(m_qMutex) = 0;
  std::thread m_thread GUARDED_BY(m_qMutex);
  std::atomic<bool> m_bAbort{false};
};

}  // namespace tavrovexac
