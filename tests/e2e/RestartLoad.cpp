/*
 * Generates paced publish and request traffic and works out how much of it arrived. Two threads,
 * one per kind of call, number their payloads from 0 and append a record per call to a vector of
 * their own; the time of the last successful request is shared under the mutex, for
 * WaitForRequestOk. Stop joins both threads, which makes the records readable without a lock.
 * DeliveredPublications turns a subscriber's output back into numbers, which CountArrivals then
 * tallies.
 */
#include "RestartLoad.h"

#include <stdio.h>
#include <stdlib.h>

namespace vexa_e2e {

namespace {

const size_t kFillerLen = 24;
const size_t kNumberLen = 8;

std::string Filler(int nNumber) {
  std::string s(kFillerLen, 'a');
  // Number 42 gives (42 * 31) % 26 = 2, then 9, 16, 23, 4: "cjqxe...". Neighbouring numbers get
  // different fillers; the pattern repeats every 26 numbers.
  for (size_t i = 0; i < kFillerLen; ++i)
    s[i] = static_cast<char>('a' + (static_cast<unsigned>(nNumber) * 31u + i * 7u) % 26u);
  return s;
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The next due time of a paced loop; a call that overran its slot does not
// make the loop catch up in a burst.
Clock::time_point NextDue(Clock::time_point tDue, std::chrono::milliseconds every) {
  // Due at 100 ms, every 10 ms, now 135 ms: 110 has passed, so 135 is returned and the missed
  // slots are dropped.
  tDue += every;
  Clock::time_point tNow = Clock::now();
  return tDue < tNow ? tNow : tDue;
}

}  // namespace

std::string NumberedPayload(const char* pszKind, int nNumber) {
  char szHead[32];
  snprintf(szHead, sizeof szHead, "%s %08d ", pszKind, nNumber);
  return szHead + Filler(nNumber);
}

int ParseNumberedPayload(const char* pszKind, const std::string& strPayload) {
  std::string strKind = std::string(pszKind) + " ";
  if (strPayload.size() != strKind.size() + kNumberLen + 1 + kFillerLen ||
      strPayload.compare(0, strKind.size(), strKind) != 0)
    return -1;
  std::string strNumber = strPayload.substr(strKind.size(), kNumberLen);
  // Only digits may reach atoi, which would also accept a sign or leading blanks; eight of them
  // fit an int. Rebuilding the payload then checks separator and filler in one comparison.
  if (strNumber.find_first_not_of("0123456789") != std::string::npos) return -1;
  int nNumber = atoi(strNumber.c_str());
  return strPayload == NumberedPayload(pszKind, nNumber) ? nNumber : -1;
}

std::vector<int> DeliveredPublications(const std::string& strOutput, const std::string& strTopic) {
  std::vector<int> vec;
  const std::string strMarker = " bytes on " + strTopic + ": ";
  size_t nPos = 0;
  while (nPos < strOutput.size()) {
    size_t nEnd = strOutput.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = strOutput.size();
    std::string line = strOutput.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    if (line.compare(0, 9, "received ") != 0) continue;
    size_t nAt = line.find(strMarker);
    int nNumber = -1;
    if (nAt != std::string::npos) {
      std::string strPayload = line.substr(nAt + strMarker.size());
      unsigned long ulLen = strtoul(line.c_str() + 9, nullptr, 10);
      // A payload cut short or split by a newline no longer matches the announced length and stays
      // -1, as does a line without this topic's marker.
      if (ulLen == strPayload.size()) nNumber = ParseNumberedPayload("pub", strPayload);
    }
    vec.push_back(nNumber);
  }
  return vec;
}

CArrivals CountArrivals(const std::vector<int>& vecDelivered, size_t nPublications) {
  CArrivals a;
  a.vecCount.assign(nPublications, 0);
  int nPrev = -1;
  // For 4 publications, {0, 2, 1, 1, 7, -1} gives one reordered (the first 1, after 2), one
  // duplicated (the second 1), one unknown and one corrupted; vecCount ends as {1, 1, 1, 0}, the 0
  // marking a lost one. nPrev is the highest valid number so far, not simply the previous one.
  for (int n : vecDelivered) {
    if (n < 0) {
      ++a.nCorrupted;
    } else if (static_cast<size_t>(n) >= nPublications) {
      ++a.nUnknown;
    } else {
      if (++a.vecCount[static_cast<size_t>(n)] > 1)
        ++a.nDuplicated;
      else if (n < nPrev)
        ++a.nReordered;
      if (n > nPrev) nPrev = n;
    }
  }
  return a;
}

int LastAccepted(const std::vector<CCallRecord>& vecPublications) {
  int nLast = -1;
  for (const CCallRecord& rec : vecPublications)
    if (rec.nRet == VEXAEP_OK) nLast = rec.nNumber;
  return nLast;
}

CRestartLoad::CRestartLoad(IVexaPSEndPoint* pPS, IVexaMREndPoint* pMR, const GUID& topic,
                           const GUID& service, int nPublishEveryMs, int nRequestEveryMs,
                           uint32_t dwRequestTimeoutMs)
    : m_pPS(pPS),
      m_pMR(pMR),
      m_topic(topic),
      m_service(service),
      m_publishEvery(nPublishEveryMs),
      m_requestEvery(nRequestEveryMs),
      m_dwRequestTimeoutMs(dwRequestTimeoutMs) {}

void CRestartLoad::Start() {
  // Cleared before the threads exist to read it. Stop must come before another Start, since
  // assigning to a std::thread that is still joinable terminates the program.
  m_bStop = false;
  m_publisher = std::thread(&CRestartLoad::RunPublisher, this);
  m_requester = std::thread(&CRestartLoad::RunRequester, this);
}

void CRestartLoad::Stop() {
  m_bStop = true;
  if (m_publisher.joinable()) m_publisher.join();
  if (m_requester.joinable()) m_requester.join();
}

bool CRestartLoad::WaitForRequestOk(Clock::time_point t, int nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The condition is tested before waiting, so a success already recorded after t returns at once;
  // a request begun before t counts if it ended later.
  return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                       [&] { return m_tLastRequestOk > t; });
}

void CRestartLoad::RunPublisher() {
  Clock::time_point tDue = Clock::now();
  for (int n = 0; !m_bStop; ++n) {
    std::this_thread::sleep_until(tDue);  // the load's pace
    std::string strPayload = NumberedPayload("pub", n);
    CCallRecord rec{n, 0, Clock::now(), {}, false};
    rec.nRet = m_pPS->Publish(m_topic, Bytes(strPayload), static_cast<uint32_t>(strPayload.size()));
    rec.tEnd = Clock::now();
    m_vecPublications.push_back(rec);
    tDue = NextDue(tDue, m_publishEvery);
  }
}

void CRestartLoad::RunRequester() {
  Clock::time_point tDue = Clock::now();
  for (int n = 0; !m_bStop; ++n) {
    std::this_thread::sleep_until(tDue);  // the load's pace
    std::string strPayload = NumberedPayload("req", n);
    CCallRecord rec{n, 0, Clock::now(), {}, false};
    VEXAEP_RESULT nReplyRet = -1;
    unsigned char* pReply = nullptr;
    VEXAEP_DWORD dwReplyLen = 0;
    rec.nRet =
        m_pMR->SyncSend(m_service, Bytes(strPayload), static_cast<uint32_t>(strPayload.size()),
                        &nReplyRet, &pReply, &dwReplyLen, m_dwRequestTimeoutMs);
    rec.tEnd = Clock::now();
    if (rec.nRet == VEXAEP_OK) {
      // The reply is copied, then released before the lock is taken. A wrong echo still wakes the
      // waiter, since nRet alone decides that; bReplyOk keeps the difference.
      std::string strReply(reinterpret_cast<const char*>(pReply), dwReplyLen);
      rec.bReplyOk = nReplyRet == VEXAEP_OK && strReply == "echo: " + strPayload;
      if (pReply != nullptr) m_pMR->Release(pReply);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tLastRequestOk = rec.tEnd;
      m_cv.notify_all();
    }
    m_vecRequests.push_back(rec);
    tDue = NextDue(tDue, m_requestEvery);
  }
}

}  // namespace vexa_e2e
