// CCallGate: the host callbacks of one endpoint: whose turn it is, and which
// of them are running, so that the endpoint can call them one at a time
// without holding its map locks.
//
// Why: a host callback may call any operation of its own endpoint (or of
// another one). Run under a map lock, two callbacks that call back in take
// the endpoint's locks in opposite orders and block each other for ever.
// Run outside the locks, the endpoint still keeps two promises: its
// callbacks run one at a time (a host may share one object across the
// topics of an endpoint without a lock of its own), and no callback of a
// subscription, handler or pending request runs once Unsubscribe, Unreceive
// or Uninitialize has returned.
//
// Use, on the thread that delivers: take the endpoint's turn (CTurn) first,
// with no map lock held; then look the entry up under the map lock and
// construct a CCall there (the gate's lock is taken inside the map locks,
// never the other way round); release the map lock and call the host. Both
// end when they go out of scope, also when the callback throws. The turn is
// re-entrant on its thread and is taken by nothing but callbacks, so a
// callback may call any operation of any endpoint. The side that ends a
// subscription erases it under the map lock, releases the lock and calls
// WaitForCalls.
//
// A callback that waits for a reply (SyncSend) gives up every turn its
// thread holds while it waits (CYield) and takes them back before it goes
// on: the reply, or the request it answers, may need a callback of the same
// endpoint.
//
// WaitForCalls waits on any thread, a callback's included, except where the
// wait would close a cycle: a running call it waits for is itself, directly
// or through other callbacks, waiting in WaitForCalls for a call on this
// thread (two callbacks ending each other's subscriptions). The call that
// would close the cycle returns false at once instead; the others in the
// cycle go on waiting and return once the callback that got false returned.
// A call running on the caller's own thread is never waited for.
#pragma once

#include "compat/win32.h"
#include "genlib/GenNonCopyable.h"

// What the gate and its running calls share (CallGate.cpp).
struct CCallGateState;

class CCallGate : public GenLib::CGenNonCopyable {
 public:
  CCallGate();
  ~CCallGate() override;

  // The endpoint's turn, held by the calling thread for the scope. Blocks
  // while another thread holds it; re-entrant. It keeps what it needs of the
  // gate alive by itself, so it may end after the endpoint.
  class CTurn : public GenLib::CGenNonCopyable {
   public:
    explicit CTurn(CCallGate& gate);
    ~CTurn() override;

   private:
    CCallGateState* m_pState;
  };

  // Every turn the calling thread holds, of any endpoint, given up for the
  // scope and taken back, in the order they were taken, when it ends.
  class CYield : public GenLib::CGenNonCopyable {
   public:
    // Turns a thread holds at once that a yield gives up; deeper ones stay.
    static constexpr int kMaxTurns = 8;

    CYield();
    ~CYield() override;

   private:
    int m_nYielded;
    int m_anDepth[kMaxTurns];  // how often each was taken
  };

  // One running host callback under guidKey, on the calling thread; like
  // CTurn it may end after the endpoint.
  class CCall : public GenLib::CGenNonCopyable {
   public:
    CCall(CCallGate& gate, const GUID& guidKey);
    ~CCall() override;

   private:
    CCallGateState* m_pState;
    unsigned long long m_ullSerial;  // this thread's serial for the call
  };

  // Returns once no callback under *pGuidKey (any key when null) runs on
  // another thread: true; false, at once, where waiting would close a cycle
  // (see above).
  bool WaitForCalls(const GUID* pGuidKey);

 private:
  // Shared by the gate and its running calls; null when it could not be
  // allocated (calls then run as they come and nobody waits).
  CCallGateState* m_pState;
};
