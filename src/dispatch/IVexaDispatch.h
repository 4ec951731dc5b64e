// IVexaDispatch: the dispatcher that carries deliveries from the bus client
// library's thread to subscribers, and _VEXA_CALLBACK_ITEM, one delivery.
//
// The proxy owns one dispatcher. It calls Initialize and Uninitialize on its
// worker thread and Dispatch on the bus client library's delivery thread.
// Dispatch keeps its own copy of the record (with its own share of the text)
// before it returns, so the caller may drop its copy at once.
#pragma once

#include <atomic>
#include <memory>

#include "compat/win32.h"
#include "vexaep/vexaep.h"

// A delivered Base64 text as one byte per character (see
// GenLib::Base64BytesFromWide: a quarter of the wide text's size on POSIX),
// zero-terminated, under shared ownership; freed with the array release
// when the last record that shares it goes.
typedef std::shared_ptr<char[]> TSharedText;

// One subscription as the dispatcher sees it, shared by the proxy's registry
// entry and every record delivered for it. The key orders its deliveries: it
// stays the same when the subscription moves to a new sink (the bus was
// reopened) and is never given to another subscription. bEnded is set once
// the subscription was cancelled; records still held for it are dropped
// instead of being handed to whatever subscribes later.
struct _VEXA_SUBSCRIPTION {
  explicit _VEXA_SUBSCRIPTION(ULONGLONG ullKey) : ullOrderKey(ullKey), bEnded(false) {}
  const ULONGLONG ullOrderKey;  // at least 2^32, so it never equals a sink handle
  std::atomic<bool> bEnded;
};
typedef std::shared_ptr<_VEXA_SUBSCRIPTION> TSubscriptionRef;

// One delivery, copied by value wherever it travels. The subscriber is not
// owned. A record is complete when hVexaSink, pSubscribeCallback, the text
// pointer of pData and uiLength are all non-zero.
struct _VEXA_CALLBACK_ITEM {
  DWORD hVexaSink = 0;                               // sink the delivery arrived on
  ISubscribeCallback* pSubscribeCallback = nullptr;  // subscriber to call
  GUID guid = {};                                    // topic of the subscription
  TSharedText pData;                                 // Base64 text, zero-terminated
  DWORD uiLength = 0;                                // characters, without the zero
  void* pContext = nullptr;                          // passed through unchanged
  // The subscription it was delivered for; without one (records made by hand)
  // the sink alone orders the record and it is never dropped as ended.
  TSubscriptionRef spSubscription;
};

// What keeps the order of a record: its subscription's key, else its sink.
inline ULONGLONG OrderKeyOf(const _VEXA_CALLBACK_ITEM& item) {
  return item.spSubscription != nullptr ? item.spSubscription->ullOrderKey
                                        : static_cast<ULONGLONG>(item.hVexaSink);
}

// Whether the record's subscription was cancelled after it was delivered.
inline bool IsSubscriptionEnded(const _VEXA_CALLBACK_ITEM& item) {
  return item.spSubscription != nullptr && item.spSubscription->bEnded.load();
}

class IVexaDispatch {
 public:
  virtual ~IVexaDispatch() {}
  // 0, or VEXAEP_E_FAIL when a thread or its data failed to start (everything
  // started is stopped again). Proxy worker thread only.
  virtual int Initialize() = 0;
  // Stops every thread of the dispatcher; pending deliveries are discarded.
  // Waits for a running callback to return. Proxy worker thread only.
  virtual void Uninitialize() = 0;
  // 0 when queued; VEXAEP_E_FAIL when the record is incomplete, the dispatcher
  // has stopped, or the queue stayed full through its time-outs. Any thread.
  virtual int Dispatch(const _VEXA_CALLBACK_ITEM& item) = 0;
};
