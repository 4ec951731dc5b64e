// The stand-in's process-wide record for the test control exports: what the
// newest object received, counters, and the failures asked for. Every
// member function is safe from any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "TraceKitCtl.h"
#include "genlib/Mutex.h"

namespace tracekit {

class CRecord {
 public:
  static CRecord& Get();

  void OnCreate();
  void OnSetting(const TRACEKIT_SETTING& setting);
  void OnInit(const std::wstring& wsFolder, const std::wstring& wsName, const std::string& strFile);
  void OnClose();
  void SetStopped(bool bStopped) { m_bStopped = bStopped; }

  std::vector<TRACEKIT_SETTING> Settings();
  bool InitArgs(std::wstring* pwsFolder, std::wstring* pwsName);
  bool LogFile(std::string* pstrFile);
  void Reset();

  std::atomic<LONG> m_lCreated{0};
  std::atomic<LONG> m_lLive{0};
  std::atomic<LONG> m_lLines{0};
  std::atomic<LONG> m_lStray{0};
  std::atomic<bool> m_bStopped{false};
  std::atomic<HRESULT> m_hrFailCreate{0};
  std::atomic<HRESULT> m_hrFailInit{0};
  std::atomic<HRESULT> m_hrFailUninit{0};
  std::atomic<DWORD> m_dwWriteDelayUs{0};

  // Failure asked for SetProperty of that id, or 0.
  HRESULT SetPropertyFailure(LONG lId);
  void FailSetProperty(LONG lId, HRESULT hr);

 private:
  GenLib::CMutex m_mutex;
  std::vector<TRACEKIT_SETTING> m_vecSettings GUARDED_BY(m_mutex);
  std::vector<std::pair<LONG, HRESULT>> m_vecFailSet GUARDED_BY(m_mutex);
  bool m_bInit GUARDED_BY(m_mutex) = false;
  bool m_bOpen GUARDED_BY(m_mutex) = false;
  std::wstring m_wsFolder GUARDED_BY(m_mutex);
  std::wstring m_wsName GUARDED_BY(m_mutex);
  std::string m_strFile GUARDED_BY(m_mutex);
};

}  // namespace tracekit
