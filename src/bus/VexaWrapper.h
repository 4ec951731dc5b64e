// CVexaWrapper: the only code that calls the bus client library. It finds the
// library in the product's install folder (registry value "Path" under the
// App Paths key of tavromain.exe, sub-folder "sentinel"), loads it through the
// checked loader, looks its functions up once per load, opens the bus, and
// carries out publish, subscribe and unsubscribe for the proxy. Its health
// check reopens the bus and renews every subscription when the library says
// the bus is unhealthy.
//
// Threads: every member but the constructor and the delivery callbacks runs
// on the proxy's worker thread, one at a time, so the fields need no lock.
// The constructor runs on the thread that creates the proxy. VexaCallback and
// DoVexaCallback run on the library's delivery thread and touch no field.
//
// Results are 0 or a module result code (see each member); nothing throws.
// The library's function table and its one-time guard are process-wide and
// belong to one load of the library: releasing the library empties the table
// and resets the guard, so a later Initialize loads and looks up again.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "bus/VexacApi.h"
#include "compat/win32.h"

// One subscription the wrapper holds open: its topic and topic handle.
struct _VEXA_SINK_TOPIC {
  GUID guid;
  VEXAC_HANDLE hTopic;
};

class CVexaWrapper {
 public:
  // A clock in milliseconds, for the renewal's back-off.
  typedef ULONGLONG (*PFN_TICKS)();
  static constexpr DWORD kRenewDelayFirst = 200;
  static constexpr DWORD kRenewDelayMax = 5000;

  // Decides m_bSupHlthChk from the library file on disk. pfnTicks: the
  // clock; the system's tick count unless a test brings its own.
  explicit CVexaWrapper(PFN_TICKS pfnTicks = &CVexaWrapper::SystemTicks);
  ~CVexaWrapper();
  CVexaWrapper(const CVexaWrapper&) = delete;
  CVexaWrapper& operator=(const CVexaWrapper&) = delete;

  // Enters the multithreaded COM apartment on the calling thread, loads the
  // library and opens the bus. 0 on success (the thread stays in the apartment
  // until Uninitialize); VEXAEP_E_CREATE (COM), VEXAEP_E_FAIL (no install
  // folder) or VEXAEP_E_BUS (library or OpenBus) otherwise, with COM left again
  // except after the COM failure itself.
  int Initialize();
  // After a successful Initialize: closes the bus, releases the library,
  // leaves the apartment. The subscription map is left as it is.
  void Uninitialize();

  // Publishes wsText (Base64) on the topic, up to three attempts with a
  // health check before the second and third. VEXAEP_E_INVALIDARG for an
  // empty text.
  int Publish(const GUID* pGuid, const std::wstring& wsText) {
    return Publish(pGuid, wsText.c_str(), static_cast<DWORD>(wsText.size()));
  }
  // The same for cchText characters at pwszText, wherever the caller keeps them.
  int Publish(const GUID* pGuid, const WCHAR* pwszText, DWORD cchText);
  // Subscribes the topic, three attempts like Publish. On success hSink is
  // the new sink handle; on failure it is 0.
  int Subscribe(const GUID* pGuid, VEXAC_HANDLE& hSink);
  // Ends the subscription of hSink if the wrapper holds it. Always 0.
  int Unsubscribe(VEXAC_HANDLE hSink);
  // 0 when the bus is healthy. On a failed check: reopens the bus and renews
  // every subscription in sink order, telling the proxy each old and new sink
  // (ReplaceSink). VEXAEP_E_FAIL when the library has no check or there was
  // nothing to renew; VEXAEP_E_BUS when the bus did not reopen (the map is kept
  // for the next check); a failed renewal's code. The subscriptions a failed
  // renewal did not reach are kept and renewed again by the next check, even
  // when the bus is healthy then: the host still counts them as subscribed.
  // Such a retry on a healthy bus does not change the result, which stays 0
  // (the bus is healthy; Publish and Subscribe go on with their attempt),
  // and when it fails again with the code already reported its lines are
  // written at level 0, so that idle checks do not repeat the failure. The
  // retries back off: the first comes kRenewDelayFirst ms after the failure,
  // each failed one doubles the wait up to kRenewDelayMax ms, and a check
  // before then leaves the retry for a later one; a renewal that works, or a
  // failed check's recovery, starts from kRenewDelayFirst again.
  int HealthCheck();
  // True when subscriptions are left to renew and their back-off has passed:
  // a worker that is never idle long enough for its idle check runs
  // HealthCheck between its records when this says so.
  bool RenewalDue() const { return !m_mapUnrenewed.empty() && m_pfnTicks() >= m_ullRenewDue; }
  // Reads the library file's version: true from 1.0.0.1003 on.
  static bool IsSupHlthChk();

  // One publication: OpenTopic, Publish, CloseTopic. VEXAEP_E_WAIT without bus.
  int DoPublish(const std::wstring& wsText, const GUID* pGuid) {
    return DoPublish(wsText.c_str(), static_cast<DWORD>(wsText.size()), pGuid);
  }
  int DoPublish(const WCHAR* pwszText, DWORD cchText, const GUID* pGuid);
  // One subscription: OpenTopic, CreateSink, Subscribe; on failure closes
  // what it made and zeroes hSink. VEXAEP_E_WAIT without bus.
  int DoSubscribe(const GUID* pGuid, VEXAC_HANDLE& hSink);

  // The delivery callback given to CreateSink. Deliveries whose second
  // argument is 0 are ignored. Always returns 0.
  static LONG WINAPI VexaCallback(VEXAC_HANDLE hSink, DWORD dwValid, DWORD dwReserved1,
                                  DWORD dwReserved2, const WCHAR* pwszText, DWORD dwTextLen);
  // Hands one delivery on to the proxy, which copies the text.
  static void DoVexaCallback(VEXAC_HANDLE hSink, const WCHAR* pwszText, DWORD dwTextLen);

 private:
  bool m_bSupHlthChk;
  bool m_bInit;
  VEXAC_HANDLE m_hBus;
  std::map<VEXAC_HANDLE, _VEXA_SINK_TOPIC> m_mapSinkTopic;
  // Subscriptions still to be renewed, by the (closed) sink the proxy knows
  // them by.
  std::map<VEXAC_HANDLE, GUID> m_mapUnrenewed;
  // The code the last failed renewal reported at level 3; 0 when nothing is
  // left to renew or the failure has not been reported.
  int m_nUnrenewedRet;
  // The level of DoSubscribe's failure lines: 3, or 0 while a retry on a
  // healthy bus repeats a failure already reported.
  uint32_t m_nSubscribeFailLevel;
  // The back-off of the retries of m_mapUnrenewed: the clock, the wait that
  // follows the last failure, and the tick from which the next retry runs.
  PFN_TICKS m_pfnTicks;
  DWORD m_dwRenewDelay;
  ULONGLONG m_ullRenewDue;

  static ULONGLONG SystemTicks();

  // Subscribes each topic anew in key order and moves the proxy's record to
  // the new sink. Stops at the first failure, keeping that entry and the
  // rest in m_mapUnrenewed; returns its code, or 0. bRetry: a retry of what
  // is left on a healthy bus (its repeated failure is written at level 0).
  int Renew(const std::map<VEXAC_HANDLE, GUID>& mapTodo, bool bRetry);
};
