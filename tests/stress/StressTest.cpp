// Stress through the exports: 8 host threads over 3 publish/subscribe and 3
// message-request endpoints doing random subscribe, unsubscribe, publish,
// one-way, SyncSend, AsynSend, receive, unreceive and reply, in three runs:
// - WithoutFaults: every accepted publication, one-way message and request
//   arrives exactly once;
// - FailedCalls: the stand-in fails publishes, topic opens and subscribes at
//   random; every loss must be explained by a failure code a call returned;
// - UnhealthyBus: the stand-in also reports the bus unhealthy at random, so
//   the module reopens it and renews every subscription. Deliveries still in
//   the bus's queue for a sink that the renewal closes are gone although
//   their Publish returned 0: the run counts them ("lost in recovery") and
//   checks that after the last recovery every subscription delivers again.
// - CallbacksCallIn: no faults; subscribers, handlers and reply callbacks
//   call back into their endpoints now and then: publish, subscribe and
//   unsubscribe (on any endpoint, also from the subscribers being
//   unsubscribed, so that two of them may end each other's subscriptions)
//   from subscribers; receive and unreceive, one-way, SyncSend (with a
//   time-out or without limit) and AsynSend from handlers and reply callbacks
//   (handlers also reply). What the callbacks send is judged like what the
//   host threads send.
// - CallbacksDestroy: endpoints made for the
//   purpose are destroyed from callbacks, their own and other endpoints'.
// Every run checks order (also across a renewal, which moves a subscription
// to a new sink), integrity, routing, nothing after a cancel (also one made
// inside a callback), that no two callbacks of one endpoint run at once
// outside the module's waits, and ends
// within a deadline: a watchdog reports a deadlock and aborts otherwise.
// Bounded in time (VEXA_STRESS_SECONDS, default 60, shared by the runs) and
// in count (kMaxIds publications and messages per run). The invariants are
// in StressModel.h; each run prints its figures.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "StressHost.h"
#include "StressModel.h"

namespace {

using namespace vexa_stress;
using Clock = std::chrono::steady_clock;

constexpr int kPSEndPoints = 3;
constexpr int kMREndPoints = 3;
// Publishers: the host threads, then dispatcher threads publishing from
// subscriber callbacks (one index per thread, in the order they first do).
constexpr int kCallbackPublishers = 8;
constexpr int kPublishers = kHostThreads + kCallbackPublishers;
// Topics that subscribers subscribe and unsubscribe from inside their
// callbacks, one per publish/subscribe endpoint, behind the run's topics.
constexpr int kAllTopics = kTopics + kPSEndPoints;
// A callback acts once in this many calls.
constexpr int kCallbackActs = 8;
// SyncSend made inside a handler or reply callback with a time-out: its
// worker is suspended while it waits, so the reply comes unless every worker
// waits; it waits briefly all the same.
constexpr uint32_t kCallbackSyncTimeoutMs = 1000;
// A stable handler always answers SyncSend; the time-outs leave room for the
// dispatcher's 100-ms waits under this load. With faults a refused Reply
// makes its SyncSend wait the time-out out, so it is shorter there.
constexpr uint32_t kStableSyncTimeoutMs = 20000;
constexpr uint32_t kStableSyncTimeoutWithFaultsMs = 10000;
constexpr uint32_t kChurnSyncTimeoutMs = 200;

// The calling thread's chance, for callbacks (they run on dispatcher threads).
bool Chance(int n) {
  thread_local std::mt19937 rng(std::random_device{}());
  return rng() % static_cast<uint32_t>(n) == 0;
}
int PickOf(int n) {
  thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<int>(rng() % static_cast<uint32_t>(n));
}
double StressSeconds() {
  const char* psz = getenv("VEXA_STRESS_SECONDS");
  double d = psz != nullptr ? atof(psz) : 0.0;
  return d > 0.0 ? d : 60.0;
}

int32_t ReplyCode(uint32_t nId) { return static_cast<int32_t>(0x1000 + (nId & 0xFFFF)); }

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

class CStressRun;

// Callbacks of one endpoint run one at a time, except while one of them waits
// inside the module (SyncSend, Unsubscribe, Unreceive, Uninitialize): then it
// has given its turn up. CInside counts a callback in for its endpoint and
// finds another one inside; CWaitInside takes it out around such a wait.
thread_local std::atomic<int>* t_pInside = nullptr;
class CInside {
 public:
  CInside(std::atomic<int>& nInside, std::atomic<uint64_t>& nOverlap)
      : m_nInside(nInside), m_pOuter(t_pInside) {
    if (m_nInside.fetch_add(1) != 0) ++nOverlap;
    t_pInside = &m_nInside;
  }
  ~CInside() {
    t_pInside = m_pOuter;
    m_nInside.fetch_sub(1);
  }
  CInside(const CInside&) = delete;
  CInside& operator=(const CInside&) = delete;

 private:
  std::atomic<int>& m_nInside;
  std::atomic<int>* m_pOuter;
};
class CWaitInside {
 public:
  explicit CWaitInside(std::atomic<uint64_t>& nOverlap) : m_nOverlap(nOverlap), m_p(t_pInside) {
    if (m_p != nullptr) m_p->fetch_sub(1);
  }
  ~CWaitInside() {
    if (m_p != nullptr && m_p->fetch_add(1) != 0) ++m_nOverlap;
  }
  CWaitInside(const CWaitInside&) = delete;
  CWaitInside& operator=(const CWaitInside&) = delete;

 private:
  std::atomic<uint64_t>& m_nOverlap;
  std::atomic<int>* m_p;
};

enum EFaults { kNoFaults, kFailedCalls, kUnhealthyBus, kCallbacksCallIn, kCallbacksDestroy };
constexpr int kRuns = 5;

// One host subscription of a publish/subscribe endpoint.
class CSubscriber : public ISubscribeCallback {
 public:
  CSubscriber(CStressRun* pRun, int nTopic, bool bStable, int nEndPoint)
      : m_pRun(pRun),
        m_nTopic(nTopic),
        m_bStable(bStable),
        m_nEndPoint(nEndPoint),
        m_guid(TopicGuid(nTopic)) {}
  void Callback(const GUID& guidTopic, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override;

  CStressRun* const m_pRun;
  const int m_nTopic;
  const bool m_bStable;
  const int m_nEndPoint;  // the publish/subscribe endpoint it is subscribed on
  const GUID m_guid;
  std::atomic<bool> m_bClosed{false};
  std::mutex m_mutex;
  uint32_t m_nLastSeq[kPublishers] = {};
  // Publications numbered below this were made before this subscriber was.
  uint32_t m_nFirstPub = 0;
};

// One handler registration of a message-request endpoint.
class CHandler : public IReceiveCallback {
 public:
  CHandler(CStressRun* pRun, int nEndPoint, bool bStable)
      : CHandler(pRun, nEndPoint, bStable, ResponderGuid(nEndPoint, bStable)) {}
  CHandler(CStressRun* pRun, int nEndPoint, bool bStable, const GUID& guid)
      : m_pRun(pRun), m_nEndPoint(nEndPoint), m_bStable(bStable), m_guid(guid) {}
  void Callback(const GUID& guidID, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pReplyCtx, void* pContext) override;

  CStressRun* const m_pRun;
  const int m_nEndPoint;
  const bool m_bStable;
  const GUID m_guid;
  std::atomic<bool> m_bClosed{false};
};

// One AsynSend request; lives until the run ends.
struct AsyncRec {
  uint32_t nId = 0;
  bool bStable = false;
  bool bAccepted = false;
  int nEndPoint = 0;  // the message-request endpoint that sent it
  std::atomic<int> nCalls{0};
};

class CAsyncCallback : public IAsynSendCallback {
 public:
  explicit CAsyncCallback(CStressRun* pRun) : m_pRun(pRun) {}
  void Callback(VEXAEP_RESULT nRet, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override;
  CStressRun* const m_pRun;
};

// A request whose reply a host thread gives later.
struct DeferredReply {
  int nEndPoint;
  uint32_t nId;
  void* pReplyCtx;
  std::vector<unsigned char> vecPayload;
};

struct PubRec {
  uint32_t nId;
  int nTopic;
  bool bAccepted;
};
struct MsgRec {
  uint32_t nId;
  bool bStable;
  bool bAccepted;
};

// Results by code, for the figures.
class CResultCounts {
 public:
  void Add(int32_t nRet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_map[nRet];
  }
  std::string Describe() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string str;
    char sz[48];
    for (const auto& e : m_map) {
      snprintf(sz, sizeof sz, "%s0x%X:%llu", str.empty() ? "" : " ", static_cast<unsigned>(e.first),
               static_cast<unsigned long long>(e.second));
      str += sz;
    }
    return str.empty() ? "-" : str;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<int32_t, uint64_t> m_map;
};

enum EOp { kPublish, kOneWay, kSync, kAsync, kReply, kSubChurn, kRecvChurn, kVictim, kOpCount };
const char* const kOpNames[kOpCount] = {"publish", "one-way",   "SyncSend",          "AsynSend",
                                        "reply",   "sub/unsub", "receive/unreceive", "victim"};

// Endpoints that callbacks destroy: publish/subscribe and message-request
// ones, each with one subscriber or handler of its own.
constexpr int kVictims = 2;

// The subscriber and handler of a victim: each delivery may destroy its own
// endpoint (from inside this callback) or another victim.
class CVictimSubscriber : public ISubscribeCallback {
 public:
  CVictimSubscriber(CStressRun* pRun, int nSlot) : m_pRun(pRun), m_nSlot(nSlot) {}
  void Callback(const GUID&, unsigned char*, VEXAEP_DWORD, void*) override;
  CStressRun* const m_pRun;
  const int m_nSlot;
};
class CVictimHandler : public IReceiveCallback {
 public:
  CVictimHandler(CStressRun* pRun, int nSlot) : m_pRun(pRun), m_nSlot(nSlot) {}
  void Callback(const GUID&, const unsigned char*, VEXAEP_DWORD, void*, void*) override;
  CStressRun* const m_pRun;
  const int m_nSlot;
};

// What callbacks do when they call in.
enum ECbOp { kCbPublish, kCbSubChurn, kCbRecvChurn, kCbOneWay, kCbSync, kCbAsync, kCbOpCount };
const char* const kCbOpNames[kCbOpCount] = {"publish", "sub/unsub", "receive/unreceive",
                                            "one-way", "SyncSend",  "AsynSend"};

// Ends the process with a clear line when the run does not end in time: a
// deadlock would otherwise only show as the test's time-out.
class CWatchdog {
 public:
  CWatchdog(std::chrono::seconds budget, std::string strWhat)
      : m_strWhat(std::move(strWhat)), m_thread([this, budget] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_cv.wait_for(lock, budget, [this] { return m_bDone; })) {
            fprintf(stderr, "stress: deadlock: %s did not end within %lld s\n", m_strWhat.c_str(),
                    static_cast<long long>(budget.count()));
            fflush(stderr);
            std::abort();
          }
        }) {}
  ~CWatchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bDone = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  CWatchdog(const CWatchdog&) = delete;
  CWatchdog& operator=(const CWatchdog&) = delete;

 private:
  std::string m_strWhat;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bDone = false;
  std::thread m_thread;
};

// A host thread's random choices.
class CPicker {
 public:
  explicit CPicker(uint32_t nSeed) : m_rng(nSeed) {}
  int Pick(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }
  // A payload's padding: mostly under 120 bytes, one in a hundred 2 to 5 KB.
  uint32_t Padding() { return Pick(100) == 0 ? 2000 + Pick(3000) : Pick(120); }

 private:
  std::mt19937 m_rng;
};

// Per host thread: what it did, read after it ended.
struct ThreadLog {
  std::vector<PubRec> vecPubs;
  std::vector<MsgRec> vecOneWay;
  std::deque<AsyncRec> dqAsync;
  uint32_t nSeq[kTopics] = {};
  uint64_t nOps[kOpCount] = {};
  double dSeconds[kOpCount] = {};  // time spent in each kind
};

class CStressRun {
 public:
  CStressRun(CStressHost& host, EFaults eFaults)
      : m_host(host),
        m_eFaults(eFaults),
        m_bFaults(eFaults == kFailedCalls || eFaults == kUnhealthyBus),
        m_async(this) {}

  bool SetUp();
  void Run(double dSeconds);
  void Quiesce();
  // Answers the oldest deferred request; false when none is left.
  bool AnswerDeferred();
  void TearDown();
  // After the load: one publication per topic and one request per stable
  // handler must arrive; the number that did not.
  int Probe();

  CStressHost& m_host;
  const EFaults m_eFaults;
  const bool m_bFaults;
  Violations m_v;

  IVexaPSEndPoint* m_pPS[kPSEndPoints] = {};
  IVexaMREndPoint* m_pMR[kMREndPoints] = {};

  // Stable subscriptions and handlers: subscribed before the load, cancelled after it.
  CSubscriber* m_pStableSub[kTopics] = {};
  CHandler* m_pStableHandler[kMREndPoints] = {};
  CArrivals m_pubArrivals;      // at the stable subscriber of the topic
  CArrivals m_oneWayArrivals;   // at a stable handler
  CArrivals m_requestArrivals;  // at a stable handler
  CArrivals m_replyFailed;      // Reply of that request returned a failure
  CAsyncCallback m_async;

  // Churn slots: one host thread at a time changes a slot.
  struct SubSlot {
    std::mutex mutex;
    CSubscriber* p = nullptr;
    bool bRefused = false;  // its Subscribe failed: the bus side holds nothing
  } m_subSlots[kPSEndPoints][kTopics];
  struct RecvSlot {
    std::mutex mutex;
    CHandler* p = nullptr;
  } m_recvSlots[kMREndPoints];
  std::mutex m_mutexGraveyard;
  std::vector<std::unique_ptr<CSubscriber>> m_vecOldSubs;
  std::vector<std::unique_ptr<CHandler>> m_vecOldHandlers;
  std::vector<std::unique_ptr<ISubscribeCallback>> m_vecVictimCallbacks;
  std::vector<std::unique_ptr<IReceiveCallback>> m_vecVictimHandlers;
  // Replies from victims: counted, not judged (a victim may be gone first).
  class CVictimReply : public IAsynSendCallback {
   public:
    void Callback(VEXAEP_RESULT, const unsigned char*, VEXAEP_DWORD, void*) override {}
  } m_victimReply;

  std::mutex m_mutexDeferred;
  std::deque<DeferredReply> m_dqDeferred;

  std::atomic<uint32_t> m_nNextPub{1};
  std::atomic<uint32_t> m_nNextMsg{1};
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nDelivered{0};  // every delivery and reply callback
  std::mutex m_mutexProgress;
  std::condition_variable m_cvProgress;

  ThreadLog m_logs[kHostThreads];
  CResultCounts m_results[kOpCount];
  std::atomic<uint64_t> m_nSyncOk{0}, m_nSyncTimeout{0}, m_nSyncFailed{0};
  std::atomic<uint64_t> m_nStableSyncFailed{0};
  std::atomic<uint64_t> m_nSyncMaxUs{0};  // longest SyncSend that got its reply
  std::atomic<uint64_t> m_nRepliesFailed{0};
  uint64_t m_nFaults[4] = {};  // publish, open topic, subscribe, unhealthy
  uint32_t m_nRecoveries = 0;
  // A publication whose call began before a subscription of its topic was
  // made may still reach it (the bus picks receivers when it delivers): older
  // than that subscriber, so counted apart, not as out of order.
  std::atomic<uint64_t> m_nCarriedOver{0};
  double m_dElapsed = 0;

  // ---- callbacks that call back into their endpoints ----
  // What the callbacks sent, judged like the host threads' records.
  mutable std::mutex m_mutexCb;
  std::vector<PubRec> m_vecCbPubs;
  std::vector<MsgRec> m_vecCbOneWay;
  std::deque<AsyncRec> m_dqCbAsync;
  std::atomic<uint32_t> m_nNextCbPublisher{0};
  // A slot per endpoint that only callbacks subscribe and unsubscribe, or
  // receive and unreceive; whoever holds its mutex changes it.
  struct CbSubSlot {
    std::mutex mutex;
    CSubscriber* p = nullptr;
  } m_cbSubSlots[kPSEndPoints];
  struct CbRecvSlot {
    std::mutex mutex;
    CHandler* p = nullptr;
  } m_cbRecvSlots[kMREndPoints];
  CResultCounts m_cbResults[kCbOpCount];
  std::atomic<uint64_t> m_nCbSyncOk{0}, m_nCbSyncTimeout{0}, m_nCbSyncEveryWorker{0};
  std::atomic<uint64_t> m_nCbCycles{0};  // Unsubscribe that would have closed a cycle
  // Callbacks inside, per endpoint (CInside).
  std::atomic<int> m_nInsidePS[kPSEndPoints] = {};
  std::atomic<int> m_nInsideMR[kMREndPoints] = {};

  // ---- endpoints destroyed from callbacks ----
  // Slot v < kVictims: a publish/subscribe victim, else a message-request
  // one. Whoever holds a slot's mutex may use or destroy its endpoint.
  struct VictimSlot {
    std::mutex mutex;
    IVexaPSEndPoint* pPS = nullptr;
    IVexaMREndPoint* pMR = nullptr;
    ISubscribeCallback* pSub = nullptr;  // its own subscriber or handler, in the graveyard
    IReceiveCallback* pHandler = nullptr;
  } m_victims[2 * kVictims];
  std::atomic<uint64_t> m_nVictimsMade{0}, m_nDestroyedBySelf{0}, m_nDestroyedByOther{0};
  std::atomic<uint64_t> m_nVictimDeliveries{0};
  bool Destroying() const { return m_eFaults == kCallbacksDestroy && !m_bStop.load(); }
  // A host thread: makes the slot's victim, or sends to it.
  void VictimOp(int nSlot, uint32_t nRandom);
  // From a callback: destroys the slot's victim if nobody uses it now.
  void DestroyVictim(int nSlot, bool bSelf);
  void DestroyVictimLocked(VictimSlot& slot, bool bUninitialize);

  // Whether callbacks call in now: in that run, while the load lasts.
  bool CallIn() const { return m_eFaults == kCallbacksCallIn && !m_bStop.load(); }
  // Now and then, from a subscriber; from a request handler or a reply
  // callback (the same calls).
  void SubscriberCallsIn(int nEndPoint);
  void MessageCallbackCallsIn(int nEndPoint);
  void CbPublish(int nEndPoint);
  void CbSubChurn(int nEndPoint);
  void CbRecvChurn(int nEndPoint);
  void CbOneWay(int nEndPoint);
  void CbSync(int nEndPoint);
  void CbAsync(int nEndPoint);
  void CheckCbResult(ECbOp eOp, int32_t nRet) {
    m_cbResults[eOp].Add(nRet);
    if (!ResultAllowed(nRet)) ++m_v.nBadResult;
  }

  void Delivered() {
    ++m_nDelivered;
    m_cvProgress.notify_all();
  }
  bool ResultAllowed(int32_t nRet) const {
    if (nRet == VEXAEP_OK) return true;
    if (!m_bFaults) return false;
    return nRet == VEXAEP_E_FAIL || nRet == VEXAEP_E_WAIT || nRet == VEXAEP_E_BUS;
  }
  void CheckResult(EOp eOp, int32_t nRet) {
    m_results[eOp].Add(nRet);
    if (!ResultAllowed(nRet)) ++m_v.nBadResult;
  }

 private:
  void HostThread(int nThread, uint32_t nSeed, Clock::time_point tEnd);
  void OpPublish(int nThread, CPicker& pick, ThreadLog& log);
  void OpOneWay(int nThread, CPicker& pick, ThreadLog& log);
  void OpSync(int nThread, CPicker& pick, Clock::time_point tOp);
  void OpAsync(int nThread, CPicker& pick, ThreadLog& log);
  void OpSubChurn(CPicker& pick);
  void OpRecvChurn(CPicker& pick);
  void FaultThread(uint32_t nSeed, Clock::time_point tEnd);
  bool Outstanding() const;
};

void CSubscriber::Callback(const GUID& guidTopic, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                           void* pContext) {
  CInside inside(m_pRun->m_nInsidePS[m_nEndPoint], m_pRun->m_v.nOverlap);
  Head h;
  if (!ReadPayload(pData, dwDataLen, &h)) {
    ++m_pRun->m_v.nCorrupt;
  } else if (!SameGuid(guidTopic, m_guid) || pContext != this ||
             h.nTopic != static_cast<uint32_t>(m_nTopic) || h.nThread >= kPublishers) {
    ++m_pRun->m_v.nMisrouted;
  } else {
    if (m_bClosed.load()) ++m_pRun->m_v.nAfterCancel;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (h.nId < m_nFirstPub)
        ++m_pRun->m_nCarriedOver;
      else if (h.nSeq <= m_nLastSeq[h.nThread])
        ++m_pRun->m_v.nOutOfOrder;
      else
        m_nLastSeq[h.nThread] = h.nSeq;
    }
    if (m_bStable) m_pRun->m_pubArrivals.Add(h.nId);
  }
  m_pRun->Delivered();
  if (m_bStable && m_pRun->CallIn()) m_pRun->SubscriberCallsIn(m_nEndPoint);
  // A subscriber of the callbacks' own topics ends or makes another such
  // subscription now and then, maybe one whose subscriber does the same.
  if (!m_bStable && m_nTopic >= kTopics && m_pRun->CallIn() && Chance(2))
    m_pRun->CbSubChurn(PickOf(kPSEndPoints));
  // A stable subscriber destroys another endpoint now and then.
  if (m_bStable && m_pRun->Destroying() && Chance(kCallbackActs)) {
    CWaitInside wait(m_pRun->m_v.nOverlap);  // Uninitialize waits for the victim's callbacks
    m_pRun->DestroyVictim(PickOf(2 * kVictims), false);
  }
}

void CHandler::Callback(const GUID& guidID, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                        void* pReplyCtx, void* pContext) {
  CStressRun* pRun = m_pRun;
  CInside inside(pRun->m_nInsideMR[m_nEndPoint], pRun->m_v.nOverlap);
  Head h;
  bool bOk = ReadPayload(pData, dwDataLen, &h);
  if (!bOk) {
    ++pRun->m_v.nCorrupt;
  } else if (!SameGuid(guidID, m_guid) || pContext != this) {
    ++pRun->m_v.nMisrouted;
  } else {
    if (m_bClosed.load()) ++pRun->m_v.nAfterCancel;
    if (m_bStable) {
      CArrivals& arrivals = pReplyCtx == nullptr ? pRun->m_oneWayArrivals : pRun->m_requestArrivals;
      if (arrivals.Add(h.nId) != 0) ++pRun->m_v.nDuplicate;
    }
  }
  pRun->Delivered();
  // Calls in once this delivery is handled (after its reply).
  struct CCallInAtExit {
    CHandler* pHandler;
    ~CCallInAtExit() {
      if (pHandler->m_bStable && pHandler->m_pRun->CallIn())
        pHandler->m_pRun->MessageCallbackCallsIn(pHandler->m_nEndPoint);
    }
  } callIn{this};
  if (pReplyCtx == nullptr) return;
  // Requests of AsynSend (nTopic 1) may be answered later by a host thread;
  // SyncSend waits on a host thread, so its requests are answered here.
  if (bOk && m_bStable && h.nTopic == 1 && (h.nId & 1) == 0) {
    std::lock_guard<std::mutex> lock(pRun->m_mutexDeferred);
    pRun->m_dqDeferred.push_back(DeferredReply{
        m_nEndPoint, h.nId, pReplyCtx, std::vector<unsigned char>(pData, pData + dwDataLen)});
    return;
  }
  int32_t nRet = pRun->m_pMR[m_nEndPoint]->Reply(bOk ? ReplyCode(h.nId) : VEXAEP_E_FAIL, pData,
                                                 dwDataLen, pReplyCtx);
  pRun->CheckResult(kReply, nRet);
  if (nRet != VEXAEP_OK) {
    ++pRun->m_nRepliesFailed;
    if (bOk) pRun->m_replyFailed.Add(h.nId);
  }
}

void CAsyncCallback::Callback(VEXAEP_RESULT nRet, const unsigned char* pData,
                              VEXAEP_DWORD dwDataLen, void* pContext) {
  AsyncRec* pRec = static_cast<AsyncRec*>(pContext);
  CInside inside(m_pRun->m_nInsideMR[pRec->nEndPoint], m_pRun->m_v.nOverlap);
  Head h;
  if (!ReadPayload(pData, dwDataLen, &h) || h.nId != pRec->nId || nRet != ReplyCode(pRec->nId))
    ++m_pRun->m_v.nWrongReply;
  if (pRec->nCalls.fetch_add(1) != 0) ++m_pRun->m_v.nDuplicate;
  m_pRun->Delivered();
  if (m_pRun->CallIn()) m_pRun->MessageCallbackCallsIn(pRec->nEndPoint);
}

// A dispatcher thread's publisher index and sequence numbers, per run.
struct CbPublisher {
  const void* pRun = nullptr;
  int nIndex = -1;
  uint32_t nSeq[kAllTopics] = {};
};
thread_local CbPublisher t_publisher;

void CStressRun::SubscriberCallsIn(int nEndPoint) {
  if (!Chance(kCallbackActs)) return;
  if (PickOf(3) != 0)
    CbPublish(nEndPoint);
  else
    CbSubChurn(nEndPoint);
}

void CStressRun::MessageCallbackCallsIn(int nEndPoint) {
  if (!Chance(kCallbackActs)) return;
  switch (PickOf(4)) {
    case 0:
      CbRecvChurn(nEndPoint);
      break;
    case 1:
      CbOneWay(nEndPoint);
      break;
    case 2:
      CbSync(nEndPoint);
      break;
    default:
      CbAsync(nEndPoint);
      break;
  }
}

void CVictimSubscriber::Callback(const GUID&, unsigned char*, VEXAEP_DWORD, void*) {
  ++m_pRun->m_nVictimDeliveries;
  if (!m_pRun->Destroying()) return;
  if (Chance(3))
    m_pRun->DestroyVictim(m_nSlot, true);
  else if (Chance(4))
    m_pRun->DestroyVictim(PickOf(2 * kVictims), false);
}

void CVictimHandler::Callback(const GUID&, const unsigned char*, VEXAEP_DWORD, void* pReplyCtx,
                              void*) {
  ++m_pRun->m_nVictimDeliveries;
  if (pReplyCtx != nullptr) {
    // Requests are answered by whoever holds the victim; this handler only
    // frees the context it would otherwise keep.
    // When the slot is busy or empty, a stable endpoint (alive until every
    // victim is gone) passes the context on, so none is kept.
    CStressRun::VictimSlot& slot = m_pRun->m_victims[m_nSlot];
    std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
    IVexaMREndPoint* pReplier =
        lock.owns_lock() && slot.pMR != nullptr ? slot.pMR : m_pRun->m_pMR[0];
    pReplier->Reply(0, nullptr, 0, pReplyCtx);
  }
  if (!m_pRun->Destroying()) return;
  if (Chance(3))
    m_pRun->DestroyVictim(m_nSlot, true);
  else if (Chance(4))
    m_pRun->DestroyVictim(PickOf(2 * kVictims), false);
}

void CStressRun::VictimOp(int nSlot, uint32_t nRandom) {
  VictimSlot& slot = m_victims[nSlot];
  std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const bool bPS = nSlot < kVictims;
  const GUID guid =
      bPS ? TopicGuid(kAllTopics + nSlot) : ResponderGuid(2 * kMREndPoints + nSlot, false);
  const unsigned char abData[4] = {1, 2, 3, 4};
  if (bPS && slot.pPS == nullptr) {
    slot.pPS = m_host.CreatePS();
    if (slot.pPS == nullptr) return;
    auto* pSub = new CVictimSubscriber(this, nSlot);
    {
      std::lock_guard<std::mutex> grave(m_mutexGraveyard);
      m_vecVictimCallbacks.emplace_back(pSub);
    }
    ++m_nVictimsMade;
    if (slot.pPS->Initialize() != VEXAEP_OK ||
        slot.pPS->Subscribe(guid, pSub, nullptr) != VEXAEP_OK)
      ++m_v.nBadResult;
  } else if (!bPS && slot.pMR == nullptr) {
    slot.pMR = m_host.CreateMR();
    if (slot.pMR == nullptr) return;
    auto* pHandler = new CVictimHandler(this, nSlot);
    {
      std::lock_guard<std::mutex> grave(m_mutexGraveyard);
      m_vecVictimHandlers.emplace_back(pHandler);
    }
    ++m_nVictimsMade;
    if (slot.pMR->Initialize() != VEXAEP_OK ||
        slot.pMR->Receive(guid, pHandler, nullptr) != VEXAEP_OK)
      ++m_v.nBadResult;
  } else if (bPS) {
    // A burst on its topic, so that deliveries are queued when it goes.
    for (uint32_t i = 0; i < 1 + nRandom % 20; ++i)
      if (!ResultAllowed(slot.pPS->Publish(guid, abData, sizeof abData))) ++m_v.nBadResult;
  } else {
    for (uint32_t i = 0; i < 1 + nRandom % 10; ++i) {
      int32_t nRet = (nRandom & 1) != 0
                         ? m_pMR[i % kMREndPoints]->AsynSend(guid, abData, sizeof abData)
                         : m_pMR[i % kMREndPoints]->AsynSend(guid, abData, sizeof abData,
                                                             &m_victimReply, nullptr);
      if (!ResultAllowed(nRet)) ++m_v.nBadResult;
    }
  }
}

void CStressRun::DestroyVictimLocked(VictimSlot& slot, bool bUninitialize) {
  if (slot.pPS != nullptr) {
    if (bUninitialize) slot.pPS->Uninitialize();
    m_host.Destroy(slot.pPS);
    slot.pPS = nullptr;
  }
  if (slot.pMR != nullptr) {
    if (bUninitialize) slot.pMR->Uninitialize();
    m_host.Destroy(slot.pMR);
    slot.pMR = nullptr;
  }
}

void CStressRun::DestroyVictim(int nSlot, bool bSelf) {
  VictimSlot& slot = m_victims[nSlot];
  std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock() || (slot.pPS == nullptr && slot.pMR == nullptr)) return;
  // With or without Uninitialize first: the destructor ends what is left.
  DestroyVictimLocked(slot, Chance(2));
  ++(bSelf ? m_nDestroyedBySelf : m_nDestroyedByOther);
}

void CStressRun::CbPublish(int nEndPoint) {
  CbPublisher& pub = t_publisher;
  if (pub.pRun != this) {
    pub = CbPublisher();
    pub.pRun = this;
    pub.nIndex = static_cast<int>(m_nNextCbPublisher++);
  }
  if (pub.nIndex >= kCallbackPublishers) return;
  uint32_t nId = m_nNextPub++;
  if (nId >= kMaxIds) return;
  int t = PickOf(kAllTopics);
  auto vec = MakePayload(nId, static_cast<uint32_t>(kHostThreads + pub.nIndex), ++pub.nSeq[t],
                         static_cast<uint32_t>(t), static_cast<uint32_t>(PickOf(64)));
  int32_t nRet =
      m_pPS[nEndPoint]->Publish(TopicGuid(t), vec.data(), static_cast<uint32_t>(vec.size()));
  CheckCbResult(kCbPublish, nRet);
  std::lock_guard<std::mutex> lock(m_mutexCb);
  m_vecCbPubs.push_back(PubRec{nId, t, nRet == VEXAEP_OK});
}

void CStressRun::CbSubChurn(int nEndPoint) {
  CbSubSlot& slot = m_cbSubSlots[nEndPoint];
  std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const int t = kTopics + nEndPoint;
  if (slot.p == nullptr) {
    slot.p = new CSubscriber(this, t, false, nEndPoint);
    slot.p->m_nFirstPub = m_nNextPub.load();
    CheckCbResult(kCbSubChurn, m_pPS[nEndPoint]->Subscribe(TopicGuid(t), slot.p, slot.p));
  } else {
    int32_t nRet = VEXAEP_OK;
    {
      CWaitInside wait(m_v.nOverlap);
      nRet = m_pPS[nEndPoint]->Unsubscribe(TopicGuid(t));
    }
    m_cbResults[kCbSubChurn].Add(nRet);
    if (nRet == VEXAEP_OK) {
      // Returned only once its subscriber had, from any thread.
      slot.p->m_bClosed = true;
    } else if (nRet == VEXAEP_E_WAIT) {
      // Its subscriber waits for this thread: the call did not wait.
      ++m_nCbCycles;
    } else {
      ++m_v.nBadResult;
    }
    std::lock_guard<std::mutex> grave(m_mutexGraveyard);
    m_vecOldSubs.emplace_back(slot.p);
    slot.p = nullptr;
  }
}

void CStressRun::CbRecvChurn(int nEndPoint) {
  CbRecvSlot& slot = m_cbRecvSlots[nEndPoint];
  std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const GUID guid = ResponderGuid(kMREndPoints + nEndPoint, false);
  if (slot.p == nullptr) {
    slot.p = new CHandler(this, nEndPoint, false, guid);
    CheckCbResult(kCbRecvChurn, m_pMR[nEndPoint]->Receive(guid, slot.p, slot.p));
  } else {
    {
      CWaitInside wait(m_v.nOverlap);
      m_pMR[nEndPoint]->Unreceive(guid);
    }
    m_cbResults[kCbRecvChurn].Add(VEXAEP_OK);
    std::lock_guard<std::mutex> grave(m_mutexGraveyard);
    m_vecOldHandlers.emplace_back(slot.p);
    slot.p = nullptr;
  }
}

void CStressRun::CbOneWay(int nEndPoint) {
  uint32_t nId = m_nNextMsg++;
  if (nId >= kMaxIds) return;
  // To a stable handler (judged), or to the callbacks' own slot of another
  // endpoint (whoever holds it).
  const bool bStable = PickOf(4) != 0;
  const int m = PickOf(kMREndPoints);
  auto vec = MakePayload(nId, 0, 0, 0, static_cast<uint32_t>(PickOf(64)));
  int32_t nRet = m_pMR[nEndPoint]->AsynSend(
      bStable ? ResponderGuid(m, true) : ResponderGuid(kMREndPoints + m, false), vec.data(),
      static_cast<uint32_t>(vec.size()));
  CheckCbResult(kCbOneWay, nRet);
  std::lock_guard<std::mutex> lock(m_mutexCb);
  m_vecCbOneWay.push_back(MsgRec{nId, bStable, nRet == VEXAEP_OK});
}

void CStressRun::CbSync(int nEndPoint) {
  uint32_t nId = m_nNextMsg++;
  if (nId >= kMaxIds) return;
  auto vec = MakePayload(nId, 0, 0, 0, static_cast<uint32_t>(PickOf(64)));
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  // Without limit now and then: it waits until its reply comes, or ends at
  // once when every other dispatcher worker waits as well.
  const bool bForever = PickOf(2) == 0;
  int32_t nRet = VEXAEP_OK;
  {
    CWaitInside wait(m_v.nOverlap);
    nRet = m_pMR[nEndPoint]->SyncSend(ResponderGuid(PickOf(kMREndPoints), true), vec.data(),
                                      static_cast<uint32_t>(vec.size()), &nReplyRet, &pReply,
                                      &dwReplyLen, bForever ? 0xFFFFFFFFu : kCallbackSyncTimeoutMs);
  }
  m_cbResults[kCbSync].Add(nRet);
  if (nRet == VEXAEP_OK) {
    ++m_nCbSyncOk;
    Head h;
    if (!ReadPayload(pReply, dwReplyLen, &h) || h.nId != nId || nReplyRet != ReplyCode(nId))
      ++m_v.nWrongReply;
    m_pMR[nEndPoint]->Release(pReply);
  } else if (nRet == VEXAEP_E_TIMEOUT && !bForever) {
    ++m_nCbSyncTimeout;
  } else if (nRet == VEXAEP_E_WAIT && bForever) {
    // Every other worker waits, or the endpoint is being uninitialised.
    ++m_nCbSyncEveryWorker;
  } else if (!ResultAllowed(nRet)) {
    ++m_v.nBadResult;
  }
}

void CStressRun::CbAsync(int nEndPoint) {
  uint32_t nId = m_nNextMsg++;
  if (nId >= kMaxIds) return;
  AsyncRec* pRec = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutexCb);
    m_dqCbAsync.emplace_back();
    pRec = &m_dqCbAsync.back();
    pRec->nId = nId;
    pRec->bStable = true;
    pRec->nEndPoint = nEndPoint;
  }
  auto vec = MakePayload(nId, 0, 0, 1, static_cast<uint32_t>(PickOf(64)));
  int32_t nRet = m_pMR[nEndPoint]->AsynSend(ResponderGuid(PickOf(kMREndPoints), true), vec.data(),
                                            static_cast<uint32_t>(vec.size()), &m_async, pRec);
  CheckCbResult(kCbAsync, nRet);
  std::lock_guard<std::mutex> lock(m_mutexCb);
  pRec->bAccepted = nRet == VEXAEP_OK;
}

bool CStressRun::SetUp() {
  for (auto& p : m_pPS) {
    p = m_host.CreatePS();
    if (p == nullptr || p->Initialize() != VEXAEP_OK) return false;
  }
  for (auto& p : m_pMR) {
    p = m_host.CreateMR();
    if (p == nullptr || p->Initialize() != VEXAEP_OK) return false;
  }
  // Topic t has its stable subscriber on endpoint t % 3; the other slots churn.
  for (int t = 0; t < kTopics; ++t) {
    m_pStableSub[t] = new CSubscriber(this, t, true, t % kPSEndPoints);
    if (m_pPS[t % kPSEndPoints]->Subscribe(TopicGuid(t), m_pStableSub[t], m_pStableSub[t]) !=
        VEXAEP_OK)
      return false;
  }
  for (int m = 0; m < kMREndPoints; ++m) {
    m_pStableHandler[m] = new CHandler(this, m, true);
    if (m_pMR[m]->Receive(ResponderGuid(m, true), m_pStableHandler[m], m_pStableHandler[m]) !=
        VEXAEP_OK)
      return false;
  }
  return true;
}

// A publication on a random topic, numbered per thread and topic.
void CStressRun::OpPublish(int nThread, CPicker& pick, ThreadLog& log) {
  uint32_t nId = m_nNextPub++;
  if (nId >= kMaxIds) {
    m_bStop = true;
    return;
  }
  int t = pick.Pick(kTopics);
  uint32_t nSeq = ++log.nSeq[t];
  auto vec = MakePayload(nId, static_cast<uint32_t>(nThread), nSeq, static_cast<uint32_t>(t),
                         pick.Padding());
  int32_t nRet = m_pPS[pick.Pick(kPSEndPoints)]->Publish(TopicGuid(t), vec.data(),
                                                         static_cast<uint32_t>(vec.size()));
  CheckResult(kPublish, nRet);
  log.vecPubs.push_back(PubRec{nId, t, nRet == VEXAEP_OK});
}

// A one-way message, to a stable handler 85 times in 100.
void CStressRun::OpOneWay(int nThread, CPicker& pick, ThreadLog& log) {
  uint32_t nId = m_nNextMsg++;
  if (nId >= kMaxIds) {
    m_bStop = true;
    return;
  }
  bool bStable = pick.Pick(100) < 85;
  auto vec = MakePayload(nId, static_cast<uint32_t>(nThread), 0, 0, pick.Padding());
  int32_t nRet =
      m_pMR[pick.Pick(kMREndPoints)]->AsynSend(ResponderGuid(pick.Pick(kMREndPoints), bStable),
                                               vec.data(), static_cast<uint32_t>(vec.size()));
  CheckResult(kOneWay, nRet);
  log.vecOneWay.push_back(MsgRec{nId, bStable, nRet == VEXAEP_OK});
}

// A SyncSend, judged by its reply, its time-out or its failure.
void CStressRun::OpSync(int nThread, CPicker& pick, Clock::time_point tOp) {
  uint32_t nId = m_nNextMsg++;
  if (nId >= kMaxIds) {
    m_bStop = true;
    return;
  }
  bool bStable = pick.Pick(100) < 85;
  auto vec = MakePayload(nId, static_cast<uint32_t>(nThread), 0, 0, pick.Padding());
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  IVexaMREndPoint* pEP = m_pMR[pick.Pick(kMREndPoints)];
  int32_t nRet = pEP->SyncSend(ResponderGuid(pick.Pick(kMREndPoints), bStable), vec.data(),
                               static_cast<uint32_t>(vec.size()), &nReplyRet, &pReply, &dwReplyLen,
                               !bStable    ? kChurnSyncTimeoutMs
                               : m_bFaults ? kStableSyncTimeoutWithFaultsMs
                                           : kStableSyncTimeoutMs);
  m_results[kSync].Add(nRet);
  if (nRet == VEXAEP_OK) {
    ++m_nSyncOk;
    uint64_t nUs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - tOp).count());
    uint64_t nMax = m_nSyncMaxUs.load();
    while (nUs > nMax && !m_nSyncMaxUs.compare_exchange_weak(nMax, nUs)) {
    }
    Head h;
    if (!ReadPayload(pReply, dwReplyLen, &h) || h.nId != nId || nReplyRet != ReplyCode(nId))
      ++m_v.nWrongReply;
    pEP->Release(pReply);
  } else if (nRet == VEXAEP_E_TIMEOUT) {
    ++m_nSyncTimeout;
    if (bStable && m_replyFailed.Get(nId) == 0) ++m_nStableSyncFailed;
  } else {
    ++m_nSyncFailed;
    if (!ResultAllowed(nRet)) ++m_v.nBadResult;
    if (bStable && !m_bFaults) ++m_nStableSyncFailed;
  }
}

// An AsynSend with a reply callback, recorded for the callback to find.
void CStressRun::OpAsync(int nThread, CPicker& pick, ThreadLog& log) {
  uint32_t nId = m_nNextMsg++;
  if (nId >= kMaxIds) {
    m_bStop = true;
    return;
  }
  log.dqAsync.emplace_back();
  AsyncRec& rec = log.dqAsync.back();
  rec.nId = nId;
  rec.bStable = pick.Pick(100) < 85;
  auto vec = MakePayload(nId, static_cast<uint32_t>(nThread), 0, 1, pick.Padding());
  rec.nEndPoint = pick.Pick(kMREndPoints);
  int32_t nRet =
      m_pMR[rec.nEndPoint]->AsynSend(ResponderGuid(pick.Pick(kMREndPoints), rec.bStable),
                                     vec.data(), static_cast<uint32_t>(vec.size()), &m_async, &rec);
  CheckResult(kAsync, nRet);
  rec.bAccepted = nRet == VEXAEP_OK;
}

// Subscribes a free churning slot or unsubscribes a taken one.
void CStressRun::OpSubChurn(CPicker& pick) {
  int e = pick.Pick(kPSEndPoints);
  int t = pick.Pick(kTopics);
  if (t % kPSEndPoints == e) t = (t + 1) % kTopics;  // the stable slot is not churned
  SubSlot& slot = m_subSlots[e][t];
  std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (slot.p == nullptr) {
    slot.p = new CSubscriber(this, t, false, e);
    slot.p->m_nFirstPub = m_nNextPub.load();
    // A refused Subscribe leaves the endpoint's entry; the slot keeps
    // it until its Unsubscribe.
    int32_t nRet = m_pPS[e]->Subscribe(TopicGuid(t), slot.p, slot.p);
    CheckResult(kSubChurn, nRet);
    slot.bRefused = nRet != VEXAEP_OK;
  } else {
    int32_t nRet = m_pPS[e]->Unsubscribe(TopicGuid(t));
    // After a refused Subscribe the proxy says "not subscribed".
    if (slot.bRefused && nRet == VEXAEP_E_NOTSUBSCRIBED)
      m_results[kSubChurn].Add(nRet);
    else
      CheckResult(kSubChurn, nRet);
    slot.p->m_bClosed = true;
    std::lock_guard<std::mutex> grave(m_mutexGraveyard);
    m_vecOldSubs.emplace_back(slot.p);
    slot.p = nullptr;
  }
}

// Registers a free churning handler slot or ends a taken one.
void CStressRun::OpRecvChurn(CPicker& pick) {
  int m = pick.Pick(kMREndPoints);
  RecvSlot& slot = m_recvSlots[m];
  std::unique_lock<std::mutex> lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (slot.p == nullptr) {
    slot.p = new CHandler(this, m, false);
    CheckResult(kRecvChurn, m_pMR[m]->Receive(ResponderGuid(m, false), slot.p, slot.p));
  } else {
    m_pMR[m]->Unreceive(ResponderGuid(m, false));
    slot.p->m_bClosed = true;
    std::lock_guard<std::mutex> grave(m_mutexGraveyard);
    m_vecOldHandlers.emplace_back(slot.p);
    slot.p = nullptr;
  }
}

// One host thread: operations drawn by weight until the run's end, each
// counted and timed in the thread's log.
void CStressRun::HostThread(int nThread, uint32_t nSeed, Clock::time_point tEnd) {
  CPicker pick(nSeed);
  ThreadLog& log = m_logs[nThread];
  // Weights of the operations, in EOp order.
  // The victims' share only in the run whose callbacks destroy endpoints.
  const int kWeights[kOpCount] = {30, 12, 10, 14,
                                  8,  14, 8,  m_eFaults == kCallbacksDestroy ? 20 : 0};
  int nTotalWeight = 0;
  for (int w : kWeights) nTotalWeight += w;

  while (!m_bStop.load() && Clock::now() < tEnd) {
    int r = pick.Pick(nTotalWeight);
    int eOp = 0;
    while (r >= kWeights[eOp]) r -= kWeights[eOp++];
    ++log.nOps[eOp];
    auto tOp = Clock::now();
    switch (eOp) {
      case kPublish:
        OpPublish(nThread, pick, log);
        break;
      case kOneWay:
        OpOneWay(nThread, pick, log);
        break;
      case kSync:
        OpSync(nThread, pick, tOp);
        break;
      case kAsync:
        OpAsync(nThread, pick, log);
        break;
      case kReply:
        AnswerDeferred();
        break;
      case kSubChurn:
        OpSubChurn(pick);
        break;
      case kVictim:
        VictimOp(pick.Pick(2 * kVictims), static_cast<uint32_t>(pick.Pick(1 << 30)));
        break;
      case kRecvChurn:
        OpRecvChurn(pick);
        break;
    }
    log.dSeconds[eOp] += std::chrono::duration<double>(Clock::now() - tOp).count();
  }
}

void CStressRun::FaultThread(uint32_t nSeed, Clock::time_point tEnd) {
  std::mt19937 rng(nSeed);
  vexa_test::CVexacControl& ctl = m_host.Control();
  const HRESULT kFail = static_cast<HRESULT>(0x80004005);
  while (!m_bStop.load() && Clock::now() < tEnd) {
    // Pacing of the injections, not a wait for an effect.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    DWORD n = 1 + rng() % 3;
    int r = static_cast<int>(rng() % 100);
    if (m_eFaults == kUnhealthyBus) {
      // Failed topic opens and subscribes also hit the renewals: what a
      // renewal did not reach must be renewed by a later check.
      if (r < 20) {
        ctl.FailNext(r < 10 ? "Subscribe" : "OpenTopic", n, kFail);
        m_nFaults[r < 10 ? 2 : 1] += n;
      } else if (r < 60) {
        ctl.FailNext("Publish", n, kFail);
        m_nFaults[0] += n;
      } else {
        ctl.SetUnhealthy(kFail);
        ++m_nFaults[3];
      }
    } else if (r < 50) {
      ctl.FailNext("Publish", n, kFail);
      m_nFaults[0] += n;
    } else if (r < 70) {
      ctl.FailNext("OpenTopic", n, kFail);
      m_nFaults[1] += n;
    } else {
      ctl.FailNext("Subscribe", n, kFail);
      m_nFaults[2] += n;
    }
  }
}

int CStressRun::Probe() {
  int nMissing = 0;
  for (int t = 0; t < kTopics; ++t) {
    uint32_t nId = m_nNextPub++;
    auto vec = MakePayload(nId, 0, ++m_logs[0].nSeq[t], static_cast<uint32_t>(t), 3);
    if (m_pPS[0]->Publish(TopicGuid(t), vec.data(), static_cast<uint32_t>(vec.size())) != 0) {
      ++nMissing;
      continue;
    }
    auto tDeadline = Clock::now() + std::chrono::seconds(10);
    std::unique_lock<std::mutex> lock(m_mutexProgress);
    if (!m_cvProgress.wait_until(lock, tDeadline, [&] { return m_pubArrivals.Get(nId) != 0; }))
      ++nMissing;
  }
  for (int m = 0; m < kMREndPoints; ++m) {
    uint32_t nId = m_nNextMsg++;
    auto vec = MakePayload(nId, 0, 0, 0, 3);
    VEXAEP_RESULT nReplyRet = 0;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    if (m_pMR[(m + 1) % kMREndPoints]->SyncSend(ResponderGuid(m, true), vec.data(),
                                                static_cast<uint32_t>(vec.size()), &nReplyRet,
                                                &pReply, &dwReplyLen, 10000) != VEXAEP_OK) {
      ++nMissing;
      continue;
    }
    m_pMR[(m + 1) % kMREndPoints]->Release(pReply);
  }
  return nMissing;
}

void CStressRun::Run(double dSeconds) {
  m_host.Control().Reset();
  auto tStart = Clock::now();
  auto tEnd = tStart + std::chrono::milliseconds(static_cast<int64_t>(dSeconds * 1000));
  std::random_device rd;
  uint32_t nSeed = rd();
  printf("stress seed %u\n", nSeed);
  {
    CQuietStdout quiet;
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < kHostThreads; ++i)
      vecThreads.emplace_back(&CStressRun::HostThread, this, i, nSeed + static_cast<uint32_t>(i),
                              tEnd);
    std::thread faults;
    if (m_bFaults) faults = std::thread(&CStressRun::FaultThread, this, nSeed ^ 0x5a5a5a5au, tEnd);
    for (auto& t : vecThreads) t.join();
    m_bStop = true;
    if (faults.joinable()) faults.join();
    m_dElapsed = std::chrono::duration<double>(Clock::now() - tStart).count();
    // Recoveries: bus reopens by the health check.
    m_nRecoveries = m_host.Control().CallCount("OpenBus");
    m_host.Control().Reset();
    Quiesce();
  }
}

// True while something accepted has not arrived yet.
bool CStressRun::Outstanding() const {
  for (const auto& log : m_logs) {
    for (const auto& p : log.vecPubs)
      if (p.bAccepted && m_pubArrivals.Get(p.nId) == 0) return true;
    for (const auto& m : log.vecOneWay)
      if (m.bAccepted && m.bStable && m_oneWayArrivals.Get(m.nId) == 0) return true;
    for (const auto& a : log.dqAsync)
      if (a.bAccepted && a.bStable && m_replyFailed.Get(a.nId) == 0 && a.nCalls.load() == 0)
        return true;
  }
  std::lock_guard<std::mutex> lock(m_mutexCb);
  for (const auto& p : m_vecCbPubs)
    if (p.bAccepted && p.nTopic < kTopics && m_pubArrivals.Get(p.nId) == 0) return true;
  for (const auto& m : m_vecCbOneWay)
    if (m.bAccepted && m.bStable && m_oneWayArrivals.Get(m.nId) == 0) return true;
  for (const auto& a : m_dqCbAsync)
    if (a.bAccepted && m_replyFailed.Get(a.nId) == 0 && a.nCalls.load() == 0) return true;
  return false;
}

bool CStressRun::AnswerDeferred() {
  DeferredReply reply{};
  {
    std::lock_guard<std::mutex> lock(m_mutexDeferred);
    if (m_dqDeferred.empty()) return false;
    reply = std::move(m_dqDeferred.front());
    m_dqDeferred.pop_front();
  }
  int32_t nRet = m_pMR[reply.nEndPoint]->Reply(ReplyCode(reply.nId), reply.vecPayload.data(),
                                               static_cast<uint32_t>(reply.vecPayload.size()),
                                               reply.pReplyCtx);
  CheckResult(kReply, nRet);
  if (nRet != VEXAEP_OK) {
    ++m_nRepliesFailed;
    m_replyFailed.Add(reply.nId);
  }
  return true;
}

void CStressRun::Quiesce() {
  // Wait until everything accepted arrived, or nothing more arrives for 5 s
  // (then the figures show what was lost); at most 60 s. The scan runs at
  // most every 100 ms.
  auto tDeadline = Clock::now() + std::chrono::seconds(60);
  auto tProgress = Clock::now();
  uint64_t nSeen = m_nDelivered.load();
  std::unique_lock<std::mutex> lock(m_mutexProgress);
  while (Outstanding() && Clock::now() < tDeadline) {
    // Requests still arriving (callbacks go on sending them) are deferred
    // too: answer them at every scan, as no host thread does any more.
    lock.unlock();
    while (AnswerDeferred()) {
    }
    lock.lock();
    m_cvProgress.wait_for(lock, std::chrono::milliseconds(100));
    if (m_nDelivered.load() != nSeen) {
      nSeen = m_nDelivered.load();
      tProgress = Clock::now();
    } else if (Clock::now() - tProgress > std::chrono::seconds(5)) {
      break;
    }
  }
}

void CStressRun::TearDown() {
  CQuietStdout quiet;
  for (auto& slot : m_victims) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    DestroyVictimLocked(slot, true);
  }
  for (int e = 0; e < kPSEndPoints; ++e)
    if (m_pPS[e] != nullptr) m_pPS[e]->Uninitialize();
  for (int t = 0; t < kTopics; ++t)
    if (m_pStableSub[t] != nullptr) m_pStableSub[t]->m_bClosed = true;
  for (auto& row : m_subSlots)
    for (auto& slot : row)
      if (slot.p != nullptr) slot.p->m_bClosed = true;
  for (int m = 0; m < kMREndPoints; ++m)
    if (m_pMR[m] != nullptr) m_pMR[m]->Uninitialize();
  for (auto* p : m_pStableHandler)
    if (p != nullptr) p->m_bClosed = true;
  for (auto& slot : m_recvSlots)
    if (slot.p != nullptr) slot.p->m_bClosed = true;
  // Destruction waits until no delivery can reach the endpoint any more.
  for (auto& p : m_pPS)
    if (p != nullptr) m_host.Destroy(p);
  for (auto& p : m_pMR)
    if (p != nullptr) m_host.Destroy(p);
  for (auto* p : m_pStableSub) delete p;
  for (auto* p : m_pStableHandler) delete p;
  for (auto& row : m_subSlots)
    for (auto& slot : row) delete slot.p;
  for (auto& slot : m_recvSlots) delete slot.p;
  for (auto& slot : m_cbSubSlots) delete slot.p;
  for (auto& slot : m_cbRecvSlots) delete slot.p;
}

struct Figures {
  uint64_t nOps = 0, nPubs = 0, nPubsAccepted = 0, nPubsLost = 0, nCbPubs = 0;
  uint64_t nOneWay = 0, nOneWayAccepted = 0, nOneWayLost = 0;
  uint64_t nAsync = 0, nAsyncAccepted = 0, nAsyncReplied = 0, nAsyncLost = 0;
  uint64_t nAsyncReplyFailed = 0;
};

void CountAsync(const CStressRun& run, const AsyncRec& a, Figures* pF) {
  ++pF->nAsync;
  if (!a.bAccepted || !a.bStable) return;
  ++pF->nAsyncAccepted;
  if (a.nCalls.load() > 0)
    ++pF->nAsyncReplied;
  else if (run.m_replyFailed.Get(a.nId) != 0)
    ++pF->nAsyncReplyFailed;  // explained: the responder's Reply returned a failure
  else
    ++pF->nAsyncLost;
}

const char* RunName(EFaults eFaults) {
  const char* const kNames[] = {"WithoutFaults", "FailedCalls", "UnhealthyBus", "CallbacksCallIn",
                                "CallbacksDestroy"};
  return kNames[eFaults];
}

// Classify: every judged publication, one-way message and AsynSend of the
// host threads and of the callbacks as accepted, lost or explained; counts
// duplicated publications as violations.
void CountPublication(CStressRun& run, const PubRec& p, Figures* pF) {
  ++pF->nPubs;
  if (!p.bAccepted) return;
  ++pF->nPubsAccepted;
  if (run.m_pubArrivals.Get(p.nId) == 0) ++pF->nPubsLost;
  if (run.m_pubArrivals.Get(p.nId) > 1) ++run.m_v.nDuplicate;
}

void CountOneWay(const CStressRun& run, const MsgRec& m, Figures* pF) {
  ++pF->nOneWay;
  if (!m.bAccepted || !m.bStable) return;
  ++pF->nOneWayAccepted;
  if (run.m_oneWayArrivals.Get(m.nId) == 0) ++pF->nOneWayLost;
}

Figures Classify(CStressRun& run) {
  Figures f;
  for (const auto& log : run.m_logs) {
    for (uint64_t n : log.nOps) f.nOps += n;
    for (const auto& p : log.vecPubs) CountPublication(run, p, &f);
    for (const auto& m : log.vecOneWay) CountOneWay(run, m, &f);
    for (const auto& a : log.dqAsync) CountAsync(run, a, &f);
  }
  // What the callbacks sent (no callback runs any more).
  for (const auto& p : run.m_vecCbPubs) {
    ++f.nCbPubs;
    if (p.nTopic >= kTopics) continue;  // to the callbacks' own topics: not judged
    CountPublication(run, p, &f);
  }
  for (const auto& m : run.m_vecCbOneWay) CountOneWay(run, m, &f);
  for (const auto& a : run.m_dqCbAsync) CountAsync(run, a, &f);
  return f;
}

// Report: the run's operations, faults, losses, replies and violations.
void Report(CStressRun& run, EFaults eFaults, const Figures& f, uint64_t nDeliveries,
            int nProbesMissing) {
  const char* const kRunNames[] = {"without faults", "failed calls", "unhealthy bus",
                                   "callbacks call in", "callbacks destroy endpoints"};
  printf("=== stress, %s: %.1f s, %d host threads, 3 + 3 endpoints ===\n", kRunNames[eFaults],
         run.m_dElapsed, kHostThreads);
  printf("operations %llu, %.0f per second\n", static_cast<unsigned long long>(f.nOps),
         static_cast<double>(f.nOps) / run.m_dElapsed);
  for (int i = 0; i < kOpCount; ++i) {
    if (i == kVictim && eFaults != kCallbacksDestroy) continue;
    uint64_t n = 0;
    double d = 0;
    for (const auto& log : run.m_logs) {
      n += log.nOps[i];
      d += log.dSeconds[i];
    }
    printf("  %-18s %8llu  mean %7.2f ms  results %s\n", kOpNames[i],
           static_cast<unsigned long long>(n), n > 0 ? d * 1000 / static_cast<double>(n) : 0.0,
           run.m_results[i].Describe().c_str());
  }
  printf(
      "faults armed: publish %llu, open topic %llu, subscribe %llu, unhealthy bus %llu; "
      "bus reopened %u times\n",
      static_cast<unsigned long long>(run.m_nFaults[0]),
      static_cast<unsigned long long>(run.m_nFaults[1]),
      static_cast<unsigned long long>(run.m_nFaults[2]),
      static_cast<unsigned long long>(run.m_nFaults[3]), run.m_nRecoveries);
  printf("publications %llu, accepted %llu, lost %s%llu\n",
         static_cast<unsigned long long>(f.nPubs), static_cast<unsigned long long>(f.nPubsAccepted),
         eFaults == kUnhealthyBus ? "in recovery " : "beyond failed calls ",
         static_cast<unsigned long long>(f.nPubsLost));
  printf("one-way %llu, accepted to a stable handler %llu, lost %llu\n",
         static_cast<unsigned long long>(f.nOneWay),
         static_cast<unsigned long long>(f.nOneWayAccepted),
         static_cast<unsigned long long>(f.nOneWayLost));
  printf(
      "SyncSend ok %llu (longest %.0f ms), timed out %llu, failed %llu, stable ones without "
      "reply %llu\n",
      static_cast<unsigned long long>(run.m_nSyncOk.load()),
      static_cast<double>(run.m_nSyncMaxUs.load()) / 1000.0,
      static_cast<unsigned long long>(run.m_nSyncTimeout.load()),
      static_cast<unsigned long long>(run.m_nSyncFailed.load()),
      static_cast<unsigned long long>(run.m_nStableSyncFailed.load()));
  printf(
      "AsynSend %llu, accepted to a stable handler %llu, replied %llu, reply refused %llu, "
      "lost %llu\n",
      static_cast<unsigned long long>(f.nAsync), static_cast<unsigned long long>(f.nAsyncAccepted),
      static_cast<unsigned long long>(f.nAsyncReplied),
      static_cast<unsigned long long>(f.nAsyncReplyFailed),
      static_cast<unsigned long long>(f.nAsyncLost));
  printf("deliveries and reply callbacks %llu; probes after the load missing %d\n",
         static_cast<unsigned long long>(nDeliveries), nProbesMissing);
  printf("carried over to a subscriber that took a topic over %llu\n",
         static_cast<unsigned long long>(run.m_nCarriedOver.load()));
  if (eFaults == kCallbacksCallIn) {
    printf("calls from callbacks (publications %llu among those above):\n",
           static_cast<unsigned long long>(f.nCbPubs));
    for (int i = 0; i < kCbOpCount; ++i)
      printf("  %-18s results %s\n", kCbOpNames[i], run.m_cbResults[i].Describe().c_str());
    printf(
        "SyncSend from callbacks ok %llu, timed out %llu, ended at once (every other worker "
        "waiting) %llu; Unsubscribe from callbacks that would have closed a cycle %llu\n",
        static_cast<unsigned long long>(run.m_nCbSyncOk.load()),
        static_cast<unsigned long long>(run.m_nCbSyncTimeout.load()),
        static_cast<unsigned long long>(run.m_nCbSyncEveryWorker.load()),
        static_cast<unsigned long long>(run.m_nCbCycles.load()));
  }
  if (eFaults == kCallbacksDestroy)
    printf(
        "victims made %llu, destroyed from their own callback %llu, from another's %llu; "
        "deliveries to victims %llu\n",
        static_cast<unsigned long long>(run.m_nVictimsMade.load()),
        static_cast<unsigned long long>(run.m_nDestroyedBySelf.load()),
        static_cast<unsigned long long>(run.m_nDestroyedByOther.load()),
        static_cast<unsigned long long>(run.m_nVictimDeliveries.load()));
  // Reaching this line: every call, the quiesce and the stop ended.
  printf("deadlocks 0\n");
  printf("violations: %s\n", run.m_v.Describe().c_str());
  fflush(stdout);
}

}  // namespace

class StressTest : public ::testing::TestWithParam<EFaults> {};

TEST_P(StressTest, InvariantsHoldUnderLoad) {
  const EFaults eFaults = GetParam();
  const double dRunSeconds = StressSeconds() / kRuns;
  // Load, quiesce (at most 60 s), probes (at most 10 s each) and stop.
  CWatchdog watchdog(std::chrono::seconds(static_cast<int64_t>(dRunSeconds) + 200),
                     std::string("the stress run ") + RunName(eFaults));
  CStressHost host;
  ASSERT_TRUE(host.Ok());
  CStressRun run(host, eFaults);
  {
    CQuietStdout quiet;
    ASSERT_TRUE(run.SetUp());
  }
  run.Run(dRunSeconds);
  int nProbesMissing = 0;
  {
    CQuietStdout quiet;
    nProbesMissing = run.Probe();
  }
  const Figures f = Classify(run);
  const uint64_t nDeliveries = run.m_nDelivered.load();
  run.TearDown();
  Report(run, eFaults, f, nDeliveries, nProbesMissing);

  EXPECT_EQ(0u, run.m_v.Total()) << run.m_v.Describe();
  EXPECT_EQ(0, nProbesMissing);
  EXPECT_GT(f.nPubsAccepted, 0u);
  if (eFaults != kUnhealthyBus) {
    EXPECT_EQ(0u, f.nPubsLost);
    EXPECT_EQ(0u, f.nOneWayLost);
    EXPECT_EQ(0u, f.nAsyncLost);
    EXPECT_EQ(0u, run.m_nStableSyncFailed.load());
  }
  if (eFaults == kNoFaults) {
    EXPECT_EQ(f.nPubs, f.nPubsAccepted);
  }
}

std::string TestRunName(const ::testing::TestParamInfo<EFaults>& info) {
  return RunName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Bus, StressTest,
                         ::testing::Values(kNoFaults, kFailedCalls, kUnhealthyBus, kCallbacksCallIn,
                                           kCallbacksDestroy),
                         TestRunName);
