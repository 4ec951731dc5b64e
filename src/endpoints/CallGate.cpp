#include "endpoints/CallGate.h"

#include <cstring>

namespace {
// Host callbacks of all endpoints running on this thread (one inside another
// when a callback's call delivers synchronously to another endpoint).
thread_local int t_nCallDepth = 0;
// How long a waiter sleeps between looks when it has no event, and at most
// with one (a wake-up that another waiter's reset took away is caught up).
const DWORD kWaitSliceMs = 20;

typedef GenLib::TGenLockGuard<GenLib::CGenLock> CLockGuard;
}  // namespace

CCallGate::CCallGate() : m_hEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CCallGate::~CCallGate() {
  if (m_hEnded != nullptr) CloseHandle(m_hEnded);
}

CCallGate::CCall::CCall(CCallGate& gate, const GUID& guidKey) : m_gate(gate), m_guidKey(guidKey) {
  CLockGuard guard(m_gate.m_lock);
  m_gate.m_vecRunning.emplace_back(guidKey, GetCurrentThreadId());
  ++t_nCallDepth;
}

CCallGate::CCall::~CCall() {
  CLockGuard guard(m_gate.m_lock);
  --t_nCallDepth;
  const DWORD dwSelf = GetCurrentThreadId();
  auto& vecRunning = m_gate.m_vecRunning;
  for (auto it = vecRunning.end(); it != vecRunning.begin();) {
    --it;
    if (it->second == dwSelf && std::memcmp(&it->first, &m_guidKey, sizeof(GUID)) == 0) {
      vecRunning.erase(it);
      break;
    }
  }
  if (m_gate.m_hEnded != nullptr) SetEvent(m_gate.m_hEnded);
}

bool CCallGate::Busy(const GUID* pGuidKey, DWORD dwSelf) {
  for (const auto& call : m_vecRunning) {
    if (call.second == dwSelf) continue;
    if (pGuidKey == nullptr || std::memcmp(&call.first, pGuidKey, sizeof(GUID)) == 0) return true;
  }
  return false;
}

void CCallGate::WaitForCalls(const GUID* pGuidKey) {
  if (InCallback()) return;
  const DWORD dwSelf = GetCurrentThreadId();
  for (;;) {
    {
      CLockGuard guard(m_lock);
      if (!Busy(pGuidKey, dwSelf)) return;
      if (m_hEnded != nullptr) ResetEvent(m_hEnded);
    }
    if (m_hEnded != nullptr)
      WaitForSingleObject(m_hEnded, kWaitSliceMs);
    else
      Sleep(kWaitSliceMs);
  }
}

bool CCallGate::InCallback() { return t_nCallDepth > 0; }
