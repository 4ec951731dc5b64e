// The stand-in bus client library through its own exports, loaded straight
// from the build: in-process deliveries, handle rules, bad input, health,
// release, and the test control.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PrivateInstall.h"
#include "VexacControl.h"
#include "bus/VexacApi.h"

namespace {

// Upper limit for the waits on the control. They return as soon as the awaited state is reached,
// so the limit costs time only when a test fails.
const DWORD kWaitMs = 10000;

// The function table, resolved by name like the module does.
struct Api {
  PFN_VEXAC_DLLRELEASE DllRelease;
  PFN_VEXAC_INITIALIZE Initialize;
  PFN_VEXAC_OPENBUS OpenBus;
  PFN_VEXAC_CLOSEBUS CloseBus;
  PFN_VEXAC_HEALTHCHECK HealthCheck;
  PFN_VEXAC_OPENTOPIC OpenTopic;
  PFN_VEXAC_CLOSETOPIC CloseTopic;
  PFN_VEXAC_CREATESINK CreateSink;
  PFN_VEXAC_CLOSESINK CloseSink;
  PFN_VEXAC_SUBSCRIBE Subscribe;
  PFN_VEXAC_UNSUBSCRIBE Unsubscribe;
  PFN_VEXAC_PUBLISH Publish;
};

// One delivery as a callback saw it.
struct Delivery {
  VEXAC_HANDLE hSink;
  DWORD dwValid;
  // Keeps a null pointer apart from an empty text, as wsText is empty for both.
  bool bNullText;
  std::wstring wsText;
  // The length as passed to the callback. With a null pointer it can differ from the size of
  // wsText, as in the injected delivery of null with length 5.
  DWORD dwTextLen;
  bool operator==(const Delivery& o) const {
    return hSink == o.hSink && dwValid == o.dwValid && bNullText == o.bNullText &&
           wsText == o.wsText && dwTextLen == o.dwTextLen;
  }
};
// Leaves the text itself out, so two deliveries that differ only in their text print alike when
// the lengths match.
std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  return os << "{sink " << d.hSink << ", valid " << d.dwValid << ", null " << d.bNullText
            << ", len " << d.dwTextLen << "}";
}

// Guards g_deliveries, which the library's delivery thread fills through Record while the test
// thread empties it.
std::mutex g_mutex;
std::vector<Delivery> g_deliveries;

// The sink callback of these tests. It copies the text by its given length while the call lasts,
// so nothing depends on the pointer after it returns, and a null pointer is never read.
LONG WINAPI Record(VEXAC_HANDLE hSink, DWORD dwValid, DWORD, DWORD, const WCHAR* pwszText,
                   DWORD dwTextLen) {
  Delivery d{hSink, dwValid, pwszText == nullptr,
             pwszText != nullptr ? std::wstring(pwszText, dwTextLen) : std::wstring(), dwTextLen};
  std::lock_guard<std::mutex> lock(g_mutex);
  g_deliveries.push_back(d);
  return 0;
}

// Hands over what was recorded and leaves the list empty. Call it after WaitIdle, or a delivery
// still on its way ends up in the next batch.
std::vector<Delivery> TakeDeliveries() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Delivery> vec;
  vec.swap(g_deliveries);
  return vec;
}

// Different n give different topics. From n = 16 on the first field wraps around (30 gives
// 0xFFFFFFFE), but n also stands in the first byte of the last field, which keeps topics apart.
GUID Topic(uint8_t n) {
  GUID guid = {0x11111111u * n, 0x2222, 0x3333, {n, 1, 2, 3, 4, 5, 6, 7}};
  return guid;
}

// The library is loaded once for the suite, while each test initialises it, opens its own bus and
// releases everything at the end. State inside the library would otherwise outlive a test, because
// it is not unloaded in between.
class Tavrovexac : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_strPath = vexa_test::VexacBuildPath(vexa_test::EVexacBuild::k1003);
    // RTLD_NOW makes a missing dependency fail here and not at some later call. RTLD_LOCAL keeps
    // exports with plain names such as Publish from being found by other libraries.
    s_hLibrary = dlopen(s_strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, s_hLibrary) << dlerror();
    Resolve("DllRelease", &s_api.DllRelease);
    Resolve("Initialize", &s_api.Initialize);
    Resolve("OpenBus", &s_api.OpenBus);
    Resolve("CloseBus", &s_api.CloseBus);
    Resolve("HealthCheck", &s_api.HealthCheck);
    Resolve("OpenTopic", &s_api.OpenTopic);
    Resolve("CloseTopic", &s_api.CloseTopic);
    Resolve("CreateSink", &s_api.CreateSink);
    Resolve("CloseSink", &s_api.CloseSink);
    Resolve("Subscribe", &s_api.Subscribe);
    Resolve("Unsubscribe", &s_api.Unsubscribe);
    Resolve("Publish", &s_api.Publish);
  }
  static void TearDownTestSuite() {
    if (s_hLibrary != nullptr) dlclose(s_hLibrary);
  }
  // The function type is deduced from the table's field, so the cast cannot disagree with the
  // field being filled.
  template <class TFn>
  static void Resolve(const char* pszName, TFn* ppfn) {
    *ppfn = reinterpret_cast<TFn>(dlsym(s_hLibrary, pszName));
    ASSERT_NE(nullptr, *ppfn) << pszName;
  }

  void SetUp() override {
    // Ends the test before it calls through the empty function table if the suite could not load
    // the library.
    ASSERT_NE(nullptr, s_hLibrary);
    // The control gets the path of the copy the suite has loaded, since its holds, failures and
    // counts must act on the instance under test.
    m_pCtl.reset(new vexa_test::CVexacControl(s_strPath));
    ASSERT_TRUE(m_pCtl->Ok());
    ASSERT_EQ(S_OK, api().Initialize(0));
    ASSERT_EQ(S_OK, api().OpenBus(1, &m_hBus));
    TakeDeliveries();
  }
  void TearDown() override {
    // Clears the call counts and the recorded text, which would otherwise be seen by the next
    // test.
    ctl().Reset();
    api().DllRelease();  // closes everything, ends the delivery thread
    // Emptied only after DllRelease has ended the delivery thread, so nothing can be added behind
    // it.
    TakeDeliveries();
  }

  static const Api& api() { return s_api; }
  vexa_test::CVexacControl& ctl() { return *m_pCtl; }

  VEXAC_HANDLE OpenTopic(const GUID& guid) {
    VEXAC_HANDLE h = 0;
    EXPECT_EQ(S_OK, api().OpenTopic(m_hBus, &guid, &h));
    return h;
  }
  VEXAC_HANDLE NewSink() {
    VEXAC_HANDLE h = 0;
    EXPECT_EQ(S_OK, api().CreateSink(1, 0x5000, &Record, this, &h));
    return h;
  }
  VEXAC_HANDLE Subscribed(VEXAC_HANDLE hTopic) {
    VEXAC_HANDLE hSink = NewSink();
    EXPECT_EQ(S_OK, api().Subscribe(hTopic, hSink));
    return hSink;
  }
  // The length is counted in characters, without the terminating null.
  HRESULT Publish(VEXAC_HANDLE hTopic, const std::wstring& wsText) {
    DWORD dwId = 0;
    return api().Publish(hTopic, 0, wsText.c_str(), static_cast<DWORD>(wsText.size()), &dwId);
  }
  // The delivery a normal Publish should cause: valid flag 1, a pointer that is not null even for
  // an empty text, and the length in characters.
  static Delivery Got(VEXAC_HANDLE hSink, const std::wstring& wsText) {
    return Delivery{hSink, 1, false, wsText, static_cast<DWORD>(wsText.size())};
  }

  static std::string s_strPath;
  static void* s_hLibrary;
  static Api s_api;
  std::unique_ptr<vexa_test::CVexacControl> m_pCtl;
  VEXAC_HANDLE m_hBus = 0;
};
std::string Tavrovexac::s_strPath;
void* Tavrovexac::s_hLibrary = nullptr;
Api Tavrovexac::s_api;

TEST_F(Tavrovexac, DeliversToSubscribedSinksInPublishOrder) {
  VEXAC_HANDLE hTopicA = OpenTopic(Topic(1));
  VEXAC_HANDLE hTopicB = OpenTopic(Topic(2));
  VEXAC_HANDLE hSinkA1 = Subscribed(hTopicA);
  VEXAC_HANDLE hSinkA2 = Subscribed(OpenTopic(Topic(1)));  // same topic, own handle
  VEXAC_HANDLE hSinkB = Subscribed(hTopicB);
  NewSink();  // never subscribed: gets nothing

  ASSERT_EQ(S_OK, Publish(hTopicA, L"a1"));
  ASSERT_EQ(S_OK, Publish(hTopicB, L"b1"));
  ASSERT_EQ(S_OK, Publish(hTopicA, L"a2-longer"));
  ASSERT_EQ(S_OK, Publish(OpenTopic(Topic(3)), L"nobody"));
  // Deliveries are made on another thread after Publish has returned, so the list is complete only
  // once the library is idle.
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));

  // Texts come in publish order across both topics, and for each text the sinks are served in the
  // order they subscribed. The text for the third topic had no subscriber: its Publish succeeds
  // and leaves no trace.
  EXPECT_EQ((std::vector<Delivery>{Got(hSinkA1, L"a1"), Got(hSinkA2, L"a1"), Got(hSinkB, L"b1"),
                                   Got(hSinkA1, L"a2-longer"), Got(hSinkA2, L"a2-longer")}),
            TakeDeliveries());
}

TEST_F(Tavrovexac, StopsDeliveringWhenTheSubscriptionEnds) {
  // Three ways to end it: Unsubscribe, CloseSink, CloseTopic.
  VEXAC_HANDLE hTopic[3], hSink[3];
  // Three separate handles to one topic, each with its own sink. The inner assignment stores the
  // topic handle and passes it on, so that later one of them can be closed on its own.
  for (int i = 0; i < 3; ++i) hSink[i] = Subscribed(hTopic[i] = OpenTopic(Topic(7)));
  VEXAC_HANDLE hPublisher = OpenTopic(Topic(7));
  ASSERT_EQ(S_OK, Publish(hPublisher, L"before"));
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  EXPECT_EQ(3u, TakeDeliveries().size());

  EXPECT_EQ(S_OK, api().Unsubscribe(hSink[0]));
  EXPECT_EQ(S_FALSE, api().Unsubscribe(hSink[0]));  // no longer subscribed
  EXPECT_EQ(S_OK, api().CloseSink(hSink[1]));
  // Ends the third subscription through its topic handle while the sink stays open. Publishing
  // goes on, because hPublisher is a separate handle to the same topic.
  EXPECT_EQ(S_OK, api().CloseTopic(hTopic[2]));
  ASSERT_EQ(S_OK, Publish(hPublisher, L"after"));
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  EXPECT_TRUE(TakeDeliveries().empty());

  // Starts at a value that cannot be right, so the 0 must have been written by the call.
  DWORD dwSubscriptions = 99;
  ctl().GetOpenHandles(nullptr, nullptr, nullptr, &dwSubscriptions);
  EXPECT_EQ(0u, dwSubscriptions);
  // The unsubscribed sink can subscribe again.
  EXPECT_EQ(S_OK, api().Subscribe(hPublisher, hSink[0]));
  ASSERT_EQ(S_OK, Publish(hPublisher, L"again"));
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  EXPECT_EQ((std::vector<Delivery>{Got(hSink[0], L"again")}), TakeDeliveries());
}

TEST_F(Tavrovexac, EndingSomeSubscribersOfATopicLeavesExactlyTheOthers) {
  // Six sinks of one topic; the last two subscribed through one topic handle.
  VEXAC_HANDLE hShared = OpenTopic(Topic(8));
  std::vector<VEXAC_HANDLE> vecSinks;
  for (int i = 0; i < 4; ++i) vecSinks.push_back(Subscribed(OpenTopic(Topic(8))));
  vecSinks.push_back(Subscribed(hShared));
  vecSinks.push_back(Subscribed(hShared));
  VEXAC_HANDLE hPublisher = OpenTopic(Topic(8));
  auto receivers = [&]() {
    EXPECT_EQ(S_OK, Publish(hPublisher, L"x"));
    EXPECT_TRUE(ctl().WaitIdle(kWaitMs));
    std::set<VEXAC_HANDLE> got;
    for (const Delivery& d : TakeDeliveries()) EXPECT_TRUE(got.insert(d.hSink).second);
    return got;
  };
  std::set<VEXAC_HANDLE> expected(vecSinks.begin(), vecSinks.end());
  EXPECT_EQ(expected, receivers());
  // The first, then one from the middle, then the one now in the first place.
  for (VEXAC_HANDLE hSink : {vecSinks[0], vecSinks[2], vecSinks[3]}) {
    EXPECT_EQ(S_OK, api().Unsubscribe(hSink));
    expected.erase(hSink);
    EXPECT_EQ(expected, receivers());
  }
  // Closing the shared handle ends both of its subscriptions, no other.
  EXPECT_EQ(S_OK, api().CloseTopic(hShared));
  expected.erase(vecSinks[4]);
  expected.erase(vecSinks[5]);
  EXPECT_EQ(expected, receivers());
  EXPECT_EQ(S_OK, api().CloseSink(vecSinks[1]));
  EXPECT_TRUE(receivers().empty());
  DWORD dwSubscriptions = 99;
  ctl().GetOpenHandles(nullptr, nullptr, nullptr, &dwSubscriptions);
  EXPECT_EQ(0u, dwSubscriptions);
}

TEST_F(Tavrovexac, PublishCopiesTheText) {
  VEXAC_HANDLE hTopic = OpenTopic(Topic(4));
  VEXAC_HANDLE hSink = Subscribed(hTopic);
  // Stops the delivery before the callback sees it, which gives the test time to overwrite its
  // buffer. Without the hold, the text might be delivered before the change and the test would
  // prove nothing.
  ASSERT_EQ(S_OK, ctl().Hold(VEXACCTL_DELIVERY));
  WCHAR wszText[] = L"original";
  DWORD dwId = 0;
  ASSERT_EQ(S_OK, api().Publish(hTopic, 0, wszText, 8, &dwId));
  ASSERT_TRUE(ctl().WaitHeld(VEXACCTL_DELIVERY, kWaitMs));
  // Also 8 characters, so it fits the array together with its null.
  wcscpy(wszText, L"changed!");
  ASSERT_EQ(S_OK, ctl().Release(VEXACCTL_DELIVERY));
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  EXPECT_EQ((std::vector<Delivery>{Got(hSink, L"original")}), TakeDeliveries());

  GUID guidTopic = {};
  EXPECT_EQ(L"original", ctl().LastPublishedText(&guidTopic));
  GUID guidExpected = Topic(4);
  EXPECT_EQ(0, memcmp(&guidExpected, &guidTopic, sizeof(GUID)));
}

TEST_F(Tavrovexac, EmptyTextIsDeliveredWithLengthZero) {
  VEXAC_HANDLE hTopic = OpenTopic(Topic(5));
  VEXAC_HANDLE hSink = Subscribed(hTopic);
  DWORD dwId = 0;
  // A null text is accepted when the length is 0 and still reaches the sink as a pointer that is
  // not null. With a length of 3 the same null is refused with E_POINTER, as the bad-input test
  // shows.
  ASSERT_EQ(S_OK, api().Publish(hTopic, 0, nullptr, 0, &dwId));
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  EXPECT_EQ((std::vector<Delivery>{Got(hSink, L"")}), TakeDeliveries());
}

TEST_F(Tavrovexac, BadHandlesAndNullPointersAreRefused) {
  GUID guid = Topic(6);
  VEXAC_HANDLE hTopic = OpenTopic(guid);
  VEXAC_HANDLE hSink = NewSink();
  VEXAC_HANDLE h = 0;
  DWORD dw = 0;
  const VEXAC_HANDLE kUnknown = 0x7FFFFFF0u;
  // The calls run while this array is being filled, in the order listed, and the loop below only
  // compares results. A call that changed state would therefore affect the entries after it.
  struct Case {
    const char* pszCall;
    HRESULT hrActual;
    HRESULT hrExpected;
  } cases[] = {
      {"OpenBus null out", api().OpenBus(1, nullptr), E_POINTER},
      {"CloseBus unknown", api().CloseBus(kUnknown), E_INVALIDARG},
      {"CloseBus 0", api().CloseBus(0), E_INVALIDARG},
      {"HealthCheck unknown", api().HealthCheck(kUnknown, &dw), E_INVALIDARG},
      {"HealthCheck null out", api().HealthCheck(m_hBus, nullptr), E_POINTER},
      {"HealthCheck topic handle", api().HealthCheck(hTopic, &dw), E_INVALIDARG},
      {"OpenTopic unknown bus", api().OpenTopic(kUnknown, &guid, &h), E_INVALIDARG},
      {"OpenTopic null guid", api().OpenTopic(m_hBus, nullptr, &h), E_POINTER},
      {"OpenTopic null out", api().OpenTopic(m_hBus, &guid, nullptr), E_POINTER},
      {"CloseTopic unknown", api().CloseTopic(kUnknown), E_INVALIDARG},
      {"CloseTopic sink handle", api().CloseTopic(hSink), E_INVALIDARG},
      {"CreateSink null callback", api().CreateSink(1, 0x5000, nullptr, this, &h), E_POINTER},
      {"CreateSink null out", api().CreateSink(1, 0x5000, &Record, this, nullptr), E_POINTER},
      {"CloseSink unknown", api().CloseSink(kUnknown), E_INVALIDARG},
      {"Subscribe unknown topic", api().Subscribe(kUnknown, hSink), E_INVALIDARG},
      {"Subscribe unknown sink", api().Subscribe(hTopic, kUnknown), E_INVALIDARG},
      {"Subscribe swapped", api().Subscribe(hSink, hTopic), E_INVALIDARG},
      {"Unsubscribe unknown", api().Unsubscribe(kUnknown), E_INVALIDARG},
      {"Publish unknown topic", api().Publish(kUnknown, 0, L"x", 1, &dw), E_INVALIDARG},
      {"Publish null text", api().Publish(hTopic, 0, nullptr, 3, &dw), E_POINTER},
      {"Publish null out", api().Publish(hTopic, 0, L"x", 1, nullptr), E_POINTER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hrExpected, c.hrActual) << c.pszCall;
  EXPECT_EQ(0u, h);  // no failed call wrote its out-value
  // A second subscription of one sink is refused; the first still works.
  ASSERT_EQ(S_OK, api().Subscribe(hTopic, hSink));
  // Holds for any failure code, since failed HRESULTs are negative. Which code comes back is left
  // open.
  EXPECT_GT(0, api().Subscribe(OpenTopic(Topic(9)), hSink));
  ASSERT_EQ(S_OK, Publish(hTopic, L"ok"));
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  EXPECT_EQ((std::vector<Delivery>{Got(hSink, L"ok")}), TakeDeliveries());
}

TEST_F(Tavrovexac, HandlesAreNotReusedWhileOpen) {
  // Begins with the bus handle, so a sink that got the same number as the bus would be noticed
  // too.
  std::set<VEXAC_HANDLE> setOpen{m_hBus};
  std::vector<VEXAC_HANDLE> vecClosed;
  for (int i = 0; i < 50; ++i) {
    vecClosed.push_back(OpenTopic(Topic(1)));
    EXPECT_TRUE(setOpen.insert(NewSink()).second);
  }
  // Frees 50 numbers scattered between sinks that stay open. The new sinks may take freed numbers
  // but must not collide with an open one.
  for (VEXAC_HANDLE h : vecClosed) EXPECT_EQ(S_OK, api().CloseTopic(h));
  for (int i = 0; i < 50; ++i) {
    VEXAC_HANDLE h = NewSink();
    // 0 is never handed out, which lets it stand for no handle.
    EXPECT_NE(0u, h);
    EXPECT_TRUE(setOpen.insert(h).second) << h;
  }
}

TEST_F(Tavrovexac, HealthCheckFailsWhileUnhealthyUntilReopened) {
  DWORD dwState = 0;
  EXPECT_EQ(S_OK, api().HealthCheck(m_hBus, &dwState));
  ctl().SetUnhealthy(static_cast<HRESULT>(0x80070035));
  EXPECT_EQ(static_cast<HRESULT>(0x80070035), api().HealthCheck(m_hBus, &dwState));
  // Asked twice because the state lasts. It is not a single failure used up by the first check.
  EXPECT_EQ(static_cast<HRESULT>(0x80070035), api().HealthCheck(m_hBus, &dwState));
  EXPECT_EQ(S_OK, api().CloseBus(m_hBus));
  EXPECT_EQ(E_INVALIDARG, api().HealthCheck(m_hBus, &dwState));  // closed
  ASSERT_EQ(S_OK, api().OpenBus(1, &m_hBus));
  EXPECT_EQ(S_OK, api().HealthCheck(m_hBus, &dwState));
  // A non-failure value still makes the bus unhealthy.
  ctl().SetUnhealthy(S_OK);
  // Success passed as the reason must not read as healthy, so the check reports E_FAIL in its
  // place.
  EXPECT_EQ(E_FAIL, api().HealthCheck(m_hBus, &dwState));
}

TEST_F(Tavrovexac, ClosingTheBusEndsItsTopics) {
  VEXAC_HANDLE hTopic = OpenTopic(Topic(8));
  VEXAC_HANDLE hSink = Subscribed(hTopic);
  ASSERT_EQ(S_OK, api().CloseBus(m_hBus));
  EXPECT_EQ(E_INVALIDARG, Publish(hTopic, L"x"));
  EXPECT_EQ(E_INVALIDARG, api().CloseTopic(hTopic));
  // The sink does not belong to the bus. It loses its subscription, hence S_FALSE, but stays open
  // and has to be closed by itself.
  EXPECT_EQ(S_FALSE, api().Unsubscribe(hSink));
  EXPECT_EQ(S_OK, api().CloseSink(hSink));
}

TEST_F(Tavrovexac, ReleaseClosesEverythingAndEndsDeliveries) {
  VEXAC_HANDLE hTopic = OpenTopic(Topic(10));
  Subscribed(hTopic);
  ASSERT_EQ(S_OK, ctl().Hold(VEXACCTL_DELIVERY));
  ASSERT_EQ(S_OK, Publish(hTopic, L"pending"));
  ASSERT_TRUE(ctl().WaitHeld(VEXACCTL_DELIVERY, kWaitMs));
  EXPECT_EQ(S_OK, api().DllRelease());  // returns although the delivery is held
  DWORD dwBuses = 9, dwTopics = 9, dwSinks = 9;
  ctl().GetOpenHandles(&dwBuses, &dwTopics, &dwSinks, nullptr);
  EXPECT_EQ(0u, dwBuses + dwTopics + dwSinks);
  ctl().Release(VEXACCTL_DELIVERY);
  EXPECT_TRUE(ctl().WaitIdle(kWaitMs));
  // The delivery held during the release is dropped once let go, so no callback runs for a sink
  // that is already closed.
  EXPECT_TRUE(TakeDeliveries().empty());
}

// A large recorded text is kept one byte a character once delivered, when
// every character fits one; either way the control reads the text as it
// was published.
TEST_F(Tavrovexac, LargeRecordedTextReadsBackWhole) {
  VEXAC_HANDLE hTopic = OpenTopic(Topic(13));
  VEXAC_HANDLE hSink = Subscribed(hTopic);
  // 0xE9 still fits one byte and 0x141 does not, so the two rounds cover both ways of keeping the
  // text.
  for (WCHAR wcOdd : {static_cast<WCHAR>(0xE9), static_cast<WCHAR>(0x141)}) {
    std::wstring wsText(100000, L'Q');
    // Every seventh character varies (position 7 gets H, position 14 gets O), so a shifted or cut
    // part would not compare equal.
    for (size_t i = 0; i < wsText.size(); i += 7) wsText[i] = static_cast<WCHAR>(L'A' + i % 26);
    wsText[4321] = wcOdd;
    ASSERT_EQ(S_OK, Publish(hTopic, wsText));
    ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
    std::vector<Delivery> vecGot = TakeDeliveries();
    ASSERT_EQ(1u, vecGot.size());
    EXPECT_EQ(hSink, vecGot[0].hSink);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 100000
    // characters.
    EXPECT_TRUE(wsText == ctl().LastPublishedText());
  }
}

TEST_F(Tavrovexac, ControlFailsCountsAndInjects) {
  VEXAC_HANDLE hTopic = OpenTopic(Topic(11));
  VEXAC_HANDLE hSink = NewSink();
  const HRESULT kInjected = static_cast<HRESULT>(0x80001234);
  // A name the library does not know is reported, by an error here and by 0xFFFFFFFF for the
  // count, so a misspelt name in a test cannot pass for zero calls.
  EXPECT_EQ(E_INVALIDARG, ctl().FailNext("NoSuchFunction", 1, kInjected));
  EXPECT_EQ(0xFFFFFFFFu, ctl().CallCount("NoSuchFunction"));
  ASSERT_EQ(S_OK, ctl().FailNext("Publish", 2, kInjected));
  DWORD dwBefore = ctl().CallCount("Publish");
  EXPECT_EQ(kInjected, Publish(hTopic, L"1"));
  EXPECT_EQ(kInjected, Publish(hTopic, L"2"));
  EXPECT_EQ(S_OK, Publish(hTopic, L"3"));
  // Calls that were made to fail count as well: two injected failures and one success add 3.
  EXPECT_EQ(dwBefore + 3, ctl().CallCount("Publish"));
  EXPECT_EQ(L"3", ctl().LastPublishedText());

  struct Case {
    DWORD dwValid;
    const WCHAR* pwszText;
    DWORD dwTextLen;
    Delivery expected;
  } cases[] = {
      {0, L"abc", 3, {hSink, 0, false, L"abc", 3}},
      {1, nullptr, 5, {hSink, 1, true, L"", 5}},
      {1, L"", 0, {hSink, 1, false, L"", 0}},
  };
  // Injection needs no subscription, as this sink has none, and it hands the values on unchecked.
  // That is how a null text with length 5 can reach a callback. The sink itself must exist, as the
  // next check shows.
  for (const Case& c : cases)
    ASSERT_EQ(S_OK, ctl().InjectDelivery(hSink, c.dwValid, 7, 8, c.pwszText, c.dwTextLen));
  EXPECT_EQ(E_INVALIDARG, ctl().InjectDelivery(0x7FFFFFF0u, 1, 0, 0, L"x", 1));
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  std::vector<Delivery> vecGot = TakeDeliveries();
  ASSERT_EQ(3u, vecGot.size());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(cases[i].expected, vecGot[i]);

  ctl().Reset();
  EXPECT_EQ(0u, ctl().CallCount("Publish"));
  EXPECT_EQ(L"", ctl().LastPublishedText());
}

// A held function keeps its caller inside the library until released.
TEST_F(Tavrovexac, HoldKeepsTheCallerInsideUntilReleased) {
  VEXAC_HANDLE hTopic = OpenTopic(Topic(12));
  VEXAC_HANDLE hSink = Subscribed(hTopic);
  ASSERT_EQ(S_OK, ctl().Hold("Publish"));
  // With a wait of 0 this only asks, and nobody has entered Publish yet.
  EXPECT_FALSE(ctl().WaitHeld("Publish", 0));
  HRESULT hrThread = E_FAIL;
  // Publish blocks while it is held, so it needs a thread of its own. hrThread starts as a failure
  // and is read only after join, so S_OK can come only from the finished call.
  std::thread caller([&] { hrThread = Publish(hTopic, L"held"); });
  ASSERT_TRUE(ctl().WaitHeld("Publish", kWaitMs));
  EXPECT_TRUE(ctl().WaitIdle(kWaitMs));  // nothing published yet
  EXPECT_TRUE(TakeDeliveries().empty());
  ASSERT_EQ(S_OK, ctl().Release("Publish"));
  caller.join();
  EXPECT_EQ(S_OK, hrThread);
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  EXPECT_EQ((std::vector<Delivery>{Got(hSink, L"held")}), TakeDeliveries());
  EXPECT_EQ(E_INVALIDARG, ctl().Hold("Nothing"));
}

// Publishers on several threads: each topic's texts arrive in the order
// its publisher sent them.
TEST_F(Tavrovexac, KeepsOrderPerTopicAcrossPublisherThreads) {
  const int kThreads = 4, kMessages = 500;
  VEXAC_HANDLE hSinks[kThreads], hTopics[kThreads];
  for (int t = 0; t < kThreads; ++t) hSinks[t] = Subscribed(hTopics[t] = OpenTopic(Topic(20 + t)));
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t)
    vecThreads.emplace_back([&, t] {
      // The texts are the numbers 0 to 499, so each one says where it belongs in its topic's
      // order.
      for (int i = 0; i < kMessages; ++i) EXPECT_EQ(S_OK, Publish(hTopics[t], std::to_wstring(i)));
    });
  for (std::thread& thread : vecThreads) thread.join();
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  // The next number expected for each sink. Topics may interleave freely, but within one a lost,
  // repeated or swapped text breaks the count at once. Texts missing at the end show in the final
  // check against kMessages.
  int nNext[kThreads] = {};
  for (const Delivery& d : TakeDeliveries()) {
    int t = 0;
    while (t < kThreads && hSinks[t] != d.hSink) ++t;
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::to_wstring(nNext[t]++), d.wsText);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kMessages, nNext[t]);
}

// Subscriptions coming and going on several threads while others publish:
// every call keeps its contract and nothing is left open afterwards.
TEST_F(Tavrovexac, SurvivesConcurrentSubscriptionChurn) {
  const int kRounds = 300;
  VEXAC_HANDLE hPublisher = OpenTopic(Topic(30));
  std::atomic<bool> bStop{false};
  std::thread publisher([&] {
    while (!bStop.load()) EXPECT_EQ(S_OK, Publish(hPublisher, L"churn"));
  });
  std::vector<std::thread> vecChurners;
  for (int t = 0; t < 3; ++t)
    vecChurners.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        VEXAC_HANDLE hTopic = OpenTopic(Topic(30));
        VEXAC_HANDLE hSink = Subscribed(hTopic);
        // Even rounds unsubscribe before closing the sink, odd rounds close it while still
        // subscribed, so both ways of ending a subscription race with the publisher.
        if (i % 2 == 0) {
          EXPECT_EQ(S_OK, api().Unsubscribe(hSink));
        }
        EXPECT_EQ(S_OK, api().CloseSink(hSink));
        EXPECT_EQ(S_OK, api().CloseTopic(hTopic));
      }
    });
  for (std::thread& thread : vecChurners) thread.join();
  // Set only after the churning threads are done, so publishing overlaps all of their rounds. How
  // many texts arrived depends on timing and is not checked.
  bStop.store(true);
  publisher.join();
  ASSERT_TRUE(ctl().WaitIdle(kWaitMs));
  DWORD dwTopics = 9, dwSinks = 9, dwSubscriptions = 9;
  ctl().GetOpenHandles(nullptr, &dwTopics, &dwSinks, &dwSubscriptions);
  EXPECT_EQ(1u, dwTopics);  // the publisher's
  EXPECT_EQ(0u, dwSinks + dwSubscriptions);
}

// Failures armed from the environment hit the first calls of a freshly
// loaded copy, loaded here by the control accessor itself.
TEST(TavrovexacEnvironment, ArmsFailuresAtLoad) {
  // Uses an installed copy of its own, because the variable has to be in place when the library is
  // loaded and the suite's copy may be loaded already.
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  // Only the first entry is well formed and names a known function: two failures of OpenBus with
  // the given code. The other three must be skipped without spoiling it.
  setenv("TAVROVEXAC_FAIL", "OpenBus=2:0x80001111,bogus,Publish=x,NoSuch=1:1", 1);
  vexa_test::CVexacControl ctl(install.LibraryPath(), true);
  unsetenv("TAVROVEXAC_FAIL");
  ASSERT_TRUE(ctl.Ok());
  // RTLD_NOLOAD gives a handle only if the library is already in the process, which proves that
  // the control loaded it. It still adds a reference, which dlclose gives back at the end.
  void* hLibrary = dlopen(install.LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, hLibrary);
  auto pfnOpenBus = reinterpret_cast<PFN_VEXAC_OPENBUS>(dlsym(hLibrary, "OpenBus"));
  auto pfnDllRelease = reinterpret_cast<PFN_VEXAC_DLLRELEASE>(dlsym(hLibrary, "DllRelease"));
  VEXAC_HANDLE hBus = 0;
  EXPECT_EQ(static_cast<HRESULT>(0x80001111), pfnOpenBus(1, &hBus));
  EXPECT_EQ(static_cast<HRESULT>(0x80001111), pfnOpenBus(1, &hBus));
  EXPECT_EQ(S_OK, pfnOpenBus(1, &hBus));
  EXPECT_EQ(3u, ctl.CallCount("OpenBus"));
  // Release comes before dlclose, so that no delivery thread is left running in code that may be
  // unmapped.
  pfnDllRelease();
  dlclose(hLibrary);
}

}  // namespace
