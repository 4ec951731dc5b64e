/*
 * Writes log lines to rotating files through spdlog and reports each step to CRecord. An object
 * moves one way through m_nState, from kNew over kOpen to kClosed: settings are taken only in the
 * first state, and Write, Flush and Uninit work only in the second. Init turns the settings into
 * sink, logger and, if a period is set, a flusher thread; Close ends that thread and flushes what
 * is left. Running out of disk space sets m_bStopped, which makes Write drop lines while the log
 * stays open.
 */
#include "TraceKitLogger.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "TraceKitRecord.h"
#include "TraceKitText.h"

namespace tracekit {

namespace {

constexpr IID kIID_IUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr ULONG kMaxFileCount = 1000;
// E_UNEXPECTED: a call out of order (before Init, after Uninit).
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);

bool SameIid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

spdlog::level::level_enum MapLevel(LONG lLevel) {
  if (lLevel <= 0) return spdlog::level::trace;
  if (lLevel == 1) return spdlog::level::info;
  if (lLevel == 2) return spdlog::level::warn;
  if (lLevel == 3) return spdlog::level::err;
  return spdlog::level::critical;
}

// Integer value of an integer VARIANT; false for other types.
bool IntegerOf(const VARIANT& value, LONGLONG* pll) {
  switch (value.vt) {
    case VT_INT:
      *pll = value.intVal;
      return true;
    case VT_I4:
      *pll = value.lVal;
      return true;
    case VT_UINT:
      *pll = value.uintVal;
      return true;
    case VT_UI4:
      *pll = value.ulVal;
      return true;
    default:
      return false;
  }
}

// Copies at most cch - 1 characters and then adds the closing zero, so cch must be at least 1.
// With cch 4, "abcde" becomes "abc"; a null source gives an empty text.
void CopyText(LPCWSTR pwsz, WCHAR* pwszOut, size_t cch) {
  size_t n = 0;
  for (; pwsz != nullptr && pwsz[n] != 0 && n + 1 < cch; ++n) pwszOut[n] = pwsz[n];
  pwszOut[n] = 0;
}

}  // namespace

CTraceKitLogger::CTraceKitLogger() { CRecord::Get().OnCreate(); }

// Close comes before the live count drops, so a count of zero means the flusher threads have ended
// too.
CTraceKitLogger::~CTraceKitLogger() {
  Close();
  --CRecord::Get().m_lLive;
}

HRESULT CTraceKitLogger::QueryInterface(REFIID riid, void** ppObject) {
  if (ppObject == nullptr) return E_POINTER;
  *ppObject = nullptr;
  if (!SameIid(riid, IID_ITraceLogger) && !SameIid(riid, kIID_IUnknown)) return E_NOINTERFACE;
  AddRef();
  *ppObject = static_cast<ITraceLogger*>(this);
  return S_OK;
}

ULONG CTraceKitLogger::AddRef() { return ++m_ulRef; }

ULONG CTraceKitLogger::Release() {
  ULONG ulRef = --m_ulRef;
  if (ulRef == 0) delete this;
  return ulRef;
}

HRESULT CTraceKitLogger::SetProperty(LONG lId, const VARIANT* pValue) {
  // A failure asked for by a test wins over the null and state checks, and the value is then not
  // applied.
  HRESULT hr = CRecord::Get().SetPropertyFailure(lId);
  if (hr == 0) {
    if (pValue == nullptr)
      hr = E_POINTER;
    else if (m_nState.load() != kNew)
      hr = kUnexpected;
    else
      hr = ApplySetting(lId, *pValue);
  }
  // Refused calls are recorded too, with their result. For types that are neither integer nor
  // string only the type is kept, and a long string is cut to fit.
  TRACEKIT_SETTING setting{};
  setting.lId = lId;
  setting.hrResult = hr;
  if (pValue != nullptr) {
    setting.vt = pValue->vt;
    if (!IntegerOf(*pValue, &setting.llValue) && pValue->vt == VT_BSTR)
      CopyText(pValue->bstrVal, setting.wszText, MAX_PATH);
  }
  CRecord::Get().OnSetting(setting);
  return hr;
}

// Checks type and range before storing, so a refused value leaves m_settings as it was. The two
// text settings need a BSTR, all others an integer VARIANT.
HRESULT CTraceKitLogger::ApplySetting(LONG lId, const VARIANT& value) {
  if (lId == PROPERTY_LOG_FILE_EXT || lId == PROPERTY_LOG_FILE_BASENAME) {
    if (value.vt != VT_BSTR || value.bstrVal == nullptr) return E_INVALIDARG;
    std::wstring wsText(value.bstrVal);
    if (lId == PROPERTY_LOG_FILE_BASENAME) {
      // A base name names a file in the log folder, never another folder.
      if (wsText.empty() || wsText.find_first_of(L"\\/") != std::wstring::npos) return E_INVALIDARG;
      m_settings.wsBaseName = wsText;
    } else {
      if (wsText.find_first_of(L"\\/") != std::wstring::npos) return E_INVALIDARG;
      m_settings.wsExtension = wsText;
    }
    return S_OK;
  }
  LONGLONG ll = 0;
  if (!IntegerOf(value, &ll)) return E_INVALIDARG;
  switch (lId) {
    case PROPERTY_MIN_LOG_LEVEL:
      m_settings.lMinLevel = static_cast<LONG>(ll);
      return S_OK;
    case PROPERTY_LOG_PREFIX:
      m_settings.bPrefix = ll != 0;
      return S_OK;
    case PROPERTY_LOG_SOURCE_INFO:
      m_settings.bSourceInfo = ll != 0;
      return S_OK;
    case PROPERTY_LOG_BUFLEVEL:
      m_settings.lBufLevel = static_cast<LONG>(ll);
      return S_OK;
    case PROPERTY_LOG_BUFSECONDS:
      if (ll < 0) return E_INVALIDARG;
      m_settings.ulBufSeconds = static_cast<ULONG>(ll);
      return S_OK;
    case PROPERTY_MAX_FILE_SIZE:
      if (ll < 1 || ll > 4096) return E_INVALIDARG;
      m_settings.ulMaxFileSizeMiB = static_cast<ULONG>(ll);
      return S_OK;
    case PROPERTY_STOP_LOGGING_IF_FULL_DISK:
      m_settings.bStopIfFull = ll != 0;
      return S_OK;
    case PROPERTY_MAX_FILE_COUNT:
      // The lower bound matters: Init passes the count less one to the sink, and 0 would wrap
      // around.
      if (ll < 1 || ll > kMaxFileCount) return E_INVALIDARG;
      m_settings.ulMaxFileCount = static_cast<ULONG>(ll);
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT CTraceKitLogger::GetProperty(LONG lId, VARIANT* pValue) {
  if (pValue == nullptr) return E_POINTER;
  pValue->vt = VT_INT;
  switch (lId) {
    case PROPERTY_MIN_LOG_LEVEL:
      pValue->intVal = m_settings.lMinLevel;
      return S_OK;
    case PROPERTY_LOG_PREFIX:
      pValue->intVal = m_settings.bPrefix;
      return S_OK;
    case PROPERTY_LOG_SOURCE_INFO:
      pValue->intVal = m_settings.bSourceInfo;
      return S_OK;
    case PROPERTY_LOG_BUFLEVEL:
      pValue->vt = VT_I4;
      pValue->lVal = m_settings.lBufLevel;
      return S_OK;
    case PROPERTY_STOP_LOGGING_IF_FULL_DISK:
      pValue->intVal = m_settings.bStopIfFull;
      return S_OK;
    case PROPERTY_LOG_BUFSECONDS:
    case PROPERTY_MAX_FILE_SIZE:
    case PROPERTY_MAX_FILE_COUNT:
      pValue->vt = VT_UINT;
      pValue->uintVal = lId == PROPERTY_LOG_BUFSECONDS  ? m_settings.ulBufSeconds
                        : lId == PROPERTY_MAX_FILE_SIZE ? m_settings.ulMaxFileSizeMiB
                                                        : m_settings.ulMaxFileCount;
      return S_OK;
    default:
      pValue->vt = VT_EMPTY;
      return E_NOTIMPL;
  }
}

HRESULT CTraceKitLogger::Init(LPCWSTR pwszFolder, LPCWSTR pwszName) {
  if (m_nState.load() != kNew) return kUnexpected;
  if (HRESULT hr = CRecord::Get().m_hrFailInit.load(); hr != 0) return hr;
  if (pwszFolder == nullptr || pwszName == nullptr) return E_INVALIDARG;
  std::string strFile;
  try {
    m_strFolder = ToNativePath(pwszFolder);
    std::error_code ec;
    // With ec this call does not throw; a folder that cannot be made shows when the sink fails to
    // open its file.
    std::filesystem::create_directories(m_strFolder, ec);
    std::string strExtension = ToUtf8(m_settings.wsExtension.c_str());
    strFile = m_strFolder + "/" + StemOf(ToUtf8(m_settings.wsBaseName.c_str())) +
              (strExtension.empty() ? "" : "." + strExtension);
    // The sink takes bytes, and its count leaves out the file being written: settings of 10 and 10
    // give 10485760 bytes and 9 rotated files beside the current one.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        strFile, static_cast<size_t>(m_settings.ulMaxFileSizeMiB) << 20,
        m_settings.ulMaxFileCount - 1);
    m_logger = std::make_shared<spdlog::logger>(ToUtf8(pwszName), sink);
    m_logger->set_level(spdlog::level::trace);
    m_logger->set_pattern(m_settings.bPrefix ? "[%Y-%m-%d %H:%M:%S.%e][%n][%l] %v" : "%v");
    // Buffer level 0 gives 1, so info and above are flushed at once and trace waits for the
    // flusher. Level 4 gives 5, which means off: no line causes a flush. With 0 seconds there is
    // no flusher, so every level flushes at once.
    LONG lFlushFrom = m_settings.ulBufSeconds == 0 ? 0 : m_settings.lBufLevel + 1;
    m_logger->flush_on(lFlushFrom > 4 ? spdlog::level::off : MapLevel(lFlushFrom));
    m_logger->set_error_handler(
        [this](const std::string& strMessage) { OnWriteError(strMessage); });
    if (m_settings.ulBufSeconds != 0) m_flusher = std::thread([this] { RunFlusher(); });
  } catch (const std::exception&) {
    // m_nState is still kNew, so Init may be called again.
    m_logger.reset();
    return E_FAIL;
  }
  // Set last, so that a Write which sees kOpen finds m_logger complete.
  m_nState = kOpen;
  CRecord::Get().OnInit(pwszFolder, pwszName, strFile);
  return S_OK;
}

HRESULT CTraceKitLogger::Uninit() {
  if (m_nState.load() != kOpen) return kUnexpected;
  Close();
  // A failure asked for by a test still closes the log first.
  HRESULT hr = CRecord::Get().m_hrFailUninit.load();
  return hr != 0 ? hr : S_OK;
}

void CTraceKitLogger::Close() {
  // The exchange lets just one caller past, so the destructor's call after Uninit does nothing. An
  // object that was never opened has nothing to end.
  if (m_nState.exchange(kClosed) != kOpen) return;
  {
    // The flag changes under the mutex so that the flusher cannot miss the signal between testing
    // the flag and starting to wait. The lock is released before join, since the flusher needs it
    // to leave its wait.
    GenLib::CMutexLock guard(m_mutexFlusher);
    m_bQuitFlusher = true;
  }
  m_cvFlusher.SignalAll();
  if (m_flusher.joinable()) m_flusher.join();
  if (m_logger) m_logger->flush();
  CRecord::Get().OnClose();
}

void CTraceKitLogger::RunFlusher() {
  GenLib::CMutexLock lock(m_mutexFlusher);
  for (;;) {
    // Every ulBufSeconds the log is flushed, until Close asks the thread to end.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.ulBufSeconds);
    // The deadline is fixed outside this loop, so an early wake-up waits only for the rest of the
    // period.
    while (!m_bQuitFlusher && m_cvFlusher.WaitUntil(m_mutexFlusher, deadline)) {
    }
    if (m_bQuitFlusher) return;
    m_logger->flush();
    std::error_code ec;
    auto space = std::filesystem::space(m_strFolder, ec);
    if (m_settings.bStopIfFull && !ec && space.available == 0) StopWriting();
  }
}

// spdlog hands over only a message, so a full disk is recognised by the system's text for ENOSPC
// inside it. Other write errors do not stop the log.
void CTraceKitLogger::OnWriteError(const std::string& strMessage) {
  if (m_settings.bStopIfFull && strMessage.find(std::strerror(ENOSPC)) != std::string::npos)
    StopWriting();
}

void CTraceKitLogger::StopWriting() {
  // Nothing in this class clears m_bStopped, so the stop lasts for the object's life. The copy in
  // CRecord is cleared when the next object is created.
  m_bStopped = true;
  CRecord::Get().SetStopped(true);
}

HRESULT CTraceKitLogger::Flush() {
  if (m_nState.load() != kOpen) return kUnexpected;
  m_logger->flush();
  return S_OK;
}

HRESULT CTraceKitLogger::IsLevelEnabled(LONG lLevel) {
  return m_nState.load() == kOpen && !m_bStopped && lLevel >= m_settings.lMinLevel ? S_OK : S_FALSE;
}

HRESULT CTraceKitLogger::Write(LONG lLevel, LPCSTR pszFile, LPCSTR pszFunction, LONG lLine,
                               LPCSTR pszText) {
  // The test delay comes first, so that a caller racing the stop is still
  // inside Write when a careless stop would close the object.
  if (DWORD dwDelay = CRecord::Get().m_dwWriteDelayUs.load(); dwDelay != 0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(dwDelay);
    while (std::chrono::steady_clock::now() < end) {
    }
  }
  // Read once, so both tests judge the same state. Calls after the close count as stray; calls
  // before Init are refused without counting.
  int nState = m_nState.load();
  if (nState != kOpen) {
    if (nState == kClosed) ++CRecord::Get().m_lStray;
    return kUnexpected;
  }
  if (pszText == nullptr || lLevel < m_settings.lMinLevel || m_bStopped.load()) return S_FALSE;
  try {
    // The text is passed as an argument or a plain string view, never as the format, so braces in
    // it are written unchanged.
    if (m_settings.bSourceInfo)
      m_logger->log(MapLevel(lLevel), "{} ({}:{} {})", pszText, pszFile ? pszFile : "", lLine,
                    pszFunction ? pszFunction : "");
    else
      m_logger->log(MapLevel(lLevel), spdlog::string_view_t(pszText));
  } catch (const std::exception&) {
    return E_FAIL;
  }
  // spdlog reports sink errors to the handler set in Init instead of throwing, so this counts
  // lines handed to the logger, not lines known to be on disk.
  ++CRecord::Get().m_lLines;
  return S_OK;
}

}  // namespace tracekit
