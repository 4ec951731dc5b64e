/*
 * Holds calls and deliveries at named points, makes chosen calls fail and remembers the last
 * published text. FailNext, Hold and Reset change the points under m_mutex and then recount
 * m_nArmed, which Enter and HoldPoint read first so that they skip the lock while it is zero. Held
 * threads and threads in WaitHeld share one condition variable, so each rechecks its own condition
 * after waking. The published text is kept either wide or compact, and GetLastPublished reads
 * whichever is there.
 */
#include "Control.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <new>
#include <utility>

namespace tavrovexac {

CControl& CControl::Get() {
  static CControl s_control;
  return s_control;
}

// Runs while the static in Get is still being built, so nothing called from here may go through
// Get again.
CControl::CControl() { ArmFromEnvironment(); }

namespace {
// Built when the library is loaded, so the environment is read at that moment.
CControl& g_controlAtLoad = CControl::Get();
}  // namespace

// An entry "Publish=2:0x80004005" has its '=' at 7 and its ':' at 9: the count is read in base 10
// and stops at the colon, the result in base 0, so the 0x prefix is understood. The next two
// Publish calls then fail with E_FAIL.
void CControl::ArmFromEnvironment() {
  const char* pszSpec = getenv("TAVROVEXAC_FAIL");
  if (pszSpec == nullptr) return;
  std::string strSpec = pszSpec;
  size_t nPos = 0;
  while (nPos < strSpec.size()) {
    size_t nEnd = strSpec.find(',', nPos);
    if (nEnd == std::string::npos) nEnd = strSpec.size();
    std::string strEntry = strSpec.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    // "<function>=<count>:<hresult>"; malformed entries are ignored.
    size_t nEq = strEntry.find('=');
    size_t nColon = strEntry.find(':', nEq == std::string::npos ? 0 : nEq);
    if (nEq == std::string::npos || nColon == std::string::npos) continue;
    int nPoint = Find(strEntry.substr(0, nEq).c_str());
    if (nPoint < 0 || nPoint >= kVexacFunctionCount) continue;
    unsigned long ulCount = strtoul(strEntry.c_str() + nEq + 1, nullptr, 10);
    unsigned long ulResult = strtoul(strEntry.c_str() + nColon + 1, nullptr, 0);
    FailNext(nPoint, static_cast<DWORD>(ulCount), static_cast<HRESULT>(ulResult));
  }
}

int CControl::Find(const char* pszName) {
  if (pszName == nullptr) return -1;
  for (int i = 0; i < kVexacFunctionCount; ++i)
    if (strcmp(pszName, kVexacFunctionNames[i]) == 0) return i;
  if (strcmp(pszName, "Delivery") == 0) return kDeliveryPoint;
  return -1;
}

// The call is counted even if it is then held or failed. The hold comes before the failure check,
// so a failure armed while a call is held still hits that call.
bool CControl::Enter(int nPoint, HRESULT* phr) {
  m_anCalls[nPoint].fetch_add(1, std::memory_order_relaxed);
  if (m_nArmed.load(std::memory_order_acquire) == 0) return false;

  GenLib::CMutexLock lock(m_mutex);
  CPoint& point = m_points[nPoint];
  while (point.bHold) {
    ++point.dwWaiting;
    m_cv.SignalAll();
    m_cv.Wait(m_mutex);
    --point.dwWaiting;
  }
  if (point.dwFailLeft == 0) return false;
  --point.dwFailLeft;
  *phr = point.hrFail;
  // Using up the last failure can bring m_nArmed back to zero, which reopens the path without the
  // lock.
  Rearm();
  return true;
}

void CControl::HoldPoint(int nPoint, const std::atomic<bool>* pbAbort) {
  if (m_nArmed.load(std::memory_order_acquire) == 0) return;
  GenLib::CMutexLock lock(m_mutex);
  CPoint& point = m_points[nPoint];
  while (point.bHold && !pbAbort->load()) {
    ++point.dwWaiting;
    m_cv.SignalAll();
    m_cv.Wait(m_mutex);
    --point.dwWaiting;
  }
}

// The abort flag must be set before this call. Taking the lock keeps the signal from falling
// between a holder's check of the flag and its wait, where it would be lost.
void CControl::Wake() {
  GenLib::CMutexLock lock(m_mutex);
  m_cv.SignalAll();
}

// Replaces what was armed for the point, it does not add to it; a count of 0 disarms the failure.
void CControl::FailNext(int nPoint, DWORD dwCount, HRESULT hr) {
  GenLib::CMutexLock lock(m_mutex);
  m_points[nPoint].dwFailLeft = dwCount;
  m_points[nPoint].hrFail = hr;
  Rearm();
}

DWORD CControl::CallCount(int nPoint) const { return m_anCalls[nPoint].load(); }

void CControl::Hold(int nPoint, bool bHold) {
  GenLib::CMutexLock lock(m_mutex);
  m_points[nPoint].bHold = bHold;
  Rearm();
  m_cv.SignalAll();
}

bool CControl::WaitHeld(int nPoint, DWORD dwTimeoutMs) {
  // Fixed once, so that wakes meant for other points do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  GenLib::CMutexLock lock(m_mutex);
  while (m_points[nPoint].dwWaiting == 0) {
    if (!m_cv.WaitUntil(m_mutex, deadline)) return m_points[nPoint].dwWaiting > 0;
  }
  return true;
}

// Zero means healthy, so a success code cannot be stored: S_FALSE, for example, becomes E_FAIL.
void CControl::SetUnhealthy(HRESULT hr) { m_hrUnhealthy.store(hr < 0 ? hr : E_FAIL); }
void CControl::SetHealthy() { m_hrUnhealthy.store(0); }

void CControl::RecordPublished(const GUID& guidTopic,
                               const std::shared_ptr<const std::wstring>& spText) {
  std::shared_ptr<const std::wstring> spPrevious;  // freed after the lock is left
  GenLib::CMutexLock lock(m_mutex);
  m_guidLastTopic = guidTopic;
  spPrevious = std::move(m_spLastText);
  m_spLastText = spText;
  // At most one of the two forms may be set, and the old compact text belongs to the previous
  // publication.
  m_spLastCompact.reset();
}

void CControl::ForgetPublished() {
  std::shared_ptr<const std::wstring> spText;
  std::shared_ptr<const std::string> spCompact;
  {
    GenLib::CMutexLock lock(m_mutex);
    spText.swap(m_spLastText);
    spCompact.swap(m_spLastCompact);
  }
  // Released outside the lock: the last share frees a large text.
}

void CControl::CompactPublished() {
  std::shared_ptr<const std::wstring> spText;
  {
    GenLib::CMutexLock lock(m_mutex);
    // Another owner means the text is still on its way: a later batch compacts it.
    if (!m_spLastText || m_spLastText->size() < kLargeText || m_spLastText.use_count() != 1) return;
    // This share keeps the text alive during the unlocked conversion, so no new text can take its
    // address and pass the comparison below.
    spText = m_spLastText;
  }
  std::shared_ptr<const std::string> spCompact;
  try {
    std::string strCompact(spText->size(), '\0');
    for (size_t i = 0; i < spText->size(); ++i) {
      const WCHAR wc = (*spText)[i];
      if (static_cast<uint32_t>(wc) > 0xFFu) return;
      strCompact[i] = static_cast<char>(wc);
    }
    spCompact = std::make_shared<const std::string>(std::move(strCompact));
  } catch (const std::bad_alloc&) {
    return;  // kept wide
  }
  GenLib::CMutexLock lock(m_mutex);
  if (m_spLastText != spText) return;  // recorded anew meanwhile
  // The share in spText outlives the lock, so the wide text is not freed under it.
  m_spLastText.reset();
  m_spLastCompact = std::move(spCompact);
}

HRESULT CControl::GetLastPublished(GUID* pTopic, WCHAR* pwszBuffer, DWORD cchBuffer,
                                   DWORD* pcchText) {
  std::shared_ptr<const std::wstring> spText;
  std::shared_ptr<const std::string> spCompact;
  GUID guid;
  {
    GenLib::CMutexLock lock(m_mutex);
    spText = m_spLastText;
    spCompact = m_spLastCompact;
    guid = m_guidLastTopic;
  }
  if (!spText && !spCompact) return S_FALSE;
  if (pTopic != nullptr) *pTopic = guid;
  DWORD cchText = static_cast<DWORD>(spText ? spText->size() : spCompact->size());
  const DWORD cchCopy = cchBuffer < cchText ? cchBuffer : cchText;
  if (pwszBuffer != nullptr && spText) spText->copy(pwszBuffer, cchCopy);
  if (pwszBuffer != nullptr && spCompact) {
    // Going through unsigned char keeps 0xE9 at 0xE9; a signed char would widen it to a negative
    // value.
    for (DWORD i = 0; i < cchCopy; ++i)
      pwszBuffer[i] = static_cast<WCHAR>(static_cast<unsigned char>((*spCompact)[i]));
  }
  if (pcchText != nullptr) *pcchText = cchText;
  return S_OK;
}

void CControl::Reset() {
  GenLib::CMutexLock lock(m_mutex);
  for (std::atomic<uint32_t>& nCalls : m_anCalls) nCalls.store(0);
  for (CPoint& point : m_points) {
    // dwWaiting is left alone, because each held thread takes itself off the count when it wakes.
    point.dwFailLeft = 0;
    point.hrFail = 0;
    point.bHold = false;
  }
  m_hrUnhealthy.store(0);
  m_spLastText.reset();
  m_spLastCompact.reset();
  m_guidLastTopic = GUID();
  Rearm();
  m_cv.SignalAll();
}

// Must follow every change of bHold or dwFailLeft: with a stale zero, Enter and HoldPoint would
// pass an armed point. A point with both a hold and a failure counts once.
void CControl::Rearm() {
  uint32_t nArmed = 0;
  for (const CPoint& point : m_points)
    if (point.bHold || point.dwFailLeft > 0) ++nArmed;
  m_nArmed.store(nArmed, std::memory_order_release);
}

}  // namespace tavrovexac
