// _VEXA_BIZ_ITEM: one bus operation a requesting thread asks the proxy's
// worker to carry out, and _VEXA_SUBSCRIBER_ITEM: one entry of the proxy's
// subscription registry.
//
// Ownership of a _VEXA_BIZ_ITEM: it lives on the requesting thread's stack for
// the whole request; the queue holds only its address. The requester fills it
// before it is queued; the worker owns it from Consume until it has written
// nRet and set bDone, and never touches it again afterwards (it signals
// hEvent from its own copy of the handle); the requester returns only after
// hEvent was signalled. The event is the
// proxy's, lent for the request and reused by later ones, so the worker
// signals it exactly once per record. spData is one more share
// of the caller's payload (never a copy); the worker lets it go as soon as
// it has encoded the bytes.
#pragma once

#include <atomic>

#include "compat/win32.h"
#include "dispatch/IVexaDispatch.h"
#include "genlib/SharedBytes.h"
#include "vexaep/vexaep.h"

// nType values.
enum EVexaBizType { kVexaBizPublish = 1, kVexaBizSubscribe = 2, kVexaBizUnsubscribe = 3 };

struct _VEXA_BIZ_ITEM {
  int nType = 0;                                     // EVexaBizType
  GUID guid = {};                                    // the topic
  HANDLE hEvent = nullptr;                           // completion event, auto-reset
  int nRet = VEXAEP_E_FAIL;                          // result, written by the worker
  ISubscribeCallback* pSubscribeCallback = nullptr;  // subscribe/unsubscribe: the subscriber
  void* pContext = nullptr;                          // always null from the proxy's requests
  GenLib::TSharedBytes spData;                       // publish: the payload, shared
  DWORD nDataLen = 0;                                // publish: payload length in bytes
  // Set by the worker after nRet and just before it signals hEvent, so the
  // requester may wait a moment without sleeping (a hint: it still takes
  // the signal through hEvent, and the record is its own only after that).
  std::atomic<bool> bDone{false};
};

// A registry entry, keyed by the sink handle of its bus subscription. The
// subscriber is not owned and never called by the proxy itself.
struct _VEXA_SUBSCRIBER_ITEM {
  GUID guid;
  ISubscribeCallback* pSubscribeCallback;
  void* pContext;
  // Shared with every record delivered for the entry; it moves with the entry
  // to a renewed sink and is ended when the entry goes. May be null.
  TSubscriptionRef spSubscription;
};
