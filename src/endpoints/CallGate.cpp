#include "endpoints/CallGate.h"

#include <new>
#include <vector>

#include "endpoints/WaitRecord.h"
#include "genlib/GenLock.h"
#include "genlib/GuidText.h"
#include "genlib/ThreadAnnotations.h"

namespace {
// How long a waiter sleeps between looks when it has no event, and at most
// with one (a wake-up that another waiter's reset took away is caught up).
const DWORD kWaitSliceMs = 20;

// The turns the calling thread holds, in the order it took them (a state
// appears once however often it was taken). Deeper nesting is held but not
// given up by CYield.
constexpr int kMaxTurns = CCallGate::CYield::kMaxTurns;
thread_local CCallGateState* t_apTurns[kMaxTurns];
thread_local int t_nTurns = 0;

}  // namespace

// The gate's state, released by the last of the gate and its running calls.
struct CCallGateState {
  CCallGateState()
      : lRefs(1),
        nWaiters(0),
        dwTurnOwner(0),
        nTurnDepth(0),
        nTurnWaiters(0),
        hEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        hTurnFree(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~CCallGateState() {
    if (hEnded != nullptr) CloseHandle(hEnded);
    if (hTurnFree != nullptr) CloseHandle(hTurnFree);
  }
  CCallGateState(const CCallGateState&) = delete;
  CCallGateState& operator=(const CCallGateState&) = delete;

  void AddRef() { InterlockedIncrement(&lRefs); }
  void Release() {
    if (InterlockedDecrement(&lRefs) == 0) delete this;
  }
  // The running calls under *pGuidKey (any when null) on other threads.
  void Busy(const GUID* pGuidKey, DWORD dwSelf, std::vector<WaitRecord::STarget>* pvecBusy)
      REQUIRES(lock) {
    pvecBusy->clear();
    for (const auto& call : vecRunning) {
      if (call.dwThread == dwSelf) continue;
      if (pGuidKey == nullptr || GenLib::IsSameGuid(call.guidKey, *pGuidKey))
        pvecBusy->push_back(WaitRecord::STarget{call.dwThread, call.ullSerial});
    }
  }

  // Takes the turn nDepth times, waiting while another thread holds it.
  void TakeTurn(int nDepth) {
    const DWORD dwSelf = GetCurrentThreadId();
    bool bWaiting = false;
    for (;;) {
      {
        GenLib::CLockGuard guard(lock);
        if (dwTurnOwner == 0 || dwTurnOwner == dwSelf) {
          if (bWaiting) --nTurnWaiters;
          dwTurnOwner = dwSelf;
          nTurnDepth += nDepth;
          return;
        }
        if (!bWaiting) ++nTurnWaiters;
        bWaiting = true;
      }
      // Auto-reset: each release wakes one waiter; one that finds the turn
      // taken again waits for the next release.
      if (hTurnFree != nullptr)
        WaitForSingleObject(hTurnFree, kWaitSliceMs);
      else
        Sleep(1);
    }
  }
  // Gives the turn up nDepth times (all of it when nDepth is the depth);
  // true when that released it.
  bool LeaveTurn(int nDepth) {
    GenLib::CLockGuard guard(lock);
    nTurnDepth -= nDepth;
    if (nTurnDepth > 0) return false;
    nTurnDepth = 0;
    dwTurnOwner = 0;
    if (nTurnWaiters > 0 && hTurnFree != nullptr) SetEvent(hTurnFree);
    return true;
  }
  int TurnDepth() {
    GenLib::CLockGuard guard(lock);
    return nTurnDepth;
  }

  struct SRunning {
    GUID guidKey;
    DWORD dwThread;
    unsigned long long ullSerial;  // the thread's serial for the call (WaitRecord)
  };

  volatile LONG lRefs;
  GenLib::CGenLock lock;
  // Every running call; a thread may appear twice.
  std::vector<SRunning> vecRunning GUARDED_BY(lock);
  // Threads inside WaitForCalls: only then does the end of a call set hEnded.
  int nWaiters GUARDED_BY(lock);
  // The thread whose turn it is (0: nobody's), how often it took it, and
  // the threads waiting for it.
  DWORD dwTurnOwner GUARDED_BY(lock);
  int nTurnDepth GUARDED_BY(lock);
  int nTurnWaiters GUARDED_BY(lock);
  // Manual-reset; set when a call ends while someone waits. Null when it
  // could not be made: the waiters then look again every few milliseconds.
  HANDLE hEnded;
  // Auto-reset; set when the turn is given up while someone waits for it.
  HANDLE hTurnFree;
};

CCallGate::CCallGate() : m_pState(new (std::nothrow) CCallGateState()) {}

CCallGate::~CCallGate() {
  if (m_pState != nullptr) m_pState->Release();
}

CCallGate::CTurn::CTurn(CCallGate& gate) : m_pState(gate.m_pState) {
  if (m_pState == nullptr) return;
  m_pState->AddRef();
  m_pState->TakeTurn(1);
  bool bListed = false;
  for (int i = 0; i < t_nTurns && i < kMaxTurns; ++i) bListed = bListed || t_apTurns[i] == m_pState;
  if (!bListed) {
    if (t_nTurns < kMaxTurns) t_apTurns[t_nTurns] = m_pState;
    ++t_nTurns;
  }
}

CCallGate::CTurn::~CTurn() {
  if (m_pState == nullptr) return;
  // The outermost hold of this state is the last one listed: holds end in
  // the reverse order of their start.
  if (m_pState->LeaveTurn(1) && t_nTurns > 0) --t_nTurns;
  m_pState->Release();
}

CCallGate::CYield::CYield() : m_nYielded(t_nTurns < kMaxTurns ? t_nTurns : kMaxTurns) {
  for (int i = 0; i < m_nYielded; ++i) {
    m_anDepth[i] = t_apTurns[i]->TurnDepth();
    if (m_anDepth[i] > 0) t_apTurns[i]->LeaveTurn(m_anDepth[i]);
  }
}

CCallGate::CYield::~CYield() {
  // Taken back in the order they were first taken, as often as they were.
  // The list is as it was: the thread ran no callback meanwhile.
  for (int i = 0; i < m_nYielded; ++i)
    if (m_anDepth[i] > 0) t_apTurns[i]->TakeTurn(m_anDepth[i]);
}

CCallGate::CCall::CCall(CCallGate& gate, const GUID& guidKey)
    : m_pState(gate.m_pState), m_ullSerial(WaitRecord::PushCall()) {
  if (m_pState == nullptr) return;
  m_pState->AddRef();
  GenLib::CLockGuard guard(m_pState->lock);
  m_pState->vecRunning.push_back(
      CCallGateState::SRunning{guidKey, GetCurrentThreadId(), m_ullSerial});
}

CCallGate::CCall::~CCall() {
  WaitRecord::PopCall();
  if (m_pState == nullptr) return;
  {
    GenLib::CLockGuard guard(m_pState->lock);
    auto& vecRunning = m_pState->vecRunning;
    for (auto it = vecRunning.end(); it != vecRunning.begin();) {
      --it;
      if (it->ullSerial == m_ullSerial && it->dwThread == GetCurrentThreadId()) {
        vecRunning.erase(it);
        break;
      }
    }
    if (m_pState->nWaiters > 0 && m_pState->hEnded != nullptr) SetEvent(m_pState->hEnded);
  }
  m_pState->Release();
}

bool CCallGate::WaitForCalls(const GUID* pGuidKey) {
  if (m_pState == nullptr) return true;
  const DWORD dwSelf = GetCurrentThreadId();
  std::vector<WaitRecord::STarget> vecBusy;
  {
    // Nothing to wait for: the caller keeps its turns.
    GenLib::CLockGuard guard(m_pState->lock);
    m_pState->Busy(pGuidKey, dwSelf, &vecBusy);
    if (vecBusy.empty()) return true;
  }
  WaitRecord::CWaiting waiting;
  bool bWaiting = false;
  bool bFree = true;
  {
    // A callback waits without its turns: the calls it waits for may need
    // one of them to finish.
    CYield yield;
    for (;;) {
      {
        GenLib::CLockGuard guard(m_pState->lock);
        m_pState->Busy(pGuidKey, dwSelf, &vecBusy);
        if (vecBusy.empty() || !waiting.WaitFor(vecBusy)) {
          bFree = vecBusy.empty();
          if (bWaiting) --m_pState->nWaiters;
          break;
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
  return bFree;
}
