// Pieces shared by the wrapper and proxy tests: the proxy's test peer (reads
// and seeds the registry, swaps the dispatcher, sees the queue), a dispatcher
// that only records, a subscriber that records decoded deliveries, and GUIDs.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogRecorder.h"
#include "PrivateInstall.h"
#include "RecordingSubscriber.h"
#include "VexacControl.h"
#include "bus/VexaEPProxy.h"
#include "dispatch/IVexaDispatch.h"
#include "genlib/GenLock.h"
#include "genlib/GuidText.h"
#include "vexaep/vexaep.h"

namespace proxy_test {

using Bytes = std::vector<unsigned char>;

inline GUID Topic(uint8_t n) {
  GUID g = {0x7E570000u + n, 0x0101, 0x0202, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, n}};
  return g;
}

using GenLib::IsSameGuid;

// A private install whose stand-in is loaded by the test itself before the
// module loads it, so that its controls can be armed first and its counters
// live across the module's release of the library.
class CStandIn {
 public:
  explicit CStandIn(vexa_test::EVexacBuild eBuild = vexa_test::EVexacBuild::k1003)
      : m_install(eBuild) {
    if (!m_install.Ok()) return;
    m_hLibrary = dlopen(m_install.LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    m_spControl = std::make_unique<vexa_test::CVexacControl>(m_install.LibraryPath());
    if (m_spControl->Ok()) m_spControl->Reset();
  }
  ~CStandIn() {
    if (m_spControl != nullptr && m_spControl->Ok()) m_spControl->Reset();
    m_spControl.reset();
    if (m_hLibrary != nullptr) dlclose(m_hLibrary);
  }
  bool Ok() const { return m_hLibrary != nullptr && m_spControl != nullptr && m_spControl->Ok(); }
  vexa_test::CPrivateInstall& Install() { return m_install; }
  vexa_test::CVexacControl& Ctl() { return *m_spControl; }
  DWORD Count(const char* pszName) { return m_spControl->CallCount(pszName); }
  DWORD OpenTopics() {
    DWORD dwTopics = 0;
    m_spControl->GetOpenHandles(nullptr, &dwTopics, nullptr, nullptr);
    return dwTopics;
  }
  DWORD OpenSinks() {
    DWORD dwSinks = 0;
    m_spControl->GetOpenHandles(nullptr, nullptr, &dwSinks, nullptr);
    return dwSinks;
  }
  DWORD OpenSubscriptions() {
    DWORD dwSubscriptions = 0;
    m_spControl->GetOpenHandles(nullptr, nullptr, nullptr, &dwSubscriptions);
    return dwSubscriptions;
  }

 private:
  vexa_test::CPrivateInstall m_install;
  void* m_hLibrary = nullptr;
  std::unique_ptr<vexa_test::CVexacControl> m_spControl;
};

// Whether a line of this level ends with strText.
inline bool HasLine(const std::vector<vexa_test::CLogLine>& lines, long lLevel,
                    const std::string& strText) {
  for (const auto& line : lines) {
    if (line.lLevel == lLevel && line.strText.size() >= strText.size() &&
        line.strText.compare(line.strText.size() - strText.size(), strText.size(), strText) == 0)
      return true;
  }
  return false;
}
// How many lines contain strText.
inline size_t CountLines(const std::vector<vexa_test::CLogLine>& lines,
                         const std::string& strText) {
  size_t n = 0;
  for (const auto& line : lines)
    if (line.strText.find(strText) != std::string::npos) ++n;
  return n;
}

// Polls fnDone until it holds or the deadline passes.
template <class F>
bool WaitUntil(F fnDone, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Records every record handed to Dispatch; the test decides what it means.
class RecordingDispatch : public IVexaDispatch {
 public:
  int Initialize() override { return 0; }
  void Uninitialize() override {}
  int Dispatch(const _VEXA_CALLBACK_ITEM& item) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.push_back(item);
    return 0;
  }
  std::vector<_VEXA_CALLBACK_ITEM> Items() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }

 private:
  std::mutex m_mutex;
  std::vector<_VEXA_CALLBACK_ITEM> m_items;
};

using Delivery = vexa_test::CDelivery;

// The recording subscriber as the dispatcher calls it here: it keeps the
// decoded bytes and frees the buffer it owns. It must outlive the dispatcher
// that calls it (make it a fixture member).
class RecordingSubscriber : public vexa_test::CRecordingSubscriber {
 public:
  RecordingSubscriber() : CRecordingSubscriber(EBuffer::kOwned) {}
};

}  // namespace proxy_test

// Friend of CVexaEPProxy: the proxy's private state as the tests need it.
class CVexaEPProxyTestPeer {
 public:
  explicit CVexaEPProxyTestPeer(CVexaEPProxy& proxy) : m_proxy(proxy) {}

  // Must be called before Initialize; the dispatcher stays the test's.
  void SetDispatch(IVexaDispatch* pDispatch) { m_proxy.m_pDispatch = pDispatch; }

  std::map<DWORD, _VEXA_SUBSCRIBER_ITEM> Registry() {
    std::map<DWORD, _VEXA_SUBSCRIBER_ITEM> mapEntries;
    GenLib::CLockGuard guard(m_proxy.m_lockSubscriber);
    m_proxy.m_registry.ForEach(
        [&](DWORD hSink, const _VEXA_SUBSCRIBER_ITEM& entry) { mapEntries.emplace(hSink, entry); });
    return mapEntries;
  }
  void AddEntry(DWORD hSink, const GUID& guid, ISubscribeCallback* pSubscriber) {
    GenLib::CLockGuard guard(m_proxy.m_lockSubscriber);
    m_proxy.m_registry.Insert(hSink, _VEXA_SUBSCRIBER_ITEM{guid, pSubscriber, nullptr, nullptr});
  }
  void RemoveEntry(DWORD hSink) {
    GenLib::CLockGuard guard(m_proxy.m_lockSubscriber);
    m_proxy.m_registry.Remove(hSink, nullptr);
  }
  // The sink handle of a topic and subscriber; 0 when not registered.
  DWORD SinkOf(const GUID& guid, ISubscribeCallback* pSubscriber) {
    for (const auto& entry : Registry())
      if (proxy_test::IsSameGuid(entry.second.guid, guid) &&
          entry.second.pSubscribeCallback == pSubscriber)
        return entry.first;
    return 0;
  }

  bool HasWorkThread() const { return m_proxy.m_hWorkThread != nullptr; }
  bool StopRequested() const { return m_proxy.m_bStop.load(); }
  CVexaWrapper& Wrapper() { return m_proxy.m_VexaWrapper; }

  // Records waiting in the operation queue, read under the queue's mutex.
  size_t QueuedRecords() {
    auto& queue = m_proxy.m_queueVexaBiz;
    HANDLE hMutex = queue.*(&QueueAccess::m_hMutex);
    if (WaitForSingleObject(hMutex, INFINITE) != WAIT_OBJECT_0) return 0;
    size_t n = (queue.*(&QueueAccess::m_dqItems)).size();
    ReleaseMutex(hMutex);
    return n;
  }

 private:
  // Names the queue's protected members (pointer-to-member access only).
  struct QueueAccess : CVexaEPProxy::TBizQueue {
    using CVexaEPProxy::TBizQueue::m_dqItems;
    using CVexaEPProxy::TBizQueue::m_hMutex;
  };

  CVexaEPProxy& m_proxy;
};
