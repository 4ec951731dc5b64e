#include "endpoints/CallGate.h"

#include <new>
#include <utility>
#include <vector>

#include "genlib/GenLock.h"
#include "genlib/GuidText.h"
#include "genlib/ThreadAnnotations.h"

namespace {
// Host callbacks of all endpoints running on this thread (one inside another
// when a callback's call delivers synchronously to another endpoint).
thread_local int t_nCallDepth = 0;
// How long a waiter sleeps between looks when it has no event, and at most
// with one (a wake-up that another waiter's reset took away is caught up).
const DWORD kWaitSliceMs = 20;

}  // namespace

// The gate's state, released by the last of the gate and its running calls.
struct CCallGateState {
  CCallGateState() : lRefs(1), nWaiters(0), hEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CCallGateState() {
    if (hEnded != nullptr) CloseHandle(hEnded);
  }
  CCallGateState(const CCallGateState&) = delete;
  CCallGateState& operator=(const CCallGateState&) = delete;

  void AddRef() { InterlockedIncrement(&lRefs); }
  void Release() {
    if (InterlockedDecrement(&lRefs) == 0) delete this;
  }
  // Whether a call under *pGuidKey (any when null) runs on another thread.
  bool Busy(const GUID* pGuidKey, DWORD dwSelf) REQUIRES(lock) {
    for (const auto& call : vecRunning) {
      if (call.second == dwSelf) continue;
      if (pGuidKey == nullptr || GenLib::IsSameGuid(call.first, *pGuidKey)) return true;
    }
    return false;
  }

  volatile LONG lRefs;
  GenLib::CGenLock lock;
  // (key, thread id) of every running call; a thread may appear twice.
  std::vector<std::pair<GUID, DWORD>> vecRunning GUARDED_BY(lock);
  // Threads inside WaitForCalls: only then does the end of a call set hEnded.
  int nWaiters GUARDED_BY(lock);
  // Manual-reset; set when a call ends while someone waits. Null when it
  // could not be made: the waiters then look again every few milliseconds.
  HANDLE hEnded;
};

CCallGate::CCallGate() : m_pState(new (std::nothrow) CCallGateState()) {}

CCallGate::~CCallGate() {
  if (m_pState != nullptr) m_pState->Release();
}

CCallGate::CCall::CCall(CCallGate& gate, const GUID& guidKey)
    : m_pState(gate.m_pState), m_guidKey(guidKey) {
  ++t_nCallDepth;
  if (m_pState == nullptr) return;
  m_pState->AddRef();
  GenLib::CLockGuard guard(m_pState->lock);
  m_pState->vecRunning.emplace_back(guidKey, GetCurrentThreadId());
}

CCallGate::CCall::~CCall() {
  --t_nCallDepth;
  if (m_pState == nullptr) return;
  {
    GenLib::CLockGuard guard(m_pState->lock);
    const DWORD dwSelf = GetCurrentThreadId();
    auto& vecRunning = m_pState->vecRunning;
    for (auto it = vecRunning.end(); it != vecRunning.begin();) {
      --it;
      if (it->second == dwSelf && GenLib::IsSameGuid(it->first, m_guidKey)) {
        vecRunning.erase(it);
        break;
      }
    }
    if (m_pState->nWaiters > 0 && m_pState->hEnded != nullptr) SetEvent(m_pState->hEnded);
  }
  m_pState->Release();
}

void CCallGate::WaitForCalls(const GUID* pGuidKey) {
  if (InCallback() || m_pState == nullptr) return;
  const DWORD dwSelf = GetCurrentThreadId();
  bool bWaiting = false;
  for (;;) {
    {
      GenLib::CLockGuard guard(m_pState->lock);
      if (!m_pState->Busy(pGuidKey, dwSelf)) {
        if (bWaiting) --m_pState->nWaiters;
        return;
      }
      if (!bWaiting) ++m_pState->nWaiters;
      bWaiting = true;
      if (m_pState->hEnded != nullptr) ResetEvent(m_pState->hEnded);
    }
    if (m_pState->hEnded != nullptr)
      WaitForSingleObject(m_pState->hEnded, kWaitSliceMs);
    else
      Sleep(kWaitSliceMs);
  }
}

bool CCallGate::InCallback() { return t_nCallDepth > 0; }
