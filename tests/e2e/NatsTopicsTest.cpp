// Many topics on one NATS connection of the stand-in bus client library,
// through its own exports: the process keeps a few threads however many
// topics it watches, every topic gets its own texts in publication order,
// and releasing the library ends its threads.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NatsServer.h"
#include "PrivateInstall.h"
#include "bus/VexacApi.h"

namespace {

const int kTopics = 3000;
const int kRounds = 3;
// The library's own threads on top of the test's: its delivery thread and
// the NATS client's (reader, flusher, timer, the shared delivery thread).
const size_t kMostAddedThreads = 8;
const auto kWait = std::chrono::seconds(30);

size_t ThreadCount() {
  size_t n = 0;
  DIR* pDir = opendir("/proc/self/task");
  if (pDir == nullptr) return 0;
  while (dirent* pEntry = readdir(pDir))
    if (pEntry->d_name[0] != '.') ++n;
  closedir(pDir);
  return n;
}

GUID Topic(int n) {
  GUID guid = {0x5EA1E000u + static_cast<uint32_t>(n), 0x7A11, 0x4C0B, {0x9D, 2, 3, 4, 5, 6, 7, 8}};
  return guid;
}

// Texts by sink, as the callbacks saw them.
std::mutex g_mutex;
std::condition_variable g_cv;
std::map<VEXAC_HANDLE, std::vector<std::wstring>> g_texts;
size_t g_nTexts = 0;

LONG WINAPI Record(VEXAC_HANDLE hSink, DWORD, DWORD, DWORD, const WCHAR* pwszText,
                   DWORD dwTextLen) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_texts[hSink].emplace_back(pwszText, dwTextLen);
    ++g_nTexts;
  }
  g_cv.notify_all();
  return 0;
}

bool WaitForTexts(size_t n) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_for(lock, kWait, [n] { return g_nTexts >= n; });
}

std::wstring Text(int nTopic, int nRound) {
  return std::to_wstring(nTopic) + L"/" + std::to_wstring(nRound);
}

class NatsTopics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    setenv("TAVROVEXAC_URL", m_server.Url().c_str(), 1);
    // A sanitizer's runtime starts a thread of its own with the first one
    // the process makes: that one is counted in the base.
    std::thread([] {}).join();
    m_nBaseThreads = ThreadCount();
    m_hLibrary = dlopen(vexa_test::VexacBuildPath(vexa_test::EVexacBuild::k1003).c_str(),
                        RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, m_hLibrary) << dlerror();
    Resolve("DllRelease", &m_pfnDllRelease);
    Resolve("Initialize", &m_pfnInitialize);
    Resolve("OpenBus", &m_pfnOpenBus);
    Resolve("OpenTopic", &m_pfnOpenTopic);
    Resolve("CreateSink", &m_pfnCreateSink);
    Resolve("Subscribe", &m_pfnSubscribe);
    Resolve("Unsubscribe", &m_pfnUnsubscribe);
    Resolve("Publish", &m_pfnPublish);
    ASSERT_EQ(S_OK, m_pfnInitialize(0));
    ASSERT_EQ(S_OK, m_pfnOpenBus(1, &m_hBus));
  }
  void TearDown() override {
    if (m_pfnDllRelease != nullptr) m_pfnDllRelease();
    if (m_hLibrary != nullptr) dlclose(m_hLibrary);
    unsetenv("TAVROVEXAC_URL");
  }
  template <class TFn>
  void Resolve(const char* pszName, TFn* ppfn) {
    *ppfn = reinterpret_cast<TFn>(dlsym(m_hLibrary, pszName));
    ASSERT_NE(nullptr, *ppfn) << pszName;
  }
  // One text on every topic, in topic order.
  void PublishRound(int nRound) {
    for (int i = 0; i < kTopics; ++i) {
      std::wstring wsText = Text(i, nRound);
      DWORD dwId = 0;
      ASSERT_EQ(S_OK, m_pfnPublish(m_vecTopics[static_cast<size_t>(i)], 0, wsText.c_str(),
                                   static_cast<DWORD>(wsText.size()), &dwId));
    }
  }

  vexa_e2e::CNatsServer m_server;
  size_t m_nBaseThreads = 0;
  void* m_hLibrary = nullptr;
  PFN_VEXAC_DLLRELEASE m_pfnDllRelease = nullptr;
  PFN_VEXAC_INITIALIZE m_pfnInitialize = nullptr;
  PFN_VEXAC_OPENBUS m_pfnOpenBus = nullptr;
  PFN_VEXAC_OPENTOPIC m_pfnOpenTopic = nullptr;
  PFN_VEXAC_CREATESINK m_pfnCreateSink = nullptr;
  PFN_VEXAC_SUBSCRIBE m_pfnSubscribe = nullptr;
  PFN_VEXAC_UNSUBSCRIBE m_pfnUnsubscribe = nullptr;
  PFN_VEXAC_PUBLISH m_pfnPublish = nullptr;
  VEXAC_HANDLE m_hBus = 0;
  std::vector<VEXAC_HANDLE> m_vecTopics;
  std::vector<VEXAC_HANDLE> m_vecSinks;
};

TEST_F(NatsTopics, ThousandsOfTopicsShareAFewThreadsAndKeepTheirOrder) {
  for (int i = 0; i < kTopics; ++i) {
    GUID guid = Topic(i);
    VEXAC_HANDLE hTopic = 0, hSink = 0;
    ASSERT_EQ(S_OK, m_pfnOpenTopic(m_hBus, &guid, &hTopic));
    ASSERT_EQ(S_OK, m_pfnCreateSink(1, 0x5000, &Record, nullptr, &hSink));
    ASSERT_EQ(S_OK, m_pfnSubscribe(hTopic, hSink)) << "topic " << i;
    m_vecTopics.push_back(hTopic);
    m_vecSinks.push_back(hSink);
  }
  EXPECT_LE(ThreadCount(), m_nBaseThreads + kMostAddedThreads);

  for (int nRound = 0; nRound < kRounds; ++nRound) PublishRound(nRound);
  ASSERT_TRUE(WaitForTexts(static_cast<size_t>(kTopics) * kRounds));
  EXPECT_LE(ThreadCount(), m_nBaseThreads + kMostAddedThreads);

  // Half the topics end; the others go on with the next text.
  for (size_t i = 0; i < m_vecSinks.size(); i += 2)
    ASSERT_EQ(S_OK, m_pfnUnsubscribe(m_vecSinks[i]));
  PublishRound(kRounds);
  ASSERT_TRUE(WaitForTexts(static_cast<size_t>(kTopics) * kRounds + kTopics / 2));

  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kTopics; ++i) {
    std::vector<std::wstring> expected;
    for (int nRound = 0; nRound < kRounds + (i % 2); ++nRound) expected.push_back(Text(i, nRound));
    EXPECT_EQ(expected, g_texts[m_vecSinks[static_cast<size_t>(i)]]) << "topic " << i;
  }
}

TEST_F(NatsTopics, ReleasingTheLibraryEndsItsThreads) {
  for (int i = 0; i < 100; ++i) {
    GUID guid = Topic(i);
    VEXAC_HANDLE hTopic = 0, hSink = 0;
    ASSERT_EQ(S_OK, m_pfnOpenTopic(m_hBus, &guid, &hTopic));
    ASSERT_EQ(S_OK, m_pfnCreateSink(1, 0x5000, &Record, nullptr, &hSink));
    ASSERT_EQ(S_OK, m_pfnSubscribe(hTopic, hSink));
  }
  EXPECT_GT(ThreadCount(), m_nBaseThreads);
  m_pfnDllRelease();
  m_pfnDllRelease = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ThreadCount() > m_nBaseThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m_nBaseThreads, ThreadCount());
}

}  // namespace
