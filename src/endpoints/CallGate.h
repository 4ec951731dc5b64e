// CCallGate: which host callbacks of one endpoint are running, so that the
// endpoint can call them without holding its map locks.
//
// Why: a host callback may call any operation of its own endpoint (or of
// another one). Run under a map lock, two callbacks that call back in take
// the endpoint's locks in opposite orders and block each other for ever, and
// a callback that waits (SyncSend) keeps every other callback of the map
// waiting with it. Run outside the locks, the endpoint still has to keep its
// promise that no callback of a subscription, handler or pending request runs
// once Unsubscribe, Unreceive or Uninitialize has returned: those wait here.
//
// Use: look the entry up under the map lock and construct a CCall there (the
// gate's lock is taken inside the map locks, never the other way round), then
// release the map lock and call the host; the CCall ends when it goes out of
// scope, also when the callback throws. The side that ends a subscription
// erases it under the map lock, releases the lock and calls WaitForCalls.
//
// WaitForCalls called on a thread that runs a host callback of any endpoint
// returns at once: the other callback may itself be waiting for this thread
// (two callbacks ending each other's subscriptions), so such a caller gets no
// such promise for callbacks on other threads. Its own callback is running
// anyway.
#pragma once

#include "compat/win32.h"
#include "genlib/GenNonCopyable.h"

// What the gate and its running calls share (CallGate.cpp).
struct CCallGateState;

class CCallGate : public GenLib::CGenNonCopyable {
 public:
  CCallGate();
  ~CCallGate() override;

  // One running host callback under guidKey, on the calling thread. It keeps
  // what it needs of the gate alive by itself, so it may end after the
  // endpoint (a callback that destroyed its own endpoint).
  class CCall : public GenLib::CGenNonCopyable {
   public:
    CCall(CCallGate& gate, const GUID& guidKey);
    ~CCall() override;

   private:
    CCallGateState* m_pState;
    GUID m_guidKey;
  };

  // Returns once no callback under *pGuidKey (any key when null) runs on
  // another thread; at once on a thread that runs a host callback (see above).
  void WaitForCalls(const GUID* pGuidKey);

  // Whether the calling thread is running a host callback of any endpoint.
  static bool InCallback();

 private:
  // Shared by the gate and its running calls; null when it could not be
  // allocated (calls are then not tracked and nobody waits).
  CCallGateState* m_pState;
};
