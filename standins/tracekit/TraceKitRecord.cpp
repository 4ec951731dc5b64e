/*
 * Keeps one process-wide record that logger objects fill and tests read, and hands the failures
 * tests ask for back to the loggers. Lists, texts and the init and open flags are guarded by
 * m_mutex and read out as copies; counters and the other failure codes are atomics used directly.
 */
#include "TraceKitRecord.h"

namespace tracekit {

CRecord& CRecord::Get() {
  static CRecord s_record;
  return s_record;
}

void CRecord::OnCreate() {
  GenLib::CMutexLock guard(m_mutex);
  ++m_lCreated;
  ++m_lLive;
  // Folder, name and file are left as they were, so m_bInit tells whether they come from the
  // newest object.
  m_vecSettings.clear();
  m_bInit = false;
  m_bOpen = false;
  m_bStopped = false;
}

void CRecord::OnSetting(const TRACEKIT_SETTING& setting) {
  GenLib::CMutexLock guard(m_mutex);
  m_vecSettings.push_back(setting);
}

void CRecord::OnInit(const std::wstring& wsFolder, const std::wstring& wsName,
                     const std::string& strFile) {
  GenLib::CMutexLock guard(m_mutex);
  m_bInit = true;
  m_bOpen = !strFile.empty();
  m_wsFolder = wsFolder;
  m_wsName = wsName;
  m_strFile = strFile;
}

void CRecord::OnClose() {
  GenLib::CMutexLock guard(m_mutex);
  m_bOpen = false;
}

std::vector<TRACEKIT_SETTING> CRecord::Settings() {
  GenLib::CMutexLock guard(m_mutex);
  return m_vecSettings;
}

bool CRecord::InitArgs(std::wstring* pwsFolder, std::wstring* pwsName) {
  GenLib::CMutexLock guard(m_mutex);
  *pwsFolder = m_wsFolder;
  *pwsName = m_wsName;
  return m_bInit;
}

bool CRecord::LogFile(std::string* pstrFile) {
  GenLib::CMutexLock guard(m_mutex);
  *pstrFile = m_strFile;
  return m_bOpen;
}

HRESULT CRecord::SetPropertyFailure(LONG lId) {
  GenLib::CMutexLock guard(m_mutex);
  for (const auto& fail : m_vecFailSet)
    if (fail.first == lId) return fail.second;
  return 0;
}

// The old entry goes first, so an id has at most one and the first match in SetPropertyFailure is
// the only one. An hr of 0 just removes it.
void CRecord::FailSetProperty(LONG lId, HRESULT hr) {
  GenLib::CMutexLock guard(m_mutex);
  for (auto it = m_vecFailSet.begin(); it != m_vecFailSet.end(); ++it) {
    if (it->first == lId) {
      m_vecFailSet.erase(it);
      break;
    }
  }
  if (hr != 0) m_vecFailSet.emplace_back(lId, hr);
}

void CRecord::Reset() {
  GenLib::CMutexLock guard(m_mutex);
  m_vecSettings.clear();
  m_vecFailSet.clear();
  m_bInit = false;
  m_wsFolder.clear();
  m_wsName.clear();
  // m_lLive is not reset, because objects still alive subtract themselves from it later.
  m_lCreated = 0;
  m_lLines = 0;
  m_lStray = 0;
  m_bStopped = false;
  m_hrFailCreate = 0;
  m_hrFailInit = 0;
  m_hrFailUninit = 0;
  m_dwWriteDelayUs = 0;
}

}  // namespace tracekit
