#include "JetStream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <deque>
#include <map>
#include <new>
#include <random>
#include <thread>

#include "NatsText.h"
#include "genlib/Mutex.h"

namespace tavrovexac {

namespace {

const HRESULT kDisconnected = static_cast<HRESULT>(0x800706BA);  // server unavailable
const HRESULT kRefused = static_cast<HRESULT>(0x80070070);       // the stream refused the text
const char kDefaultStream[] = "VEXA";
const char kTopicSubjects[] = "vexa.>";
const int64_t kDefaultReplicas = 1;
const int64_t kDefaultMaxAgeS = 3600;
const int64_t kDefaultMaxBytes = 256ll * 1024 * 1024;
const int64_t kDefaultAckWaitMs = 2000;
const int64_t kNsPerS = 1000000000ll;
const int64_t kHeartbeatMs = 1000;
// A position kept for a renewal that has not come after this long belongs
// to a subscription that ended during the outage.
const int kKeptForS = 60;
// A subscription that got nothing this long is asked about once (with a
// short wait: the health check runs on the module's worker).
const int kQuietMs = 3000;
const int64_t kProbeWaitMs = 500;
const int kSubscribeAttempts = 4;

// A positive whole number of the setting, the default when it is unset;
// -1 when it is set to something else.
int64_t Number(const char* pszName, int64_t llDefault) {
  std::string str = Setting(pszName);
  if (str.empty()) return llDefault;
  char* pszEnd = nullptr;
  long long ll = strtoll(str.c_str(), &pszEnd, 10);
  return (*pszEnd != '\0' || ll <= 0) ? -1 : static_cast<int64_t>(ll);
}

HRESULT FromStatus(natsStatus s) {
  if (s == NATS_OK) return S_OK;
  if (s == NATS_NO_MEMORY) return E_OUTOFMEMORY;
  if (s == NATS_INVALID_ARG) return E_INVALIDARG;
  // A refusal of the server's (a limit, a stream that does not take the
  // subject) against everything that means no answer came.
  if (s == NATS_ERR) return kRefused;
  return kDisconnected;
}

// Where the subscriptions of the process stand, across its connections.
struct CPositions {
  GenLib::CMutex mutex;
  unsigned uGeneration GUARDED_BY(mutex) = 0;  // of the latest connection
  struct CLive {
    uint64_t ullHanded;     // the last sequence handed on to the core
    uint64_t ullDelivered;  // the last sequence the core delivered to a sink
    uint64_t ullWatch;      // which subscription, among the process's
  };
  std::map<std::string, CLive> mapLive GUARDED_BY(mutex);  // by subscribed topic
  uint64_t ullLastWatch GUARDED_BY(mutex) = 0;
  struct CKept {
    uint64_t ullSequence;  // the last one delivered
    std::chrono::steady_clock::time_point tKept;
  };
  std::map<std::string, CKept> mapKept GUARDED_BY(mutex);  // for the next connection
  struct CHeld {
    natsMsg* pMsg;
    CJetStream::PFN_HANDON pfnHandOn;
    void* pClosure;
  };
  struct CHold {
    std::thread::id idThread;  // of the Subscribe that resumed
    std::deque<CHeld> queue;
  };
  std::map<std::string, CHold> mapHolds GUARDED_BY(mutex);  // resumed topics, held back
  // The generation whose subscription reported trouble.
  unsigned uTroubled GUARDED_BY(mutex) = 0;
  // Per subscribed topic: its last arrival, or the last time it was probed.
  std::map<std::string, std::chrono::steady_clock::time_point> mapActive GUARDED_BY(mutex);
  // The last failed Publish, whose message id a repeat carries.
  std::string strFailedSubject GUARDED_BY(mutex);
  std::string strFailedData GUARDED_BY(mutex);
  std::string strFailedId GUARDED_BY(mutex);
  std::string strIdPrefix GUARDED_BY(mutex);
  uint64_t ullNextId GUARDED_BY(mutex) = 0;

  // Under mutex. Hands the message on when it is past the topic's position.
  void HandOnIfNew(const std::string& strKey, const CHeld& held) REQUIRES(mutex) {
    auto it = mapLive.find(strKey);
    jsMsgMetaData* pMeta = nullptr;
    if (it != mapLive.end() && natsMsg_GetMetaData(&pMeta, held.pMsg) == NATS_OK) {
      uint64_t ullSequence = pMeta->Sequence.Stream;
      jsMsgMetaData_Destroy(pMeta);
      if (ullSequence > it->second.ullHanded) {
        it->second.ullHanded = ullSequence;
        held.pfnHandOn(held.pMsg, held.pClosure, it->second.ullWatch, ullSequence);
        return;
      }
    }
    natsMsg_Destroy(held.pMsg);
  }
  // Under mutex. Ends the topic's hold, dropping what it held back.
  void DropHold(const std::string& strKey) REQUIRES(mutex) {
    auto it = mapHolds.find(strKey);
    if (it == mapHolds.end()) return;
    for (const CHeld& held : it->second.queue) natsMsg_Destroy(held.pMsg);
    mapHolds.erase(it);
  }

  // Under mutex. Drops what was kept longer ago than a renewal can take.
  void DropStale() REQUIRES(mutex) {
    std::chrono::steady_clock::time_point tNow = std::chrono::steady_clock::now();
    for (auto it = mapKept.begin(); it != mapKept.end();)
      it = tNow - it->second.tKept > std::chrono::seconds(kKeptForS) ? mapKept.erase(it)
                                                                     : std::next(it);
  }
};

CPositions& Positions() {
  static CPositions s_positions;
  return s_positions;
}

// Topics are keyed by their 16 bytes.
std::string Key(const GUID& guid) {
  return std::string(reinterpret_cast<const char*>(&guid), sizeof guid);
}

bool StreamTakesTopics(const jsStreamInfo* pInfo) {
  if (pInfo == nullptr || pInfo->Config == nullptr) return false;
  for (int i = 0; i < pInfo->Config->SubjectsLen; ++i)
    if (strcmp(pInfo->Config->Subjects[i], kTopicSubjects) == 0) return true;
  return false;
}

}  // namespace

bool CJetStream::Chosen() { return Setting("TAVROVEXAC_DURABLE") == "1"; }

CJetStream::CJetStream(jsCtx* pJs, int64_t llAckWaitMs, unsigned uGeneration)
    : m_pJs(pJs), m_llAckWaitMs(llAckWaitMs), m_uGeneration(uGeneration) {}

CJetStream::~CJetStream() { jsCtx_Destroy(m_pJs); }

HRESULT CJetStream::Create(natsConnection* pConn, const std::string& strServers,
                           std::unique_ptr<CJetStream>* ppOut) {
  std::string strStream = Setting("TAVROVEXAC_STREAM");
  if (strStream.empty()) strStream = kDefaultStream;
  int64_t llReplicas = Number("TAVROVEXAC_STREAM_REPLICAS", kDefaultReplicas);
  int64_t llMaxAgeS = Number("TAVROVEXAC_STREAM_MAX_AGE_S", kDefaultMaxAgeS);
  int64_t llMaxBytes = Number("TAVROVEXAC_STREAM_MAX_BYTES", kDefaultMaxBytes);
  int64_t llMaxMsgs = Number("TAVROVEXAC_STREAM_MAX_MSGS", -2);
  int64_t llAckWaitMs = Number("TAVROVEXAC_ACK_WAIT_MS", kDefaultAckWaitMs);
  if (llReplicas < 0 || llMaxAgeS < 0 || llMaxBytes < 0 || llMaxMsgs == -1 || llAckWaitMs < 0 ||
      strStream.find_first_of(" .*>\t") != std::string::npos) {
    fprintf(stderr,
            "tavrovexac: a TAVROVEXAC_STREAM* or TAVROVEXAC_ACK_WAIT_MS setting is not valid "
            "(a name without blanks, dots or wildcards; positive whole numbers)\n");
    return E_INVALIDARG;
  }

  jsOptions opts;
  jsOptions_Init(&opts);
  opts.Wait = llAckWaitMs;
  jsCtx* pJs = nullptr;
  natsStatus s = natsConnection_JetStream(&pJs, pConn, &opts);
  if (s != NATS_OK) return FromStatus(s);
  std::unique_ptr<CJetStream> spOut;
  jsStreamInfo* pInfo = nullptr;
  jsErrCode err = static_cast<jsErrCode>(0);
  s = js_GetStreamInfo(&pInfo, pJs, strStream.c_str(), nullptr, &err);
  if (s == NATS_NOT_FOUND || err == JSStreamNotFoundErr) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* apszSubjects[] = {kTopicSubjects};
    cfg.Name = strStream.c_str();
    cfg.Subjects = apszSubjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Retention = js_LimitsPolicy;
    cfg.Discard = js_DiscardOld;
    cfg.Replicas = llReplicas;
    cfg.MaxAge = llMaxAgeS * kNsPerS;
    cfg.MaxBytes = llMaxBytes;
    cfg.MaxMsgs = llMaxMsgs > 0 ? llMaxMsgs : -1;
    err = static_cast<jsErrCode>(0);
    s = js_AddStream(&pInfo, pJs, &cfg, nullptr, &err);
  }
  HRESULT hr = FromStatus(s);
  if (s == NATS_OK && !StreamTakesTopics(pInfo)) hr = E_INVALIDARG;
  jsStreamInfo_Destroy(pInfo);
  if (FAILED(hr)) {
    if (hr == E_INVALIDARG && s == NATS_OK)
      fprintf(stderr, "tavrovexac: the stream %s on %s does not take the subjects %s\n",
              strStream.c_str(), strServers.c_str(), kTopicSubjects);
    else
      fprintf(stderr, "tavrovexac: no JetStream stream %s on %s (%s, error %d)\n",
              strStream.c_str(), strServers.c_str(), natsStatus_GetText(s), static_cast<int>(err));
    jsCtx_Destroy(pJs);
    return hr;
  }
  unsigned uGeneration;
  {
    CPositions& pos = Positions();
    GenLib::CMutexLock lock(pos.mutex);
    uGeneration = ++pos.uGeneration;
    if (pos.strIdPrefix.empty()) {
      // Message ids unique across processes and their runs.
      std::random_device rd;
      char sz[40];
      snprintf(sz, sizeof sz, "vx-%08x%08x-", static_cast<unsigned>(rd()),
               static_cast<unsigned>(rd()));
      pos.strIdPrefix = sz;
    }
  }
  ppOut->reset(new (std::nothrow) CJetStream(pJs, llAckWaitMs, uGeneration));
  if (!*ppOut) {
    jsCtx_Destroy(pJs);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CJetStream::Publish(const std::string& strSubject, const std::string& strData) {
  std::string strId;
  {
    CPositions& pos = Positions();
    GenLib::CMutexLock lock(pos.mutex);
    if (pos.strFailedId.empty() || pos.strFailedSubject != strSubject ||
        pos.strFailedData != strData)
      pos.strFailedId.clear();
    strId = !pos.strFailedId.empty() ? pos.strFailedId
                                     : pos.strIdPrefix + std::to_string(++pos.ullNextId);
  }
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = m_llAckWaitMs;
  opts.MsgId = strId.c_str();
  jsPubAck* pAck = nullptr;
  jsErrCode err = static_cast<jsErrCode>(0);
  natsStatus s = js_Publish(&pAck, m_pJs, strSubject.c_str(), strData.data(),
                            static_cast<int>(strData.size()), &opts, &err);
  jsPubAck_Destroy(pAck);
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  if (s == NATS_OK) {
    pos.strFailedId.clear();
    pos.strFailedData.clear();
    return S_OK;
  }
  try {
    pos.strFailedSubject = strSubject;
    pos.strFailedData = strData;
    pos.strFailedId = strId;
  } catch (const std::bad_alloc&) {
    pos.strFailedId.clear();
  }
  return FromStatus(s);
}

natsStatus CJetStream::Subscribe(natsSubscription** ppSub, const GUID& guidTopic,
                                 const std::string& strSubject, natsMsgHandler pfnMessage,
                                 void* pClosure) {
  jsSubOptions opts;
  jsSubOptions_Init(&opts);
  opts.Ordered = true;
  // Heartbeats tell a subscription that its consumer died with a cluster
  // node (it is then made anew from its position); the client's default of
  // 5 s would leave a subscriber without deliveries for that long.
  opts.Config.Heartbeat = kHeartbeatMs * 1000000ll;
  opts.Config.DeliverPolicy = js_DeliverNew;
  std::string strKey = Key(guidTopic);
  uint64_t ullFrom = 0;
  {
    CPositions& pos = Positions();
    GenLib::CMutexLock lock(pos.mutex);
    auto it = pos.mapKept.find(strKey);
    if (it != pos.mapKept.end()) {
      ullFrom = it->second.ullSequence;
      opts.Config.DeliverPolicy = js_DeliverByStartSequence;
      opts.Config.OptStartSeq = ullFrom + 1;
      pos.mapHolds[strKey].idThread = std::this_thread::get_id();
    }
    // Taken up only once the subscription stands (below).
    pos.mapLive[strKey] = CPositions::CLive{ullFrom, ullFrom, ++pos.ullLastWatch};
  }
  jsErrCode err = static_cast<jsErrCode>(0);
  // Making the consumer fails for a while when a cluster is choosing the
  // stream's leader after a node died. A failed renewal is taken up again
  // only after the module's back-off, so it is tried again here.
  natsStatus s;
  int nAttempt = 0;
  do {
    err = static_cast<jsErrCode>(0);
    s = js_Subscribe(ppSub, m_pJs, strSubject.c_str(), pfnMessage, pClosure, nullptr, &opts, &err);
  } while (s != NATS_OK && ++nAttempt < kSubscribeAttempts &&
           (s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || s == NATS_ERR));
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  if (s == NATS_OK) {
    pos.mapKept.erase(strKey);
  } else {
    pos.mapLive.erase(strKey);
    pos.DropHold(strKey);
  }
  return s;
}

void CJetStream::Take(const GUID& guidTopic, natsMsg* pMsg, PFN_HANDON pfnHandOn, void* pClosure) {
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  std::string strKey = Key(guidTopic);
  pos.mapActive[strKey] = std::chrono::steady_clock::now();
  CPositions::CHeld held{pMsg, pfnHandOn, pClosure};
  auto it = pos.mapHolds.find(strKey);
  if (it == pos.mapHolds.end()) {
    pos.HandOnIfNew(strKey, held);
    return;
  }
  try {
    it->second.queue.push_back(held);
  } catch (const std::bad_alloc&) {
    natsMsg_Destroy(pMsg);  // not handed on: the position stays, a later renewal resends it
  }
}

bool CJetStream::Claim(const GUID& guidTopic, uint64_t ullWatch, uint64_t ullSequence) {
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  try {
    auto it = pos.mapLive.find(Key(guidTopic));
    if (it == pos.mapLive.end() || it->second.ullWatch != ullWatch ||
        ullSequence <= it->second.ullDelivered)
      return false;
    it->second.ullDelivered = ullSequence;
  } catch (const std::bad_alloc&) {
    // Delivered with the position left behind: a later renewal may repeat it.
  }
  return true;
}

void CJetStream::ReleaseHeld() {
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  for (auto it = pos.mapHolds.begin(); it != pos.mapHolds.end();) {
    if (it->second.idThread != std::this_thread::get_id()) {
      ++it;
      continue;
    }
    for (const CPositions::CHeld& held : it->second.queue) pos.HandOnIfNew(it->first, held);
    it = pos.mapHolds.erase(it);
  }
}

void CJetStream::Unwatched(const GUID& guidTopic, bool bLost) {
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  pos.DropHold(Key(guidTopic));
  pos.mapActive.erase(Key(guidTopic));
  auto it = pos.mapLive.find(Key(guidTopic));
  if (it == pos.mapLive.end()) return;
  if (bLost)
    pos.mapKept[it->first] =
        CPositions::CKept{it->second.ullDelivered, std::chrono::steady_clock::now()};
  pos.mapLive.erase(it);
}

void CJetStream::Closing(const std::vector<GUID>& vecWatched) {
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  pos.DropStale();
  for (const GUID& guid : vecWatched) {
    pos.DropHold(Key(guid));
    pos.mapActive.erase(Key(guid));
    auto it = pos.mapLive.find(Key(guid));
    if (it == pos.mapLive.end()) continue;
    pos.mapKept[it->first] =
        CPositions::CKept{it->second.ullDelivered, std::chrono::steady_clock::now()};
    pos.mapLive.erase(it);
  }
}

void CJetStream::OnAsyncError(natsConnection*, natsSubscription* pSub, natsStatus s, void*) {
  if (pSub == nullptr) return;
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  if (pos.uTroubled == pos.uGeneration) return;
  pos.uTroubled = pos.uGeneration;
  fprintf(stderr, "tavrovexac: a durable subscription is in trouble (%s); renewing\n",
          natsStatus_GetText(s));
}

bool CJetStream::Troubled() const {
  CPositions& pos = Positions();
  GenLib::CMutexLock lock(pos.mutex);
  return pos.uTroubled == m_uGeneration;
}

bool CJetStream::Stalled(const GUID& guidTopic, natsSubscription* pSub) {
  std::chrono::steady_clock::time_point tNow = std::chrono::steady_clock::now();
  {
    CPositions& pos = Positions();
    GenLib::CMutexLock lock(pos.mutex);
    std::chrono::steady_clock::time_point& tActive = pos.mapActive[Key(guidTopic)];
    if (tActive == std::chrono::steady_clock::time_point()) tActive = tNow;
    if (tNow - tActive < std::chrono::milliseconds(kQuietMs)) return false;
    tActive = tNow;
  }
  jsOptions opts;
  jsOptions_Init(&opts);
  opts.Wait = kProbeWaitMs;
  jsConsumerInfo* pInfo = nullptr;
  jsErrCode err = static_cast<jsErrCode>(0);
  natsStatus s = natsSubscription_GetConsumerInfo(&pInfo, pSub, &opts, &err);
  bool bStalled = s == NATS_NOT_FOUND || err == JSConsumerNotFoundErr ||
                  (s == NATS_OK && (pInfo->NumPending > 0 || !pInfo->PushBound));
  jsConsumerInfo_Destroy(pInfo);
  return bStalled;
}

}  // namespace tavrovexac
