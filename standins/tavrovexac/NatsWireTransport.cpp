// The NATS transport over the project's own wire client (NatsWire.h), for
// builds without the distribution's NATS C client: the settings and the
// behaviour of NatsTransport.h, except that credentials files
// (TAVROVEXAC_CREDS) and the durable bus (TAVROVEXAC_DURABLE=1) are refused
// with a line on standard error, so a host that asked for them never runs
// without them, and that TLS (tls:// servers, or TAVROVEXAC_TLS_CA) needs
// TAVROVEXAC_TLS_CA: the build has no store of trusted CAs of its own. A
// user and password or a token in the URL are sent. Publications are always
// written at once (TAVROVEXAC_SEND_ASAP has nothing to gather). No lock of
// the transport is held while the wire waits on the network, so Close and
// IsHealthy answer at once whatever the server does. What a server says is
// printed as printable ASCII only.
#include <stdio.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "NatsText.h"
#include "NatsTransport.h"
#include "NatsWire.h"
#include "genlib/GuidLess.h"
#include "genlib/Mutex.h"

namespace tavrovexac {

namespace {

const HRESULT kDisconnected = static_cast<HRESULT>(0x800706BA);  // server unavailable
const HRESULT kTooLarge = static_cast<HRESULT>(0x800710F0);      // message exceeds the maximum
const int kConnectTimeoutMs = 2000;

HRESULT FromResult(ENatsWireResult r) {
  switch (r) {
    case ENatsWireResult::kOk:
      return S_OK;
    case ENatsWireResult::kNoMemory:
      return E_OUTOFMEMORY;
    case ENatsWireResult::kRefused:
      return E_FAIL;
    default:
      return kDisconnected;
  }
}

class CNatsWireTransport : public ITransport, private INatsWireHandler {
 public:
  explicit CNatsWireTransport(ITransportReceiver* pReceiver) : m_pReceiver(pReceiver) {}
  ~CNatsWireTransport() override { Close(); }

  HRESULT Open() override;
  void Close() override;
  bool IsHealthy() override;
  HRESULT Publish(const GUID& guidTopic, std::shared_ptr<const std::wstring> spText) override;
  HRESULT Watch(const GUID& guidTopic) override;
  void Unwatch(const GUID& guidTopic) override;

 private:
  void OnMessage(uint64_t nSid, const char* pData, size_t cb) override;
  void OnServerError(const std::string& strText) override;
  std::shared_ptr<CNatsWire> Wire();

  ITransportReceiver* m_pReceiver;

  GenLib::CMutex m_mutex;  // the members below
  std::shared_ptr<CNatsWire> m_spWire GUARDED_BY(m_mutex);
  std::map<GUID, uint64_t, CGuidLess> m_mapWatches GUARDED_BY(m_mutex);  // topic -> subscription id
  std::map<uint64_t, GUID> m_mapSids GUARDED_BY(m_mutex);
  bool m_bLossReported GUARDED_BY(m_mutex) = false;
  std::string m_strServers GUARDED_BY(m_mutex);  // redacted, for messages
};

HRESULT CNatsWireTransport::Open() {
  std::vector<std::string> vecUrls = SplitServers(Setting("TAVROVEXAC_URL"));
  std::string strServers;  // redacted, for messages
  for (const std::string& strUrl : vecUrls) {
    if (!strServers.empty()) strServers += ",";
    strServers += RedactUrl(strUrl);
  }
  const std::string strCa = Setting("TAVROVEXAC_TLS_CA");
  bool bTls = !strCa.empty();
  std::vector<NatsWireServer> vecServers;
  bool bValid = !vecUrls.empty();
  for (const std::string& strUrl : vecUrls) {
    NatsWireServer server;
    bValid = bValid && IsNatsUrl(strUrl);
    if (ParseNatsWireUrl(strUrl, &server)) vecServers.push_back(server);
    bTls = bTls || server.bTlsUrl;
  }
  for (NatsWireServer& server : vecServers) server.strTlsCa = strCa;
  if (!bValid) {
    fprintf(stderr, "tavrovexac: TAVROVEXAC_URL names no nats:// or tls:// server: \"%s\"\n",
            strServers.c_str());
    return E_INVALIDARG;
  }
  if (bTls && strCa.empty()) {
    fprintf(stderr,
            "tavrovexac: TLS in this build needs TAVROVEXAC_TLS_CA naming the CA certificates "
            "(servers %s)\n",
            strServers.c_str());
    return E_INVALIDARG;
  }
  // Named files must be readable; their contents are never printed.
  if (bTls) {
    FILE* pFile = fopen(strCa.c_str(), "rb");
    if (pFile == nullptr) {
      fprintf(stderr, "tavrovexac: TAVROVEXAC_TLS_CA names a file that cannot be read: %s\n",
              strCa.c_str());
      return E_INVALIDARG;
    }
    fclose(pFile);
  }
  if (!Setting("TAVROVEXAC_CREDS").empty()) {
    fprintf(stderr,
            "tavrovexac: credentials files are not available in this build; name a user and "
            "password or a token in TAVROVEXAC_URL\n");
    return E_INVALIDARG;
  }
  if (Setting("TAVROVEXAC_DURABLE") == "1") {
    fprintf(stderr,
            "tavrovexac: the durable bus (TAVROVEXAC_DURABLE=1) is not available in this build\n");
    return E_INVALIDARG;
  }
  if (vecServers.size() != vecUrls.size()) {
    fprintf(stderr, "tavrovexac: TAVROVEXAC_URL names a server without a valid port: \"%s\"\n",
            strServers.c_str());
    return E_INVALIDARG;
  }
  {
    GenLib::CMutexLock lock(m_mutex);
    if (m_spWire) return S_OK;
    m_strServers = strServers;
  }
  std::shared_ptr<CNatsWire> spWire;
  try {
    spWire = std::make_shared<CNatsWire>(static_cast<INatsWireHandler*>(this));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  std::string strWhy;
  ENatsWireResult r = spWire->Connect(vecServers, "tavrovexac", kConnectTimeoutMs, &strWhy);
  if (r != ENatsWireResult::kOk) {
    const char* pszWhat = r == ENatsWireResult::kRefused     ? "refused:"
                          : r == ENatsWireResult::kTlsFailed ? "TLS: "
                                                             : "";
    fprintf(stderr, "tavrovexac: no NATS connection to %s (%s%s)\n", strServers.c_str(), pszWhat,
            PrintableText(strWhy).c_str());
    return r == ENatsWireResult::kNoMemory ? E_OUTOFMEMORY : kDisconnected;
  }
  GenLib::CMutexLock lock(m_mutex);
  // Another Open may have connected meanwhile; the first connection stays.
  if (!m_spWire) {
    m_spWire = std::move(spWire);
    m_strServers = strServers;
    m_bLossReported = false;
  }
  return S_OK;
}

void CNatsWireTransport::Close() {
  std::shared_ptr<CNatsWire> spWire;
  {
    GenLib::CMutexLock lock(m_mutex);
    spWire.swap(m_spWire);
    m_mapWatches.clear();
    m_mapSids.clear();
  }
  // Joins the reader: no arrival is handed on after this.
  if (spWire) spWire->Close();
}

std::shared_ptr<CNatsWire> CNatsWireTransport::Wire() {
  GenLib::CMutexLock lock(m_mutex);
  return m_spWire;
}

bool CNatsWireTransport::IsHealthy() {
  std::shared_ptr<CNatsWire> spWire = Wire();
  if (spWire && spWire->IsConnected()) return true;
  std::string strWhy = spWire ? PrintableText(spWire->LostWhy()) : std::string();
  GenLib::CMutexLock lock(m_mutex);
  if (!m_bLossReported) {
    fprintf(stderr, "tavrovexac: lost the NATS connection to %s%s%s%s\n", m_strServers.c_str(),
            strWhy.empty() ? "" : " (", strWhy.c_str(), strWhy.empty() ? "" : ")");
    m_bLossReported = true;
  }
  return false;
}

HRESULT CNatsWireTransport::Publish(const GUID& guidTopic,
                                    std::shared_ptr<const std::wstring> spText) {
  std::string strData;
  if (!WideToUtf8(spText->data(), spText->size(), &strData)) {
    fprintf(stderr, "tavrovexac: a text of %u characters has no UTF-8 form\n",
            static_cast<unsigned>(spText->size()));
    return E_INVALIDARG;
  }
  std::shared_ptr<CNatsWire> spWire = Wire();
  if (!spWire || !spWire->IsConnected()) return kDisconnected;
  int64_t cbMax = spWire->MaxPayload();
  if (cbMax > 0 && static_cast<int64_t>(strData.size()) > cbMax) {
    fprintf(stderr, "tavrovexac: a text of %u bytes exceeds the server's maximum payload of %lld\n",
            static_cast<unsigned>(strData.size()), static_cast<long long>(cbMax));
    return kTooLarge;
  }
  return FromResult(spWire->Publish(SubjectOf(guidTopic), strData.data(), strData.size()));
}

HRESULT CNatsWireTransport::Watch(const GUID& guidTopic) {
  std::shared_ptr<CNatsWire> spWire;
  uint64_t nSid = 0;
  try {
    {
      GenLib::CMutexLock lock(m_mutex);
      if (!m_spWire) return kDisconnected;
      if (m_mapWatches.count(guidTopic) != 0) return S_OK;
      spWire = m_spWire;
    }
    // Not under m_mutex: the write waits on the network.
    HRESULT hr = FromResult(spWire->Subscribe(SubjectOf(guidTopic), &nSid));
    if (FAILED(hr)) return hr;
    GenLib::CMutexLock lock(m_mutex);
    // A Close or a Watch of the same topic meanwhile keeps what it made.
    if (m_spWire != spWire || m_mapWatches.count(guidTopic) != 0) {
      HRESULT hrKept = m_spWire == spWire ? S_OK : kDisconnected;
      lock.Unlock();
      spWire->Unsubscribe(nSid);
      return hrKept;
    }
    m_mapWatches[guidTopic] = nSid;
    m_mapSids[nSid] = guidTopic;
  } catch (...) {
    if (spWire && nSid != 0) spWire->Unsubscribe(nSid);
    return E_OUTOFMEMORY;
  }
  // The server knows of the subscription before Watch returns, so that a
  // publication made right after it from anywhere reaches it. Not under
  // m_mutex: the reader thread needs it for arrivals before the PONG.
  HRESULT hr = FromResult(spWire->Flush(kConnectTimeoutMs));
  if (FAILED(hr)) Unwatch(guidTopic);
  return hr;
}

void CNatsWireTransport::Unwatch(const GUID& guidTopic) {
  std::shared_ptr<CNatsWire> spWire;
  uint64_t nSid;
  {
    GenLib::CMutexLock lock(m_mutex);
    auto it = m_mapWatches.find(guidTopic);
    if (it == m_mapWatches.end()) return;
    nSid = it->second;
    m_mapSids.erase(nSid);
    m_mapWatches.erase(it);
    spWire = m_spWire;
  }
  if (spWire) spWire->Unsubscribe(nSid);
}

// On the wire's reader thread.
void CNatsWireTransport::OnServerError(const std::string& strText) {
  std::string strServers;
  {
    GenLib::CMutexLock lock(m_mutex);
    strServers = m_strServers;
  }
  fprintf(stderr, "tavrovexac: the NATS server (%s) said -ERR %s\n", strServers.c_str(),
          PrintableText(strText).c_str());
}

// On the wire's reader thread.
void CNatsWireTransport::OnMessage(uint64_t nSid, const char* pData, size_t cb) {
  GUID guid;
  {
    GenLib::CMutexLock lock(m_mutex);
    auto it = m_mapSids.find(nSid);
    if (it == m_mapSids.end()) return;
    guid = it->second;
  }
  std::shared_ptr<std::wstring> spText;
  try {
    spText = std::make_shared<std::wstring>();
  } catch (const std::bad_alloc&) {
    return;
  }
  if (Utf8ToWide(pData, cb, spText.get())) m_pReceiver->OnText(guid, std::move(spText));
}

}  // namespace

bool NatsChosen() { return !Setting("TAVROVEXAC_URL").empty(); }

std::unique_ptr<ITransport> CreateNatsTransport(ITransportReceiver* pReceiver) {
  return std::unique_ptr<ITransport>(new (std::nothrow) CNatsWireTransport(pReceiver));
}

}  // namespace tavrovexac
