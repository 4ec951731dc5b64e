#include "NatsTransport.h"

#include <dlfcn.h>
#include <nats/nats.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "JetStream.h"
#include "NatsText.h"
#include "genlib/GuidLess.h"
#include "genlib/Mutex.h"

namespace tavrovexac {

namespace {

// Each publication is written at once. Measured through the module with
// bench/nats/flusher.sh: the client's flusher holds every write up to 1 ms,
// so a SyncSend round trip (request and reply, two writes) takes 2.0 ms
// with it and 0.6-0.7 ms without, and a single publication reaches its
// subscriber in 0.97 ms against 0.2-0.35 ms. The flusher's gain in rate is
// small here, because the module makes one Publish call at a time: 13 700-
// 15 800 16-byte publications per second against 9 300-9 500.
const bool kSendAsapDefault = true;

const HRESULT kDisconnected = static_cast<HRESULT>(0x800706BA);  // server unavailable
const HRESULT kTooLarge = static_cast<HRESULT>(0x800710F0);      // message exceeds the maximum
const int64_t kConnectTimeoutMs = 2000;
const int64_t kCloseTimeoutMs = 5000;
// Every subscription's arrivals are handed on by the client's shared
// delivery threads, not by a thread of its own, so that the number of
// threads stays the same however many topics are watched (the client keeps
// the order per subscription). One is enough: a hand-on only queues the text
// for the bus core's own delivery thread.
const int kDeliveryThreads = 1;
// A health check in the durable mode looks at this many durable
// subscriptions, taking the next ones at the next check, so that its cost
// does not grow with the number of topics.
const size_t kHealthSlice = 16;

// The client library is shared by every transport of the process: it is
// torn down, with all its threads, when the last one closes, so that no
// thread of it outlives this library once the module releases it.
GenLib::CMutex s_libMutex;
int s_nLibUsers GUARDED_BY(s_libMutex) = 0;
bool s_bPinned GUARDED_BY(s_libMutex) = false;

// The client keeps thread-local state whose destructors live in its code;
// once used it stays mapped for the life of the process.
void PinClientLibrary() REQUIRES(s_libMutex) {
  if (s_bPinned) return;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&natsConnection_Connect), &info) != 0 &&
      info.dli_fname != nullptr)
    s_bPinned = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

void AcquireLibrary() {
  GenLib::CMutexLock lock(s_libMutex);
  PinClientLibrary();
  ++s_nLibUsers;
}

void ReleaseLibrary() {
  GenLib::CMutexLock lock(s_libMutex);
  if (--s_nLibUsers == 0) nats_CloseAndWait(kCloseTimeoutMs);
}

HRESULT FromStatus(natsStatus s) {
  switch (s) {
    case NATS_OK:
      return S_OK;
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NO_SERVER:
    case NATS_NOT_YET_CONNECTED:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_TIMEOUT:
      return kDisconnected;
    case NATS_MAX_PAYLOAD:
      return kTooLarge;
    case NATS_NO_MEMORY:
      return E_OUTOFMEMORY;
    case NATS_INVALID_ARG:
      return E_INVALIDARG;
    default:
      return E_FAIL;
  }
}

// What the completion callbacks share with their transport: the count of
// subscriptions whose last callback has not returned. Owned by the transport
// and by each of its watches, so a completion that comes after Close gave up
// waiting for it still finds it.
struct CDoneState {
  GenLib::CMutex mutex;
  GenLib::CCondVar cv;
  size_t nLive GUARDED_BY(mutex) = 0;
};

class CNatsTransport : public ITransport {
 public:
  CNatsTransport(ITransportReceiver* pReceiver, std::shared_ptr<CDoneState> spDone)
      : m_pReceiver(pReceiver), m_spDone(std::move(spDone)) {}
  ~CNatsTransport() override { Close(); }

  HRESULT Open() override;
  void Close() override;
  bool IsHealthy() override;
  HRESULT Publish(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText) override;
  HRESULT Watch(const GUID& guidTopic) override;
  void Unwatch(const GUID& guidTopic) override;

 private:
  // One subscribed subject; the closure of its NATS callbacks, freed by its
  // completion callback (OnComplete).
  struct CWatch {
    CNatsTransport* pOwner;
    std::shared_ptr<CDoneState> spDone;  // the owner's; the completion touches only this
    GUID guid;
    natsSubscription* pSub;
    bool bDurable = false;  // a JetStream subscription
    // Whichever of the two comes second frees the watch: its completion (no
    // callback runs into it any more) and its retirement (it left the map).
    bool bComplete GUARDED_BY(spDone->mutex) = false;
    bool bRetired GUARDED_BY(spDone->mutex) = false;
  };

  HRESULT Connect(const std::vector<std::string>& vecServers) REQUIRES(m_mutex);
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* pMsg, void* pClosure);
  // ullWatch 0: a core-bus text, delivered unclaimed.
  static void HandOn(natsMsg* pMsg, void* pClosure, uint64_t ullWatch, uint64_t ullSequence);
  static void OnComplete(void* pClosure);
  // bCompletes false: the subscription was closed before its completion
  // callback was set, so none will come.
  void CloseSubscription(CWatch* pWatch, bool bCompletes) REQUIRES(m_mutex);

  ITransportReceiver* m_pReceiver;
  std::string m_strServers;  // redacted, for messages

  GenLib::CMutex m_mutex;  // connection and watches
  natsConnection* m_pConn GUARDED_BY(m_mutex) = nullptr;
  bool m_bLibrary GUARDED_BY(m_mutex) = false;  // this transport holds the client library
  std::map<GUID, CWatch*, CGuidLess> m_mapWatches GUARDED_BY(m_mutex);
  // Unwatched without a completion to come (the connection had closed):
  // freed by Close once no callback can run.
  std::vector<CWatch*> m_vecRetired GUARDED_BY(m_mutex);
  GUID m_guidChecked GUARDED_BY(m_mutex) = GUID();  // where the next health check goes on
  bool m_bLossReported GUARDED_BY(m_mutex) = false;
  std::unique_ptr<CJetStream> m_spDurable GUARDED_BY(m_mutex);  // set in the durable mode

  const std::shared_ptr<CDoneState> m_spDone;  // subscriptions whose last callback has not returned
};

HRESULT CNatsTransport::Open() {
  std::vector<std::string> vecServers = SplitServers(Setting("TAVROVEXAC_URL"));
  for (std::string& strUrl : vecServers) {
    if (!m_strServers.empty()) m_strServers += ",";
    m_strServers += RedactUrl(strUrl);
  }
  bool bValid = !vecServers.empty();
  for (const std::string& strUrl : vecServers) bValid = bValid && IsNatsUrl(strUrl);
  if (!bValid) {
    fprintf(stderr, "tavrovexac: TAVROVEXAC_URL names no nats:// or tls:// server: \"%s\"\n",
            m_strServers.c_str());
    return E_INVALIDARG;
  }
  // Named files must be readable; their contents are never printed.
  for (const char* pszSetting : {"TAVROVEXAC_CREDS", "TAVROVEXAC_TLS_CA"}) {
    std::string strFile = Setting(pszSetting);
    if (!strFile.empty() && access(strFile.c_str(), R_OK) != 0) {
      fprintf(stderr, "tavrovexac: %s names a file that cannot be read: %s\n", pszSetting,
              strFile.c_str());
      return E_INVALIDARG;
    }
  }
  GenLib::CMutexLock lock(m_mutex);
  if (m_pConn != nullptr) return S_OK;
  AcquireLibrary();
  m_bLibrary = true;
  HRESULT hr = Connect(vecServers);
  if (FAILED(hr)) {
    m_bLibrary = false;
    ReleaseLibrary();
  }
  return hr;
}

HRESULT CNatsTransport::Connect(const std::vector<std::string>& vecServers) {
  natsOptions* pOpts = nullptr;
  natsStatus s = natsOptions_Create(&pOpts);
  std::vector<const char*> vecUrls;
  for (const std::string& strUrl : vecServers) vecUrls.push_back(strUrl.c_str());
  const char* pszStep = "options";
  if (s == NATS_OK)
    s = natsOptions_SetServers(pOpts, vecUrls.data(), static_cast<int>(vecUrls.size()));
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(pOpts, false);
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(pOpts, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(pOpts, kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetName(pOpts, "tavrovexac");
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(pOpts, true);
  if (s == NATS_OK) s = nats_SetMessageDeliveryPoolSize(kDeliveryThreads);
  if (s == NATS_OK && CJetStream::Chosen())
    s = natsOptions_SetErrorHandler(pOpts, &CJetStream::OnAsyncError, nullptr);
  if (s == NATS_OK) {
    std::string strAsap = Setting("TAVROVEXAC_SEND_ASAP");
    bool bAsap = strAsap.empty() ? kSendAsapDefault : strAsap != "0";
    s = natsOptions_SetSendAsap(pOpts, bAsap);
  }
  std::string strCreds = Setting("TAVROVEXAC_CREDS");
  if (s == NATS_OK && !strCreds.empty()) {
    pszStep = "credentials file";
    s = natsOptions_SetUserCredentialsFromFiles(pOpts, strCreds.c_str(), nullptr);
  }
  std::string strCa = Setting("TAVROVEXAC_TLS_CA");
  if (s == NATS_OK && !strCa.empty()) {
    pszStep = "TLS CA file";
    s = natsOptions_LoadCATrustedCertificates(pOpts, strCa.c_str());
    if (s == NATS_OK) s = natsOptions_SetSecure(pOpts, true);
  }
  if (s == NATS_OK) {
    pszStep = "connect";
    s = natsConnection_Connect(&m_pConn, pOpts);
  }
  natsOptions_Destroy(pOpts);
  if (s != NATS_OK) {
    // The status text only: the client's detailed error may quote settings.
    fprintf(stderr, "tavrovexac: no NATS connection to %s (%s: %s)\n", m_strServers.c_str(),
            pszStep, natsStatus_GetText(s));
    m_pConn = nullptr;
    return s == NATS_NO_MEMORY     ? E_OUTOFMEMORY
           : s == NATS_INVALID_ARG ? E_INVALIDARG
                                   : kDisconnected;
  }
  m_bLossReported = false;
  HRESULT hr =
      CJetStream::Chosen() ? CJetStream::Create(m_pConn, m_strServers, &m_spDurable) : S_OK;
  if (FAILED(hr)) {
    natsConnection_Destroy(m_pConn);
    m_pConn = nullptr;
  }
  return hr;
}

void CNatsTransport::Close() {
  natsConnection* pConn = nullptr;
  std::vector<CWatch*> vecClose;
  std::vector<CWatch*> vecFree;
  bool bLibrary;
  {
    GenLib::CMutexLock lock(m_mutex);
    pConn = m_pConn;
    m_pConn = nullptr;
    std::vector<GUID> vecWatched;
    for (auto& entry : m_mapWatches) {
      vecClose.push_back(entry.second);
      vecWatched.push_back(entry.first);
    }
    m_mapWatches.clear();
    if (m_spDurable) m_spDurable->Closing(vecWatched);
    bLibrary = m_bLibrary;
    m_bLibrary = false;
    for (CWatch* pWatch : vecClose) CloseSubscription(pWatch, true);
    if (pConn != nullptr) {
      natsConnection_Close(pConn);
      natsConnection_Destroy(pConn);
    }
    m_spDurable.reset();
    vecFree.swap(m_vecRetired);
  }
  // No callback may run into this object once it is gone.
  bool bDone;
  {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseTimeoutMs);
    CDoneState& done = *m_spDone;
    GenLib::CMutexLock lock(done.mutex);
    while (done.nLive != 0 && done.cv.WaitUntil(done.mutex, deadline)) {
    }
    bDone = done.nLive == 0;
  }
  if (bLibrary) ReleaseLibrary();
  if (bDone)
    for (CWatch* pWatch : vecFree) delete pWatch;
  // Otherwise the watches are left to leak: a late callback still finds them.
}

// Under m_mutex, with the watch out of the map. Its completion may come on
// the client's delivery thread as soon as the subscription is closed.
void CNatsTransport::CloseSubscription(CWatch* pWatch, bool bCompletes) {
  natsSubscription* pSub = pWatch->pSub;
  pWatch->pSub = nullptr;
  if (!bCompletes) m_vecRetired.push_back(pWatch);
  natsSubscription_Unsubscribe(pSub);
  natsSubscription_Destroy(pSub);
  if (!bCompletes) return;
  bool bFree;
  {
    GenLib::CMutexLock done(pWatch->spDone->mutex);  // this transport's
    pWatch->bRetired = true;
    bFree = pWatch->bComplete;
  }
  if (bFree) delete pWatch;
}

bool CNatsTransport::IsHealthy() {
  CJetStream::ReleaseHeld();  // every call from the module's thread does
  GenLib::CMutexLock lock(m_mutex);
  bool bConnected =
      m_pConn != nullptr && natsConnection_Status(m_pConn) == NATS_CONN_STATUS_CONNECTED;
  // A durable subscription that the client gave up, or whose consumer is
  // lost or stuck, counts as trouble. A slice of them per check, going on
  // after the last one checked.
  if (bConnected && m_spDurable && !m_mapWatches.empty()) {
    auto it = m_mapWatches.upper_bound(m_guidChecked);
    for (size_t n = 0; n < std::min(kHealthSlice, m_mapWatches.size()); ++n, ++it) {
      if (it == m_mapWatches.end()) it = m_mapWatches.begin();
      m_guidChecked = it->first;
      CWatch* pWatch = it->second;
      if (!natsSubscription_IsValid(pWatch->pSub) || CJetStream::Stalled(it->first, pWatch->pSub))
        CJetStream::OnAsyncError(m_pConn, pWatch->pSub, NATS_INVALID_SUBSCRIPTION, nullptr);
    }
  }
  if (bConnected && !(m_spDurable && m_spDurable->Troubled())) return true;
  if (!m_bLossReported) {
    fprintf(stderr, "tavrovexac: lost the NATS connection to %s\n", m_strServers.c_str());
    m_bLossReported = true;
  }
  return false;
}

HRESULT CNatsTransport::Publish(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText) {
  CJetStream::ReleaseHeld();
  std::string strData;
  if (!WideToUtf8(spText->data(), spText->size(), &strData)) {
    fprintf(stderr, "tavrovexac: a text of %zu characters has no UTF-8 form\n", spText->size());
    return E_INVALIDARG;
  }
  std::string strSubject = SubjectOf(guidTopic);
  GenLib::CMutexLock lock(m_mutex);
  if (m_pConn == nullptr) return kDisconnected;
  int64_t cbMax = natsConnection_GetMaxPayload(m_pConn);
  if (cbMax > 0 && static_cast<int64_t>(strData.size()) > cbMax) {
    fprintf(stderr,
            "tavrovexac: a text of %zu bytes exceeds the server's maximum payload of %lld\n",
            strData.size(), static_cast<long long>(cbMax));
    return kTooLarge;
  }
  if (strData.size() > static_cast<size_t>(INT32_MAX)) return kTooLarge;
  if (m_spDurable) return m_spDurable->Publish(strSubject, strData);
  return FromStatus(natsConnection_Publish(m_pConn, strSubject.c_str(), strData.data(),
                                           static_cast<int>(strData.size())));
}

HRESULT CNatsTransport::Watch(const GUID& guidTopic) {
  CJetStream::ReleaseHeld();
  CWatch* pWatch = new (std::nothrow) CWatch{this, m_spDone, guidTopic, nullptr};
  if (pWatch == nullptr) return E_OUTOFMEMORY;
  std::string strSubject = SubjectOf(guidTopic);
  GenLib::CMutexLock lock(m_mutex);
  if (m_pConn == nullptr || m_mapWatches.count(guidTopic) != 0) {
    delete pWatch;
    return m_pConn == nullptr ? kDisconnected : S_OK;
  }
  pWatch->bDurable = m_spDurable != nullptr;
  natsStatus s =
      pWatch->bDurable
          ? m_spDurable->Subscribe(&pWatch->pSub, guidTopic, strSubject, &OnMessage, pWatch)
          : natsConnection_Subscribe(&pWatch->pSub, m_pConn, strSubject.c_str(), &OnMessage,
                                     pWatch);
  if (s != NATS_OK) {
    delete pWatch;
    return FromStatus(s);
  }
  {
    GenLib::CMutexLock done(m_spDone->mutex);
    ++m_spDone->nLive;
  }
  s = natsSubscription_SetOnCompleteCB(pWatch->pSub, &OnComplete, pWatch);
  if (s != NATS_OK) {
    // Already closed (the connection was lost): no completion will come.
    {
      GenLib::CMutexLock done(m_spDone->mutex);
      --m_spDone->nLive;
    }
    if (pWatch->bDurable) m_spDurable->Unwatched(guidTopic, true);
    CloseSubscription(pWatch, false);
    return kDisconnected;
  }
  // The server knows of the subscription before Subscribe returns, so a
  // publication made right after it from anywhere reaches it.
  s = natsConnection_FlushTimeout(m_pConn, kConnectTimeoutMs);
  if (s != NATS_OK) {
    if (pWatch->bDurable) m_spDurable->Unwatched(guidTopic, true);
    CloseSubscription(pWatch, true);
    return FromStatus(s);
  }
  m_mapWatches.emplace(guidTopic, pWatch);
  return S_OK;
}

void CNatsTransport::Unwatch(const GUID& guidTopic) {
  CJetStream::ReleaseHeld();
  GenLib::CMutexLock lock(m_mutex);
  auto it = m_mapWatches.find(guidTopic);
  if (it == m_mapWatches.end()) return;
  // Ended by a lost connection (or for a renewal after trouble), a durable
  // subscription resumes on the next one.
  if (m_spDurable)
    m_spDurable->Unwatched(guidTopic,
                           m_pConn == nullptr ||
                               natsConnection_Status(m_pConn) != NATS_CONN_STATUS_CONNECTED ||
                               m_spDurable->Troubled());
  CWatch* pWatch = it->second;
  m_mapWatches.erase(it);
  CloseSubscription(pWatch, true);
}

void CNatsTransport::OnMessage(natsConnection*, natsSubscription*, natsMsg* pMsg, void* pClosure) {
  CWatch* pWatch = static_cast<CWatch*>(pClosure);
  if (pWatch->bDurable)
    CJetStream::Take(pWatch->guid, pMsg, &HandOn, pWatch);
  else
    HandOn(pMsg, pWatch, 0, 0);
}

void CNatsTransport::HandOn(natsMsg* pMsg, void* pClosure, uint64_t ullWatch,
                            uint64_t ullSequence) {
  CWatch* pWatch = static_cast<CWatch*>(pClosure);
  std::shared_ptr<std::wstring> spText;
  try {
    spText = std::make_shared<std::wstring>();
  } catch (const std::bad_alloc&) {
  }
  if (spText && Utf8ToWide(natsMsg_GetData(pMsg), static_cast<size_t>(natsMsg_GetDataLength(pMsg)),
                           spText.get())) {
    if (ullWatch == 0)
      pWatch->pOwner->m_pReceiver->OnText(pWatch->guid, std::move(spText));
    else
      pWatch->pOwner->m_pReceiver->OnClaimedText(
          pWatch->guid, std::move(spText), CTextMark{&CJetStream::Claim, ullWatch, ullSequence});
  }
  natsMsg_Destroy(pMsg);
}

void CNatsTransport::OnComplete(void* pClosure) {
  // The transport may be gone (its Close gave up waiting): only the watch
  // and the state it shares are touched.
  CWatch* pWatch = static_cast<CWatch*>(pClosure);
  bool bFree;
  {
    GenLib::CMutexLock lock(pWatch->spDone->mutex);
    pWatch->bComplete = true;
    bFree = pWatch->bRetired;
    if (--pWatch->spDone->nLive == 0) pWatch->spDone->cv.SignalAll();
  }
  if (bFree) delete pWatch;
}

}  // namespace

bool NatsChosen() { return !Setting("TAVROVEXAC_URL").empty(); }

std::unique_ptr<ITransport> CreateNatsTransport(ITransportReceiver* pReceiver) {
  std::shared_ptr<CDoneState> spDone;
  try {
    spDone = std::make_shared<CDoneState>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return std::unique_ptr<ITransport>(new (std::nothrow) CNatsTransport(pReceiver, spDone));
}

}  // namespace tavrovexac
