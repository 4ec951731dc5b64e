// The steady load of the server-restart test: one thread publishing
// numbered publications on a topic at a fixed pace and one thread making
// SyncSend requests to a responder at a fixed pace, each recording every
// call (number, result, start and end). The payloads carry their number and
// a filler made from it, so a receiver can tell a corrupted one.
//
// Start and Stop on the test's thread; the endpoints must outlive Stop. The
// records may be read only after Stop. WaitForRequestOk may be called from
// the test's thread while the load runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexaep/vexaep.h"

namespace vexa_e2e {

typedef std::chrono::steady_clock Clock;

struct CCallRecord {
  int nNumber;
  int32_t nRet;
  Clock::time_point tStart;
  Clock::time_point tEnd;
  bool bReplyOk;  // requests: the reply was "echo: " + the request's own payload
};

// "pub 00000042 <filler>" / "req 00000042 <filler>".
std::string NumberedPayload(const char* pszKind, int nNumber);
// The number of a well-formed payload of that kind, or -1 when it is not one.
int ParseNumberedPayload(const char* pszKind, const std::string& strPayload);

// What a vexahost subscriber printed for the publications of topic (GUID
// text), in its order: each publication's number, or -1 for a line that does
// not hold a well-formed publication of the length it names.
std::vector<int> DeliveredPublications(const std::string& strOutput, const std::string& strTopic);

// How the delivered numbers fall against nPublications made (numbered from 0).
struct CArrivals {
  std::vector<int> vecCount;  // deliveries of each publication
  int nCorrupted = 0;         // lines without a well-formed publication
  int nUnknown = 0;           // numbers never published
  int nDuplicated = 0;        // deliveries after a publication's first
  int nReordered = 0;         // first deliveries after a higher number's
};
CArrivals CountArrivals(const std::vector<int>& vecDelivered, size_t nPublications);

// The number of the last publication whose Publish returned 0, or -1.
int LastAccepted(const std::vector<CCallRecord>& vecPublications);

class CRestartLoad {
 public:
  CRestartLoad(IVexaPSEndPoint* pPS, IVexaMREndPoint* pMR, const GUID& topic, const GUID& service,
               int nPublishEveryMs, int nRequestEveryMs, uint32_t dwRequestTimeoutMs);
  ~CRestartLoad() { Stop(); }
  CRestartLoad(const CRestartLoad&) = delete;
  CRestartLoad& operator=(const CRestartLoad&) = delete;

  void Start();
  void Stop();

  // Waits until a request that ended after t succeeded; false at the time-out.
  bool WaitForRequestOk(Clock::time_point t, int nTimeoutMs);

  const std::vector<CCallRecord>& Publications() const { return m_vecPublications; }
  const std::vector<CCallRecord>& Requests() const { return m_vecRequests; }

 private:
  void RunPublisher();
  void RunRequester();

  IVexaPSEndPoint* m_pPS;
  IVexaMREndPoint* m_pMR;
  GUID m_topic;
  GUID m_service;
  std::chrono::milliseconds m_publishEvery;
  std::chrono::milliseconds m_requestEvery;
  uint32_t m_dwRequestTimeoutMs;

  std::atomic<bool> m_bStop{false};
  std::thread m_publisher;
  std::thread m_requester;
  std::vector<CCallRecord> m_vecPublications;  // written by the publisher only
  std::vector<CCallRecord> m_vecRequests;      // written by the requester only

  std::mutex m_mutex;
  std::condition_variable m_cv;
  Clock::time_point m_tLastRequestOk;  // end of the latest successful request
};

}  // namespace vexa_e2e
