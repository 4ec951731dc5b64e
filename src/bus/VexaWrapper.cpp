#include "bus/VexaWrapper.h"

#include "bus/VexaEPProxy.h"
#include "bus/VexacLoader.h"
#include "diag/TraceLog.h"
#include "genlib/FileVersion.h"
#include "genlib/RegistryValue.h"

static const int kRetFail = static_cast<int>(0xE0010000);
static const int kRetNoBus = static_cast<int>(0xE0010001);
static const int kRetInvalidArg = static_cast<int>(0xE0010002);
static const int kRetCreate = static_cast<int>(0xE0010017);
static const int kRetBus = static_cast<int>(0xE0010018);
static const HRESULT kHrFail = static_cast<HRESULT>(0x80004005);

static const WCHAR kAppPathsKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe";
static const WCHAR kSubFolder[] = L"sentinel";
static const WCHAR kLibraryFile[] = L"\\tavrovexac.dll";
static const int kAttempts = 3;

// The library's function table and its one-time guard. Written only inside
// InitializeVexaStub behind the guard, emptied with the library's release;
// read on the worker thread without a lock.
static FARPROC g_apfnVexac[kVexacFunctionCount];
static volatile LONG g_lVexacStubOnce = 0;

// The table entry of function N with its own type; null when not looked up.
// The cast passes through void (*)(), the generic function pointer type.
template <int N>
static typename TVexacFunction<N>::Type VexacFn() {
  typedef void (*PFN_GENERIC)();
  return reinterpret_cast<typename TVexacFunction<N>::Type>(
      reinterpret_cast<PFN_GENERIC>(g_apfnVexac[N]));
}

// Releases the library and forgets everything looked up in it.
static void ReleaseVexaStub() {
  FreeVexacDll();
  for (FARPROC& pfn : g_apfnVexac) pfn = nullptr;
  InterlockedExchange(&g_lVexacStubOnce, 0);
}

static bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

bool GetInstallPath(std::wstring& wsFolder) {
  GenLib::RegistryValue value;
  value.wstrName = L"Path";
  std::wstring wsText;
  bool bOk = GenLib::ReadRegistryValue(kAppPathsKey, value) && value.dwType == 1 &&
             GenLib::RegistryValueToString(value, wsText);
  GenLib::ClearRegistryValue(value);
  if (!bOk) return false;
  wsText = wsText.c_str();  // cut at the first zero character
  if (wsText.size() <= 3) return false;
  wsFolder = wsText;
  return true;
}

bool GetModulePath(const std::wstring& wsSubFolder, std::wstring& wsPath) {
  std::wstring wsFolder;
  if (wsSubFolder.empty() || !GetInstallPath(wsFolder) || wsFolder.empty()) return false;
  bool bFolderEnds = IsSeparator(wsFolder.back());
  bool bSubBegins = IsSeparator(wsSubFolder.front());
  if (bFolderEnds && bSubBegins) {
    wsFolder.pop_back();
  } else if (!bFolderEnds && !bSubBegins) {
    wsFolder += L"\\";
  }
  wsPath = wsFolder + wsSubFolder;
  return true;
}

HRESULT InitializeVexaStub(const std::wstring& wsVexaPath) {
  if (InterlockedCompareExchange(&g_lVexacStubOnce, 1, 0) != 0) return S_OK;
  if (LoadVexacDll(wsVexaPath.c_str()) != 0) return kHrFail;
  bool bHealthCheck = CVexaWrapper::IsSupHlthChk();
  for (int i = 0; i < kVexacFunctionCount; ++i) {
    if (i == kVexacHealthCheck && !bHealthCheck) continue;
    g_apfnVexac[i] = GetVexaFunAddr(kVexacFunctionNames[i]);
    if (g_apfnVexac[i] == nullptr) return kHrFail;
  }
  auto pfnInitialize = VexacFn<kVexacInitialize>();
  return pfnInitialize(0);
}

bool IsHealthCheckVersion(DWORD dwVersionMS, DWORD dwVersionLS) {
  DWORD dwMajor = dwVersionMS >> 16, dwMinor = dwVersionMS & 0xFFFF;
  DWORD dwBuild = dwVersionLS >> 16, dwRevision = dwVersionLS & 0xFFFF;
  if (dwMajor != 1) return dwMajor > 1;
  if (dwMinor != 0) return true;
  if (dwBuild != 0) return true;
  return dwRevision >= 1003;
}

CVexaWrapper::CVexaWrapper()
    : m_bSupHlthChk(IsSupHlthChk()),
      m_bInit(false),
      m_hBus(0),
      m_mapSinkTopic(),
      m_nUnrenewedRet(0),
      m_nSubscribeFailLevel(3) {}

CVexaWrapper::~CVexaWrapper() {}

int CVexaWrapper::Initialize() {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Initialize] Enter");
  int nRet = 0;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][Initialize] CoInitializeEx hResult = %d Failed", hr);
    nRet = kRetCreate;
  } else {
    std::wstring wsVexaPath;
    if (!GetModulePath(kSubFolder, wsVexaPath)) {
      VEXA_LOG(3, L"[vexaep][CVexaWrapper][Initialize] GetModulePath Failed");
      nRet = kRetFail;
    } else {
      wsVexaPath += kLibraryFile;
      hr = InitializeVexaStub(wsVexaPath);
      if (FAILED(hr)) {
        VEXA_LOG(3,
                 L"[vexaep][CVexaWrapper][Initialize] InitializeVexaStub wsVexaPath = %s, "
                 L"hResult = %d Failed",
                 wsVexaPath.c_str(), hr);
        nRet = kRetBus;
      } else {
        auto pfnOpenBus = VexacFn<kVexacOpenBus>();
        hr = pfnOpenBus != nullptr ? pfnOpenBus(1, &m_hBus) : kHrFail;
        if (FAILED(hr)) {
          VEXA_LOG(3, L"[vexaep][CVexaWrapper][Initialize] OpenBus hResult = %d Failed", hr);
          auto pfnDllRelease = VexacFn<kVexacDllRelease>();
          if (pfnDllRelease != nullptr) pfnDllRelease();
          ReleaseVexaStub();
          nRet = kRetBus;
        }
      }
    }
    if (nRet == 0) {
      m_bInit = true;
    } else {
      CoUninitialize();
    }
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][Initialize] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Initialize] Leave");
  return nRet;
}

void CVexaWrapper::Uninitialize() {
  if (!m_bInit) return;
  auto pfnCloseBus = VexacFn<kVexacCloseBus>();
  if (m_hBus != 0) {
    if (pfnCloseBus != nullptr) pfnCloseBus(m_hBus);
    m_hBus = 0;
  }
  auto pfnDllRelease = VexacFn<kVexacDllRelease>();
  if (pfnDllRelease != nullptr) pfnDllRelease();
  ReleaseVexaStub();
  CoUninitialize();
  m_bInit = false;
}

int CVexaWrapper::Publish(const GUID* pGuid, const std::wstring& wsText) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Publish] Enter");
  int nRet = kRetInvalidArg;
  if (!wsText.empty()) {
    for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
      if (nAttempt > 0) {
        int nCheck = HealthCheck();
        if (nCheck != 0) {
          VEXA_LOG(3, L"[vexaep][CVexaWrapper][Publish] HealthCheck nRet = %d Failed", nCheck);
          nRet = nCheck;
          continue;
        }
      }
      nRet = DoPublish(wsText, pGuid);
      if (nRet == 0) break;
    }
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][Publish] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Publish] Leave");
  return nRet;
}

int CVexaWrapper::Subscribe(const GUID* pGuid, VEXAC_HANDLE& hSink) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Subscribe] Enter");
  int nRet = kRetFail;
  for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
    if (nAttempt > 0) {
      int nCheck = HealthCheck();
      if (nCheck != 0) {
        VEXA_LOG(3, L"[vexaep][CVexaWrapper][Subscribe] HealthCheck nRet = %d Failed", nCheck);
        nRet = nCheck;
        continue;
      }
    }
    nRet = DoSubscribe(pGuid, hSink);
    if (nRet == 0) break;
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][Subscribe] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Subscribe] Leave");
  return nRet;
}

int CVexaWrapper::Unsubscribe(VEXAC_HANDLE hSink) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Unsubscribe] Enter");
  auto it = m_mapSinkTopic.find(hSink);
  if (it != m_mapSinkTopic.end()) {
    auto pfnUnsubscribe = VexacFn<kVexacUnsubscribe>();
    auto pfnCloseSink = VexacFn<kVexacCloseSink>();
    auto pfnCloseTopic = VexacFn<kVexacCloseTopic>();
    if (pfnUnsubscribe != nullptr) pfnUnsubscribe(hSink);
    if (hSink != 0 && pfnCloseSink != nullptr) pfnCloseSink(hSink);
    if (it->second.hTopic != 0 && pfnCloseTopic != nullptr) pfnCloseTopic(it->second.hTopic);
    m_mapSinkTopic.erase(it);
  } else {
    m_mapUnrenewed.erase(hSink);  // no longer to be renewed
    if (m_mapUnrenewed.empty()) m_nUnrenewedRet = 0;
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Unsubscribe] Leave");
  return 0;
}

int CVexaWrapper::HealthCheck() {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][HealthCheck] Enter");
  int nRet = kRetFail;
  if (!m_bSupHlthChk) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][HealthCheck] HealthCheck m_bSupHlthChk = %d Failed", 0);
    VEXA_LOG(0, L"[vexaep][CVexaWrapper][HealthCheck] Leave");
    return nRet;
  }
  auto pfnHealthCheck = VexacFn<kVexacHealthCheck>();
  DWORD dwState = 0;
  HRESULT hr = pfnHealthCheck != nullptr ? pfnHealthCheck(m_hBus, &dwState) : kHrFail;
  if (SUCCEEDED(hr)) {
    nRet = 0;
    if (!m_mapUnrenewed.empty()) {
      VEXA_LOG(0, L"[vexaep][CVexaWrapper][HealthCheck] Renew %d Left",
               static_cast<int>(m_mapUnrenewed.size()));
      std::map<VEXAC_HANDLE, GUID> mapTodo;
      mapTodo.swap(m_mapUnrenewed);
      // The bus is healthy whatever the retry gives: the result stays 0, so
      // that a Publish or Subscribe that checks before its next attempt makes
      // it. What is still left waits for the next check.
      Renew(mapTodo, true);
    }
  } else {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][HealthCheck] HealthCheck hResult = %d Failed", hr);
    // Reopen the bus first; without a bus nothing can be renewed, and the
    // map stays for the next check.
    auto pfnCloseBus = VexacFn<kVexacCloseBus>();
    if (m_hBus != 0) {
      if (pfnCloseBus != nullptr) pfnCloseBus(m_hBus);
      m_hBus = 0;
    }
    auto pfnOpenBus = VexacFn<kVexacOpenBus>();
    hr = pfnOpenBus != nullptr ? pfnOpenBus(1, &m_hBus) : kHrFail;
    if (FAILED(hr)) {
      VEXA_LOG(3, L"[vexaep][CVexaWrapper][HealthCheck] OpenBus hResult = %d Failed", hr);
      nRet = kRetBus;
    } else {
      // Everything subscribed, and whatever an earlier renewal left over.
      std::map<VEXAC_HANDLE, GUID> mapTodo;
      mapTodo.swap(m_mapUnrenewed);
      auto pfnCloseSink = VexacFn<kVexacCloseSink>();
      auto pfnCloseTopic = VexacFn<kVexacCloseTopic>();
      for (const auto& entry : m_mapSinkTopic) {
        if (entry.first != 0 && pfnCloseSink != nullptr) pfnCloseSink(entry.first);
        if (entry.second.hTopic != 0 && pfnCloseTopic != nullptr)
          pfnCloseTopic(entry.second.hTopic);
        mapTodo[entry.first] = entry.second.guid;
      }
      m_mapSinkTopic.clear();
      if (!mapTodo.empty()) nRet = Renew(mapTodo, false);
    }
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][HealthCheck] Leave");
  return nRet;
}

int CVexaWrapper::Renew(const std::map<VEXAC_HANDLE, GUID>& mapTodo, bool bRetry) {
  CVexaEPProxy* pProxy = CVexaEPProxy::GetInstance();
  // A retry that fails again as already reported writes its lines at level 0.
  const bool bReported = bRetry && m_nUnrenewedRet != 0;
  for (auto it = mapTodo.begin(); it != mapTodo.end(); ++it) {
    VEXAC_HANDLE hNewSink = 0;
    m_nSubscribeFailLevel = bReported ? 0u : 3u;
    int nRet = DoSubscribe(&it->second, hNewSink);
    m_nSubscribeFailLevel = 3u;
    if (nRet != 0) {
      const bool bRepeated = bReported && nRet == m_nUnrenewedRet;
      VEXA_LOG(bRepeated ? 0u : 3u,
               L"[vexaep][CVexaWrapper][HealthCheck] DoSubscribe nRet = 0X%X Failed",
               static_cast<unsigned>(nRet));
      m_mapUnrenewed.insert(it, mapTodo.end());
      m_nUnrenewedRet = nRet;
      return nRet;
    }
    if (pProxy != nullptr) pProxy->ReplaceSink(it->first, hNewSink);
  }
  if (bReported)
    VEXA_LOG(0, L"[vexaep][CVexaWrapper][HealthCheck] Renew %d Done",
             static_cast<int>(mapTodo.size()));
  m_nUnrenewedRet = 0;
  return 0;
}

bool CVexaWrapper::IsSupHlthChk() {
  VEXA_LOG(0, L"[vexaep][CVexaBaseWrapper][IsSpHlthChk] Enter");
  bool bRet = false;
  std::wstring wsVexaPath;
  if (!GetModulePath(kSubFolder, wsVexaPath)) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][Initialize] GetModulePath Failed");
  } else {
    wsVexaPath += kLibraryFile;
    DWORD dwVersionMS = 0, dwVersionLS = 0;
    if (!GenLib::GetFileVersion(wsVexaPath, dwVersionMS, dwVersionLS)) {
      VEXA_LOG(3, L"[vexaep][CVexaBaseWrapper][IsSpHlthChk] GetFileVersion Failed");
    } else {
      bRet = IsHealthCheckVersion(dwVersionMS, dwVersionLS);
    }
  }
  VEXA_LOG(0, L"[vexaep][CVexaBaseWrapper][IsSpHlthChk] bRet = %d Leave", bRet ? 1 : 0);
  return bRet;
}

int CVexaWrapper::DoPublish(const std::wstring& wsText, const GUID* pGuid) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoPublish] Enter");
  int nRet = 0;
  HRESULT hr = kHrFail;
  if (m_hBus == 0) {
    nRet = kRetNoBus;
  } else {
    auto pfnOpenTopic = VexacFn<kVexacOpenTopic>();
    VEXAC_HANDLE hTopic = 0;
    hr = pfnOpenTopic != nullptr ? pfnOpenTopic(m_hBus, pGuid, &hTopic) : kHrFail;
    if (FAILED(hr)) {
      VEXA_LOG(3, L"[vexaep][CVexaWrapper][DoPublish] OpenTopic hResult = %d Failed", hr);
      nRet = kRetBus;
    } else {
      auto pfnPublish = VexacFn<kVexacPublish>();
      DWORD dwMessageId = 0;
      hr = pfnPublish != nullptr ? pfnPublish(hTopic, 0, wsText.c_str(),
                                              static_cast<DWORD>(wsText.size()), &dwMessageId)
                                 : kHrFail;
      if (FAILED(hr)) {
        VEXA_LOG(3, L"[vexaep][CVexaWrapper][DoPublish] OpenTopic Publish = %d Failed", hr);
        nRet = kRetBus;
      }
      // Each publication closes the topic handle it opened, whatever happened.
      auto pfnCloseTopic = VexacFn<kVexacCloseTopic>();
      if (pfnCloseTopic != nullptr) pfnCloseTopic(hTopic);
    }
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][DoPublish] hResult = %d, nRet = 0X%X", hr,
             static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoPublish] Leave");
  return nRet;
}

int CVexaWrapper::DoSubscribe(const GUID* pGuid, VEXAC_HANDLE& hSink) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoSubscribe] Enter");
  int nRet = 0;
  HRESULT hr = kHrFail;
  VEXAC_HANDLE hTopic = 0;
  bool bTopicOpen = false;
  // Only a sink made here is ever closed here.
  hSink = 0;
  if (m_hBus == 0) {
    nRet = kRetNoBus;
  } else {
    auto pfnOpenTopic = VexacFn<kVexacOpenTopic>();
    hr = pfnOpenTopic != nullptr ? pfnOpenTopic(m_hBus, pGuid, &hTopic) : kHrFail;
    if (FAILED(hr)) {
      VEXA_LOG(m_nSubscribeFailLevel, L"[vexaep][CVexaWrapper][DoSubscribe] hResult = %d Failed",
               hr);
      nRet = kRetBus;
    } else {
      bTopicOpen = true;
      auto pfnCreateSink = VexacFn<kVexacCreateSink>();
      hr = pfnCreateSink != nullptr
               ? pfnCreateSink(1, 0x5000, &CVexaWrapper::VexaCallback, this, &hSink)
               : kHrFail;
      if (FAILED(hr)) {
        VEXA_LOG(m_nSubscribeFailLevel, L"[vexaep][CVexaWrapper][DoSubscribe] hResult = %d Failed",
                 hr);
        nRet = kRetBus;
      } else {
        auto pfnSubscribe = VexacFn<kVexacSubscribe>();
        hr = pfnSubscribe != nullptr ? pfnSubscribe(hTopic, hSink) : kHrFail;
        if (FAILED(hr)) {
          VEXA_LOG(m_nSubscribeFailLevel,
                   L"[vexaep][CVexaWrapper][DoSubscribe] Subscribe = %d Failed", hr);
          nRet = kRetBus;
        }
      }
    }
  }
  if (nRet == 0) {
    m_mapSinkTopic.emplace(hSink, _VEXA_SINK_TOPIC{*pGuid, hTopic});
  } else {
    // Leave no half-made subscription behind.
    if (hSink != 0) {
      auto pfnCloseSink = VexacFn<kVexacCloseSink>();
      if (pfnCloseSink != nullptr) pfnCloseSink(hSink);
      hSink = 0;
    }
    if (bTopicOpen) {
      auto pfnCloseTopic = VexacFn<kVexacCloseTopic>();
      if (pfnCloseTopic != nullptr) pfnCloseTopic(hTopic);
    }
    VEXA_LOG(m_nSubscribeFailLevel,
             L"[vexaep][CVexaWrapper][DoSubscribe] hResult = %d, nRet = 0X%X", hr,
             static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoSubscribe] Leave");
  return nRet;
}

LONG WINAPI CVexaWrapper::VexaCallback(VEXAC_HANDLE hSink, DWORD dwValid, DWORD /*dwReserved1*/,
                                       DWORD /*dwReserved2*/, const WCHAR* pwszText,
                                       DWORD dwTextLen) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][VexaCallback] Enter");
  if (dwValid != 0) DoVexaCallback(hSink, pwszText, dwTextLen);
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][VexaCallback] Leave");
  return 0;
}

void CVexaWrapper::DoVexaCallback(VEXAC_HANDLE hSink, const WCHAR* pwszText, DWORD dwTextLen) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoVexaCallback] Enter");
  CVexaEPProxy* pProxy = CVexaEPProxy::GetInstance();
  if (pProxy != nullptr) pProxy->VexaCallback(pwszText, hSink, dwTextLen);
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoVexaCallback] Leave");
}
