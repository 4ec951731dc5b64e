#include "bus/VexaWrapper.h"

#include <algorithm>

#include "bus/InstallPath.h"
#include "bus/VexaEPProxy.h"
#include "bus/VexacStub.h"
#include "bus/VexacVersion.h"
#include "diag/TraceLog.h"
#include "genlib/FileVersion.h"

namespace {

const WCHAR kSubFolder[] = L"sentinel";
const WCHAR kLibraryFile[] = L"\\tavrovexac.dll";
const int kAttempts = 3;

}  // namespace

CVexaWrapper::CVexaWrapper(PFN_TICKS pfnTicks)
    : m_bSupHlthChk(IsSupHlthChk()),
      m_bInit(false),
      m_hBus(0),
      m_mapSinkTopic(),
      m_nUnrenewedRet(0),
      m_nSubscribeFailLevel(3),
      m_pfnTicks(pfnTicks),
      m_dwRenewDelay(kRenewDelayFirst),
      m_ullRenewDue(0) {}

ULONGLONG CVexaWrapper::SystemTicks() { return GetTickCount64(); }

CVexaWrapper::~CVexaWrapper() {}

int CVexaWrapper::Initialize() {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Initialize] Enter");
  int nRet = 0;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE, for a thread already in the apartment, counts as success and still needs its
  // CoUninitialize. A real failure, such as a thread already in a single-threaded apartment, took
  // no reference, so that branch must not call CoUninitialize.
  if (FAILED(hr)) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][Initialize] CoInitializeEx hResult = %d Failed", hr);
    nRet = VEXAEP_E_CREATE;
  } else {
    std::wstring wsVexaPath;
    if (!GetModulePath(kSubFolder, wsVexaPath)) {
      VEXA_LOG(3, L"[vexaep][CVexaWrapper][Initialize] GetModulePath Failed");
      nRet = VEXAEP_E_FAIL;
    } else {
      wsVexaPath += kLibraryFile;
      hr = InitializeVexaStub(wsVexaPath);
      if (FAILED(hr)) {
        VEXA_LOG(3,
                 L"[vexaep][CVexaWrapper][Initialize] InitializeVexaStub wsVexaPath = %s, "
                 L"hResult = %d Failed",
                 wsVexaPath.c_str(), hr);
        nRet = VEXAEP_E_BUS;
      } else {
        hr = CallVexac<kVexacOpenBus>(1, &m_hBus);
        if (FAILED(hr)) {
          VEXA_LOG(3, L"[vexaep][CVexaWrapper][Initialize] OpenBus hResult = %d Failed", hr);
          // The release call goes through the function table that ReleaseVexaStub empties, so it
          // has to come first.
          CallVexac<kVexacDllRelease>();
          ReleaseVexaStub();
          nRet = VEXAEP_E_BUS;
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
  // Makes a second call, or one after a failed Initialize, do nothing; otherwise CoUninitialize
  // would drop an apartment reference this object does not hold.
  if (!m_bInit) return;
  // The handle is 0 when a health check closed the bus and could not reopen it; the library and
  // the apartment still have to be released then.
  if (m_hBus != 0) {
    CallVexac<kVexacCloseBus>(m_hBus);
    m_hBus = 0;
  }
  CallVexac<kVexacDllRelease>();
  ReleaseVexaStub();
  CoUninitialize();
  m_bInit = false;
}

int CVexaWrapper::Publish(const GUID* pGuid, const WCHAR* pwszText, DWORD cchText) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Publish] Enter");
  int nRet = VEXAEP_E_INVALIDARG;
  if (pwszText != nullptr && cchText != 0) {
    for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
      // The first attempt goes straight to the bus, so a healthy publication costs no extra check.
      if (nAttempt > 0) {
        int nCheck = HealthCheck();
        if (nCheck != 0) {
          VEXA_LOG(3, L"[vexaep][CVexaWrapper][Publish] HealthCheck nRet = %d Failed", nCheck);
          nRet = nCheck;
          // A failed check uses up the attempt without publishing. If the library has no health
          // check, DoPublish therefore runs once and the result becomes VEXAEP_E_FAIL. If attempt
          // 1 reopens the bus with nothing to renew, it is skipped too, and attempt 2 finds the
          // bus healthy and publishes.
          continue;
        }
      }
      nRet = DoPublish(pwszText, cchText, pGuid);
      if (nRet == 0) break;
    }
  }
  if (nRet != 0) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][Publish] nRet = 0X%X", static_cast<unsigned>(nRet));
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Publish] Leave");
  return nRet;
}

// A failed DoSubscribe leaves no entry in m_mapSinkTopic, so the health check before the next
// attempt renews only earlier subscriptions and cannot create this one a second time.
int CVexaWrapper::Subscribe(const GUID* pGuid, VEXAC_HANDLE& hSink) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Subscribe] Enter");
  int nRet = VEXAEP_E_FAIL;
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
    // The library's results are ignored: the entry is removed whatever they are, so a broken bus
    // cannot keep a subscription alive in the map. The order is subscription, sink, topic, undoing
    // DoSubscribe backwards.
    CallVexac<kVexacUnsubscribe>(hSink);
    if (hSink != 0) CallVexac<kVexacCloseSink>(hSink);
    if (it->second.hTopic != 0) CallVexac<kVexacCloseTopic>(it->second.hTopic);
    m_mapSinkTopic.erase(it);
  } else {
    // A sink in this map was already closed when the bus was reopened, so there is no handle to
    // close here. A handle found in neither map changes nothing.
    m_mapUnrenewed.erase(hSink);  // no longer to be renewed
    // With nothing left to renew, the remembered code is stale; keeping it could hide the first
    // report of a later, unrelated failure.
    if (m_mapUnrenewed.empty()) m_nUnrenewedRet = 0;
  }
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][Unsubscribe] Leave");
  return 0;
}

int CVexaWrapper::HealthCheck() {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][HealthCheck] Enter");
  int nRet = VEXAEP_E_FAIL;
  if (!m_bSupHlthChk) {
    VEXA_LOG(3, L"[vexaep][CVexaWrapper][HealthCheck] HealthCheck m_bSupHlthChk = %d Failed", 0);
    VEXA_LOG(0, L"[vexaep][CVexaWrapper][HealthCheck] Leave");
    return nRet;
  }
  DWORD dwState = 0;
  HRESULT hr = CallVexac<kVexacHealthCheck>(m_hBus, &dwState);
  if (SUCCEEDED(hr)) {
    nRet = 0;
    // Until the back-off has passed, what is left waits for a later check.
    if (!m_mapUnrenewed.empty() && m_pfnTicks() >= m_ullRenewDue) {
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
    if (m_hBus != 0) {
      CallVexac<kVexacCloseBus>(m_hBus);
      m_hBus = 0;
    }
    hr = CallVexac<kVexacOpenBus>(1, &m_hBus);
    if (FAILED(hr)) {
      VEXA_LOG(3, L"[vexaep][CVexaWrapper][HealthCheck] OpenBus hResult = %d Failed", hr);
      nRet = VEXAEP_E_BUS;
    } else {
      // Everything subscribed, and whatever an earlier renewal left over.
      std::map<VEXAC_HANDLE, GUID> mapTodo;
      mapTodo.swap(m_mapUnrenewed);
      for (const auto& entry : m_mapSinkTopic) {
        if (entry.first != 0) CallVexac<kVexacCloseSink>(entry.first);
        if (entry.second.hTopic != 0) CallVexac<kVexacCloseTopic>(entry.second.hTopic);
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
  // Each new sink can deliver before ReplaceSink registers it.
  CVexaEPProxy::CHoldWindow window(pProxy);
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
      // A retry that failed doubles the wait; a recovery's failure starts it.
      m_dwRenewDelay =
          bRetry ? std::min<DWORD>(2 * m_dwRenewDelay, kRenewDelayMax) : kRenewDelayFirst;
      m_ullRenewDue = m_pfnTicks() + m_dwRenewDelay;
      return nRet;
    }
    if (pProxy != nullptr) pProxy->ReplaceSink(it->first, hNewSink);
  }
  if (bReported)
    VEXA_LOG(0, L"[vexaep][CVexaWrapper][HealthCheck] Renew %d Done",
             static_cast<int>(mapTodo.size()));
  m_nUnrenewedRet = 0;
  m_dwRenewDelay = kRenewDelayFirst;
  return 0;
}

// Any failure to find the folder or read the version gives false, which makes each HealthCheck
// fail and so leaves Publish and Subscribe with one real attempt.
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

int CVexaWrapper::DoPublish(const WCHAR* pwszText, DWORD cchText, const GUID* pGuid) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoPublish] Enter");
  int nRet = 0;
  // Gives the summary line below a failure code when there is no bus and no library call sets hr.
  HRESULT hr = E_FAIL;
  if (m_hBus == 0) {
    nRet = VEXAEP_E_WAIT;
  } else {
    VEXAC_HANDLE hTopic = 0;
    hr = CallVexac<kVexacOpenTopic>(m_hBus, pGuid, &hTopic);
    if (FAILED(hr)) {
      VEXA_LOG(3, L"[vexaep][CVexaWrapper][DoPublish] OpenTopic hResult = %d Failed", hr);
      nRet = VEXAEP_E_BUS;
    } else {
      DWORD dwMessageId = 0;
      hr = CallVexac<kVexacPublish>(hTopic, 0, pwszText, cchText, &dwMessageId);
      if (FAILED(hr)) {
        VEXA_LOG(3, L"[vexaep][CVexaWrapper][DoPublish] OpenTopic Publish = %d Failed", hr);
        nRet = VEXAEP_E_BUS;
      }
      // Each publication closes the topic handle it opened, whatever happened.
      CallVexac<kVexacCloseTopic>(hTopic);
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
  HRESULT hr = E_FAIL;
  VEXAC_HANDLE hTopic = 0;
  // Records that OpenTopic succeeded, so the cleanup does not depend on the handle's value.
  bool bTopicOpen = false;
  // Only a sink made here is ever closed here.
  hSink = 0;
  if (m_hBus == 0) {
    nRet = VEXAEP_E_WAIT;
  } else {
    hr = CallVexac<kVexacOpenTopic>(m_hBus, pGuid, &hTopic);
    if (FAILED(hr)) {
      VEXA_LOG(m_nSubscribeFailLevel, L"[vexaep][CVexaWrapper][DoSubscribe] hResult = %d Failed",
               hr);
      nRet = VEXAEP_E_BUS;
    } else {
      bTopicOpen = true;
      hr = CallVexac<kVexacCreateSink>(1, 0x5000, &CVexaWrapper::VexaCallback, this, &hSink);
      if (FAILED(hr)) {
        VEXA_LOG(m_nSubscribeFailLevel, L"[vexaep][CVexaWrapper][DoSubscribe] hResult = %d Failed",
                 hr);
        nRet = VEXAEP_E_BUS;
      } else {
        // Deliveries may reach the callback before this call returns, when the proxy does not know
        // the sink yet; it holds them until the sink is registered.
        hr = CallVexac<kVexacSubscribe>(hTopic, hSink);
        if (FAILED(hr)) {
          VEXA_LOG(m_nSubscribeFailLevel,
                   L"[vexaep][CVexaWrapper][DoSubscribe] Subscribe = %d Failed", hr);
          nRet = VEXAEP_E_BUS;
        }
      }
    }
  }
  if (nRet == 0) {
    // Reached only when all three library calls succeeded, so the map lists complete
    // subscriptions, each owning its sink and topic handle until Unsubscribe or a reopen closes
    // them.
    m_mapSinkTopic.emplace(hSink, _VEXA_SINK_TOPIC{*pGuid, hTopic});
  } else {
    // Leave no half-made subscription behind.
    if (hSink != 0) {
      CallVexac<kVexacCloseSink>(hSink);
      hSink = 0;
    }
    if (bTopicOpen) {
      CallVexac<kVexacCloseTopic>(hTopic);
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

// Finds the proxy through its singleton rather than the context pointer given to CreateSink, and
// drops the delivery when there is no instance.
void CVexaWrapper::DoVexaCallback(VEXAC_HANDLE hSink, const WCHAR* pwszText, DWORD dwTextLen) {
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoVexaCallback] Enter");
  CVexaEPProxy* pProxy = CVexaEPProxy::GetInstance();
  if (pProxy != nullptr) pProxy->VexaCallback(pwszText, hSink, dwTextLen);
  VEXA_LOG(0, L"[vexaep][CVexaWrapper][DoVexaCallback] Leave");
}
