#include "endpoints/WaitRecord.h"

#include <algorithm>
#include <map>

#include "genlib/GenLock.h"
#include "genlib/ThreadAnnotations.h"

namespace WaitRecord {

namespace {

// Serials of the callbacks the calling thread runs, innermost last; deeper
// nesting than this is still counted but not recorded (never seen: a
// callback runs inside another only when called directly).
constexpr int kMaxDepth = 16;
thread_local unsigned long long t_aRunning[kMaxDepth];
thread_local int t_nDepth = 0;
thread_local unsigned long long t_ullLastSerial = 0;

struct SRecord {
  const std::vector<unsigned long long>* pRunning;
  const std::vector<STarget>* pTargets;
};

class CGraph {
 public:
  static CGraph& Instance() {
    static CGraph s_graph;
    return s_graph;
  }

  bool Publish(DWORD dwThread, const std::vector<unsigned long long>& vecRunning,
               const std::vector<STarget>& vecTargets, bool* pbPublished) {
    GenLib::CLockGuard guard(m_lock);
    std::vector<DWORD> vecSeen;
    if (Reaches(vecTargets, dwThread, vecRunning, &vecSeen)) {
      m_mapWaiting.erase(dwThread);
      *pbPublished = false;
      return false;
    }
    m_mapWaiting[dwThread] = SRecord{&vecRunning, &vecTargets};
    *pbPublished = true;
    return true;
  }

  void Withdraw(DWORD dwThread) {
    GenLib::CLockGuard guard(m_lock);
    m_mapWaiting.erase(dwThread);
  }

 private:
  static bool Contains(const std::vector<unsigned long long>& vec, unsigned long long ull) {
    return std::find(vec.begin(), vec.end(), ull) != vec.end();
  }

  // Whether a wait for vecTargets leads, through the waiting threads, back
  // to a callback that still runs on dwSelf.
  bool Reaches(const std::vector<STarget>& vecTargets, DWORD dwSelf,
               const std::vector<unsigned long long>& vecSelfRunning, std::vector<DWORD>* pvecSeen)
      REQUIRES(m_lock) {
    for (const STarget& target : vecTargets) {
      if (target.dwThread == dwSelf) {
        if (Contains(vecSelfRunning, target.ullSerial)) return true;
        continue;
      }
      auto it = m_mapWaiting.find(target.dwThread);
      // A thread that is not waiting, or that waits inside another callback
      // (the one waited for has returned), will go on by itself.
      if (it == m_mapWaiting.end() || !Contains(*it->second.pRunning, target.ullSerial)) continue;
      if (std::find(pvecSeen->begin(), pvecSeen->end(), target.dwThread) != pvecSeen->end())
        continue;
      pvecSeen->push_back(target.dwThread);
      if (Reaches(*it->second.pTargets, dwSelf, vecSelfRunning, pvecSeen)) return true;
    }
    return false;
  }

  GenLib::CGenLock m_lock;
  // Threads waiting now; the vectors live in their CWaiting.
  std::map<DWORD, SRecord> m_mapWaiting GUARDED_BY(m_lock);
};

}  // namespace

unsigned long long PushCall() {
  const unsigned long long ullSerial = ++t_ullLastSerial;
  if (t_nDepth < kMaxDepth) t_aRunning[t_nDepth] = ullSerial;
  ++t_nDepth;
  return ullSerial;
}

void PopCall() {
  if (t_nDepth > 0) --t_nDepth;
}

CWaiting::CWaiting() : m_dwThread(GetCurrentThreadId()), m_bPublished(false) {
  const int nRecorded = std::min(t_nDepth, kMaxDepth);
  m_vecRunning.assign(t_aRunning, t_aRunning + nRecorded);
}

CWaiting::~CWaiting() {
  if (m_bPublished) CGraph::Instance().Withdraw(m_dwThread);
}

bool CWaiting::WaitFor(const std::vector<STarget>& vecTargets) {
  // Only a thread inside a callback can be waited for, so only its wait can
  // close a cycle.
  if (m_vecRunning.empty()) return true;
  // Withdrawn while the copy changes, so that nobody reads it meanwhile; of
  // two threads that close a cycle, the one that publishes last sees it.
  CGraph& graph = CGraph::Instance();
  if (m_bPublished) graph.Withdraw(m_dwThread);
  m_bPublished = false;
  m_vecTargets = vecTargets;
  return graph.Publish(m_dwThread, m_vecRunning, m_vecTargets, &m_bPublished);
}

}  // namespace WaitRecord
