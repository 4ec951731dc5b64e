// The stand-in's fault and timing controls, consulted at the entry of every
// exported function and before every delivery. Process-wide, thread-safe.
// When nothing is armed, an entry costs one atomic increment and one load.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "bus/VexacApi.h"
#include "genlib/Mutex.h"

namespace tavrovexac {

// The fourteen functions keep their EVexacFunction index; the delivery
// thread comes after them.
const int kDeliveryPoint = kVexacFunctionCount;
const int kControlPoints = kVexacFunctionCount + 1;

class CControl {
 public:
  static CControl& Get();

  // Index of a function name or "Delivery"; -1 when unknown.
  static int Find(const char* pszName);

  // Entry of an exported function: counts the call, waits while it is held,
  // and returns true with *phr set when the call is to fail.
  bool Enter(int nPoint, HRESULT* phr);
  // The delivery thread's hold point; returns early once *pbAbort is set
  // (the caller then calls Wake).
  void HoldPoint(int nPoint, const std::atomic<bool>* pbAbort);
  void Wake();

  void FailNext(int nPoint, DWORD dwCount, HRESULT hr);
  DWORD CallCount(int nPoint) const;
  void Hold(int nPoint, bool bHold);
  bool WaitHeld(int nPoint, DWORD dwTimeoutMs);

  void SetUnhealthy(HRESULT hr);
  void SetHealthy();
  // 0 while healthy, else the failure HealthCheck returns.
  HRESULT Unhealthy() const { return m_hrUnhealthy.load(); }

  void RecordPublished(const GUID& guidTopic, const std::shared_ptr<const std::wstring>& spText);
  // From this many characters on a recorded text is large: let go before a
  // new one is copied and kept compact once delivered (below).
  static constexpr size_t kLargeText = 64 * 1024;
  // Lets the recorded text go when a new publication is about to be copied,
  // so that a large text is not held twice over (GetLastPublished then
  // answers S_FALSE until the new one is recorded).
  void ForgetPublished();
  // Once nothing but the record holds a large recorded text (it has been
  // delivered), keeps it as one byte a character when every character fits
  // one: a quarter of a wide Base64 text on POSIX. The delivery thread, after
  // each batch; GetLastPublished answers the same either way.
  void CompactPublished();
  HRESULT GetLastPublished(GUID* pTopic, WCHAR* pwszBuffer, DWORD cchBuffer, DWORD* pcchText);

  void Reset();

 private:
  CControl();
  // Arms the failures named by TAVROVEXAC_FAIL (see VexacCtl.h).
  void ArmFromEnvironment();
  void Rearm() REQUIRES(m_mutex);

  struct CPoint {
    DWORD dwFailLeft = 0;
    HRESULT hrFail = 0;
    bool bHold = false;
    DWORD dwWaiting = 0;
  };

  std::atomic<uint32_t> m_nArmed{0};  // points with a failure or a hold
  std::atomic<HRESULT> m_hrUnhealthy{0};
  std::atomic<uint32_t> m_anCalls[kControlPoints] = {};  // counted without the lock
  mutable GenLib::CMutex m_mutex;
  GenLib::CCondVar m_cv;
  CPoint m_points[kControlPoints] GUARDED_BY(m_mutex);
  GUID m_guidLastTopic GUARDED_BY(m_mutex) = {};
  std::shared_ptr<const std::wstring> m_spLastText GUARDED_BY(m_mutex);
  // The recorded text after CompactPublished (m_spLastText is then empty).
  std::shared_ptr<const std::string> m_spLastCompact GUARDED_BY(m_mutex);
};

}  // namespace tavrovexac
