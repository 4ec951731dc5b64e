// The bus client wrapper on its own, driven on the test thread through the
// stand-in library and its controls. The proxy singleton only receives the
// wrapper's ReplaceSink and delivery calls here (it is never started).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "LogRecorder.h"
#include "ProxyTestSupport.h"
#include "bus/InstallPath.h"
#include "bus/VexaWrapper.h"
#include "bus/VexacVersion.h"

using proxy_test::CStandIn;
using proxy_test::HasLine;
using vexa_test::EVexacBuild;

namespace {

// The codes have their top bit set, so they are cast to a negative int; the wrapper's log lines
// show the same bits in hex, for example kBus as 0XE0010018.
const int kFail = static_cast<int>(0xE0010000);
const int kNoBus = static_cast<int>(0xE0010001);
const int kInvalidArg = static_cast<int>(0xE0010002);
const int kCreate = static_cast<int>(0xE0010017);
const int kBus = static_cast<int>(0xE0010018);
const HRESULT kEFail = static_cast<HRESULT>(0x80004005);

// A Base64 text as the proxy would hand it over.
const std::wstring kText = L"AQIDBA==";

// Whether the calling thread is outside any COM apartment: a single-threaded
// apartment can then be entered (and is left again at once).
bool OutsideApartment() {
  // S_OK means a fresh entry. S_FALSE also succeeds but means the thread was already in such an
  // apartment, so it is balanced with CoUninitialize and still reported as false; a thread in the
  // multithreaded apartment gets a failure, which must not be balanced.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(hr)) CoUninitialize();
  return hr == S_OK;
}

// The wrapper's clock here: it moves only when a test says so (Later).
ULONGLONG s_ullTicks = 0;
ULONGLONG TestTicks() { return s_ullTicks; }

class WrapperTest : public ::testing::Test {
 protected:
  // The default build lets plain TEST_F suites construct the fixture without arguments, while
  // parameterised suites hand in the build that their case needs.
  explicit WrapperTest(EVexacBuild eBuild = EVexacBuild::k1003) : m_standIn(eBuild) {}

  void SetUp() override {
    ASSERT_TRUE(m_standIn.Ok()) << m_standIn.Install().Error();
    m_spWrapper = std::make_unique<CVexaWrapper>(&TestTicks);
  }
  void TearDown() override {
    m_spWrapper->Uninitialize();
    m_spWrapper.reset();
    CVexaEPProxy::DestroyInstance();
  }

  CVexaWrapper& W() { return *m_spWrapper; }
  DWORD Count(const char* pszName) { return m_standIn.Count(pszName); }
  static void Later(DWORD dwMs) { s_ullTicks += dwMs; }
  void InitOrFail() {
    ASSERT_EQ(0, W().Initialize());
    m_standIn.Ctl().Reset();
  }

  CStandIn m_standIn;
  std::unique_ptr<CVexaWrapper> m_spWrapper;
  // The dispatcher that the bus's delivery thread reaches through the proxy
  // when a test sets it: it outlives the wrapper's stop in TearDown.
  proxy_test::RecordingDispatch m_dispatch;
};

// Runs the same tests once per library build. The build is needed when the base class is
// constructed, and GetParam can already be used at that point.
class WrapperBuildTest : public WrapperTest, public ::testing::WithParamInterface<EVexacBuild> {
 protected:
  WrapperBuildTest() : WrapperTest(GetParam()) {}
};

// ---- path building ----

struct PathCase {
  // pszFolder is written as the install's Path value and pwszSub is passed to GetModulePath; the
  // expected text is the two joined.
  const char* pszFolder;
  const wchar_t* pwszSub;
  const wchar_t* pwszExpected;
};

class WrapperModulePathTest : public ::testing::TestWithParam<PathCase> {};

// Works on a private install without starting a wrapper, because GetModulePath reads the Path
// value itself. The output starts as a non-empty text, so the comparison also shows that the old
// content is replaced and not appended to.
TEST_P(WrapperModulePathTest, JoinsWithOneSeparator) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  ASSERT_TRUE(install.WritePathValue(GetParam().pszFolder));
  std::wstring wsPath = L"unchanged";
  ASSERT_TRUE(GetModulePath(GetParam().pwszSub, wsPath));
  EXPECT_EQ(std::wstring(GetParam().pwszExpected), wsPath);
}

// With no separator on either side a backslash is added, even after a folder written with slashes.
// When both sides bring the same one, a single one stays: "/opt/tavro/" and "/sentinel" give
// "/opt/tavro/sentinel". The last case has the shortest folder here that is accepted, four
// characters; the install value tests below show three being refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperModulePathTest,
    ::testing::Values(PathCase{"/opt/tavro", L"sentinel", L"/opt/tavro\\sentinel"},
                      PathCase{"/opt/tavro\\", L"sentinel", L"/opt/tavro\\sentinel"},
                      PathCase{"/opt/tavro/", L"sentinel", L"/opt/tavro/sentinel"},
                      PathCase{"/opt/tavro\\", L"\\sentinel", L"/opt/tavro\\sentinel"},
                      PathCase{"/opt/tavro/", L"/sentinel", L"/opt/tavro/sentinel"},
                      // Mixed: one side brings a separator, joined as they are.
                      PathCase{"/opt/tavro", L"\\sentinel", L"/opt/tavro\\sentinel"},
                      PathCase{"/opt", L"sentinel", L"/opt\\sentinel"}));

// pszLine is written as it stands, so it can carry a wrong type or a wrong name as well as a bad
// text.
struct BadValueCase {
  const char* pszName;
  const char* pszLine;  // the value line of the .reg file
};

class WrapperInstallValueTest : public ::testing::TestWithParam<BadValueCase> {};

// A Path value that cannot be used must leave the caller's string untouched and stop Initialize
// with kFail. The wrapper is still alive when the apartment is checked, so it is the failed
// Initialize itself, not the destructor, that has to leave the thread outside.
TEST_P(WrapperInstallValueTest, FailsWithGetModulePathLine) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  ASSERT_TRUE(install.WriteRegistryValueLine(GetParam().pszLine));
  std::wstring wsPath = L"unchanged";
  EXPECT_FALSE(GetModulePath(L"sentinel", wsPath));
  EXPECT_EQ(L"unchanged", wsPath);

  vexa_test::CLogRecorder log;
  CVexaWrapper wrapper;
  EXPECT_EQ(kFail, wrapper.Initialize());
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaWrapper][Initialize] GetModulePath Failed"));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaWrapper][Initialize] nRet = 0XE0010000"));
  EXPECT_TRUE(OutsideApartment());
}

// After C++ and .reg escaping, the first line holds C:\, three characters, one short of the
// shortest folder accepted above. Dword and ExpandString have the right name but a type other than
// a plain string, and Missing has a plain string under another name.
INSTANTIATE_TEST_SUITE_P(
    Values, WrapperInstallValueTest,
    ::testing::Values(BadValueCase{"ThreeCharacters", "\"Path\"=\"C:\\\\\""},
                      BadValueCase{"Short", "\"Path\"=\"/a\""},
                      BadValueCase{"Dword", "\"Path\"=dword:00000001"},
                      BadValueCase{"ExpandString", "\"Path\"=hex(2):2f,00,6f,00,70,00,74,00,00,00"},
                      BadValueCase{"Missing", "\"Other\"=\"/opt/tavro\""}),
    [](const ::testing::TestParamInfo<BadValueCase>& info) { return info.param.pszName; });

TEST(WrapperInstallKeyTest, MissingKeyFailsLikeAMissingValue) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  std::string strFolder;
  // Backslashes are doubled because a quoted string in a .reg file uses the backslash as its
  // escape character.
  for (char c : install.Folder()) {
    if (c == '\\') strFolder += '\\';
    strFolder += c;
  }
  // The value names the real install folder and would do under the right key, so only the key can
  // cause the failure.
  ASSERT_TRUE(install.WriteRegistryText("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"Path\"=\"" +
                                        strFolder + "\"\n"));
  std::wstring wsPath = L"unchanged";
  EXPECT_FALSE(GetModulePath(L"sentinel", wsPath));
  CVexaWrapper wrapper;
  EXPECT_EQ(kFail, wrapper.Initialize());
}

// ---- version decision ----

struct VersionCase {
  DWORD dwMS, dwLS;
  bool bHealthCheck;
};

class WrapperVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(WrapperVersionTest, HealthCheckFrom1003On) {
  EXPECT_EQ(GetParam().bHealthCheck, IsHealthCheckVersion(GetParam().dwMS, GetParam().dwLS));
}

// Expands to two initialisers, dwMS and dwLS, each packing two 16-bit parts. VER(1, 0, 0, 1003)
// becomes 0x00010000, 0x000003EB.
#define VER(a, b, c, d) (DWORD)((a) << 16 | (b)), (DWORD)((c) << 16 | (d))
INSTANTIATE_TEST_SUITE_P(
    Versions, WrapperVersionTest,
    ::testing::Values(VersionCase{VER(1, 0, 0, 1002), false}, VersionCase{VER(1, 0, 0, 1003), true},
                      VersionCase{VER(1, 0, 0, 1004), true}, VersionCase{VER(1, 0, 1, 0), true},
                      VersionCase{VER(1, 1, 0, 0), true}, VersionCase{VER(2, 0, 0, 0), true},
                      VersionCase{VER(1, 0, 0, 0), false}, VersionCase{VER(0, 9, 9, 9999), false},
                      VersionCase{VER(0, 0xFFFF, 0xFFFF, 0xFFFF), false}));
#undef VER

TEST_P(WrapperBuildTest, HealthCheckOnlyWhereTheFileVersionHasIt) {
  const bool b1003 = GetParam() == EVexacBuild::k1003;
  // Static and asked before the start, so the answer cannot depend on a started wrapper.
  EXPECT_EQ(b1003, CVexaWrapper::IsSupHlthChk());
  // With 1002 the lookup skips HealthCheck (it would fail the start).
  InitOrFail();
  vexa_test::CLogRecorder log;
  // Without support the wrapper refuses by itself: it returns kFail and logs the reason, and the
  // library sees no call.
  EXPECT_EQ(b1003 ? 0 : kFail, W().HealthCheck());
  EXPECT_EQ(b1003 ? 1u : 0u, Count("HealthCheck"));
  EXPECT_EQ(!b1003, HasLine(log.Lines(), 3,
                            "[vexaep][CVexaWrapper][HealthCheck] HealthCheck m_bSupHlthChk = 0 "
                            "Failed"));
}

// ---- Publish ----

TEST_F(WrapperTest, PublishEmptyTextCallsNothing) {
  InitOrFail();
  vexa_test::CLogRecorder log;
  GUID topic = proxy_test::Topic(1);
  // The empty text is turned down before the first attempt, so no topic is opened and no health
  // check is spent on it.
  EXPECT_EQ(kInvalidArg, W().Publish(&topic, L""));
  for (const char* pszName : {"OpenTopic", "Publish", "CloseTopic", "HealthCheck"})
    EXPECT_EQ(0u, Count(pszName)) << pszName;
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaWrapper][Publish] nRet = 0XE0010002"));
}

TEST_F(WrapperTest, PublishWithoutBusCallsNothing) {
  GUID topic = proxy_test::Topic(1);
  // Calls the single attempt directly, on a wrapper that was never started. The missing bus is
  // noticed before a topic is opened and has its own code, kNoBus, instead of kBus.
  EXPECT_EQ(kNoBus, W().DoPublish(kText, &topic));
  EXPECT_EQ(0u, Count("OpenTopic"));
}

struct PublishCase {
  const char* pszName;
  EVexacBuild eBuild;
  const char* pszFail;  // the function that fails
  // How many calls of pszFail in a row fail before it works again; 0 arms no failure.
  DWORD dwFailures;
  int nExpected;
  // Calls the library must have received by the end. dwCloseTopic equals the number of topics that
  // were really opened, not the number of OpenTopic calls.
  DWORD dwOpenTopic, dwPublish, dwCloseTopic, dwHealthCheck;
};

class WrapperPublishTest : public WrapperTest, public ::testing::WithParamInterface<PublishCase> {
 protected:
  WrapperPublishTest() : WrapperTest(GetParam().eBuild) {}
};

// Publish makes up to three attempts with a health check between two of them, and each attempt
// opens and closes its own topic. Three failures therefore cost three attempts but only two
// checks, as none follows the last attempt.
TEST_P(WrapperPublishTest, AttemptsAndBalancedTopics) {
  const PublishCase& c = GetParam();
  InitOrFail();
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext(c.pszFail, c.dwFailures, kEFail));
  GUID topic = proxy_test::Topic(2);
  EXPECT_EQ(c.nExpected, W().Publish(&topic, kText));
  EXPECT_EQ(c.dwOpenTopic, Count("OpenTopic"));
  EXPECT_EQ(c.dwPublish, Count("Publish"));
  EXPECT_EQ(c.dwCloseTopic, Count("CloseTopic"));
  EXPECT_EQ(c.dwHealthCheck, Count("HealthCheck"));
  // Equal call counts alone could hide a wrong handle, so the library's own tally of open topics
  // must be back at zero.
  EXPECT_EQ(0u, m_standIn.OpenTopics());
  // The text and topic are compared only after a success, since in a failing case nothing got
  // published.
  if (c.nExpected == 0) {
    GUID published = {};
    EXPECT_EQ(kText, m_standIn.Ctl().LastPublishedText(&published));
    EXPECT_TRUE(proxy_test::IsSameGuid(topic, published));
  }
}

// OpenTopicFailsOnce: the first attempt stops at OpenTopic with nothing to close, one check
// follows, and the second attempt opens, publishes and closes, giving 2, 1, 1, 1.
// NoHealthCheckIn1002: the first Publish fails and the check before the next attempt is
// unsupported, so the retries end there and the caller gets that check's kFail rather than kBus.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperPublishTest,
    ::testing::Values(
        PublishCase{"FirstOk", EVexacBuild::k1003, "Publish", 0, 0, 1, 1, 1, 0},
        PublishCase{"SecondOkAfterHealthCheck", EVexacBuild::k1003, "Publish", 1, 0, 2, 2, 2, 1},
        PublishCase{"ThreeFailures", EVexacBuild::k1003, "Publish", 3, kBus, 3, 3, 3, 2},
        PublishCase{"OpenTopicFailsOnce", EVexacBuild::k1003, "OpenTopic", 1, 0, 2, 1, 1, 1},
        PublishCase{"NoHealthCheckIn1002", EVexacBuild::k1002, "Publish", 1, kFail, 1, 1, 1, 0}),
    [](const ::testing::TestParamInfo<PublishCase>& info) { return info.param.pszName; });

// ---- Subscribe and Unsubscribe ----

struct SubscribeFailCase {
  const char* pszFail;
  // Expected closes over three failed attempts: 3 where the step before the failing one had made
  // the object, 0 where it had not.
  DWORD dwCloseSink, dwCloseTopic;
};

class WrapperSubscribeFailTest : public WrapperTest,
                                 public ::testing::WithParamInterface<SubscribeFailCase> {};

TEST_P(WrapperSubscribeFailTest, ClosesWhatItMadeAndZeroesTheSink) {
  const SubscribeFailCase& c = GetParam();
  InitOrFail();
  // Three failures use up all three attempts of Subscribe, so the call fails as a whole.
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext(c.pszFail, 3, kEFail));
  vexa_test::CLogRecorder log;
  GUID topic = proxy_test::Topic(3);
  // Starts as a non-zero handle to prove that a failed Subscribe overwrites it; a caller must not
  // be left with a value that looks like a sink.
  VEXAC_HANDLE hSink = 0x55;
  EXPECT_EQ(kBus, W().Subscribe(&topic, hSink));
  EXPECT_EQ(0u, hSink);
  EXPECT_EQ(3u, Count("OpenTopic"));
  EXPECT_EQ(c.dwCloseSink, Count("CloseSink"));
  EXPECT_EQ(c.dwCloseTopic, Count("CloseTopic"));
  EXPECT_EQ(0u, m_standIn.OpenTopics());
  EXPECT_EQ(0u, m_standIn.OpenSinks());
  EXPECT_TRUE(HasLine(log.Lines(), 3,
                      "[vexaep][CVexaWrapper][DoSubscribe] hResult = -2147467259, nRet = "
                      "0XE0010018"));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaWrapper][Subscribe] nRet = 0XE0010018"));
  // A later renewal finds nothing to renew.
  m_standIn.Ctl().SetUnhealthy(kEFail);
  // With no subscription recorded, a failed check returns kFail even though the bus is reopened;
  // had a failed Subscribe left a record behind, the renewal would run and the result would be 0.
  EXPECT_EQ(kFail, W().HealthCheck());
  EXPECT_EQ(0u, m_standIn.OpenSubscriptions());
}

// Each attempt undoes only the steps that worked. When CreateSink fails there is a topic to close
// but no sink, hence 0 and 3; when Subscribe fails both exist, hence 3 and 3.
INSTANTIATE_TEST_SUITE_P(Steps, WrapperSubscribeFailTest,
                         ::testing::Values(SubscribeFailCase{"OpenTopic", 0, 0},
                                           SubscribeFailCase{"CreateSink", 0, 3},
                                           SubscribeFailCase{"Subscribe", 3, 3}),
                         [](const ::testing::TestParamInfo<SubscribeFailCase>& info) {
                           return std::string(info.param.pszFail);
                         });

TEST_F(WrapperTest, SubscribeThenUnsubscribeClosesSinkAndTopic) {
  InitOrFail();
  GUID topic = proxy_test::Topic(4);
  VEXAC_HANDLE hSink = 0;
  ASSERT_EQ(0, W().Subscribe(&topic, hSink));
  EXPECT_NE(0u, hSink);
  EXPECT_EQ(1u, m_standIn.OpenSubscriptions());
  // Only the sink is passed in, yet the topic is closed too, so the wrapper has to remember which
  // topic belongs to which sink.
  EXPECT_EQ(0, W().Unsubscribe(hSink));
  EXPECT_EQ(1u, Count("Unsubscribe"));
  EXPECT_EQ(1u, Count("CloseSink"));
  EXPECT_EQ(1u, Count("CloseTopic"));
  EXPECT_EQ(0u, m_standIn.OpenTopics());
  EXPECT_EQ(0u, m_standIn.OpenSinks());
}

// An unknown or zero sink counts as already unsubscribed: the result is 0 and the library is not
// bothered with a handle the wrapper does not hold.
TEST_F(WrapperTest, UnsubscribeUnknownSinkCallsNothing) {
  InitOrFail();
  EXPECT_EQ(0, W().Unsubscribe(0x1234));
  EXPECT_EQ(0, W().Unsubscribe(0));
  for (const char* pszName : {"Unsubscribe", "CloseSink", "CloseTopic"})
    EXPECT_EQ(0u, Count(pszName)) << pszName;
}

TEST_F(WrapperTest, UnsubscribedTopicIsNotRenewed) {
  InitOrFail();
  GUID topicA = proxy_test::Topic(5), topicB = proxy_test::Topic(6);
  VEXAC_HANDLE hSinkA = 0, hSinkB = 0;
  ASSERT_EQ(0, W().Subscribe(&topicA, hSinkA));
  ASSERT_EQ(0, W().Subscribe(&topicB, hSinkB));
  ASSERT_EQ(0, W().Unsubscribe(hSinkA));
  m_standIn.Ctl().Reset();
  m_standIn.Ctl().SetUnhealthy(kEFail);
  // The failed check reopens the bus and renews what is still recorded. That is topic B alone, so
  // one sink is created and the result is 0 rather than kFail.
  EXPECT_EQ(0, W().HealthCheck());
  EXPECT_EQ(1u, Count("CreateSink"));
  EXPECT_EQ(1u, Count("Subscribe"));
  EXPECT_EQ(1u, m_standIn.OpenSubscriptions());
}

// ---- recovery ----

TEST_F(WrapperTest, FailedCheckWithoutSubscriptionsReopensTheBus) {
  InitOrFail();
  m_standIn.Ctl().SetUnhealthy(kEFail);
  vexa_test::CLogRecorder log;
  // The check reports the failure although the reopening worked, because there was no subscription
  // whose renewal could turn the result into a success.
  EXPECT_EQ(kFail, W().HealthCheck());
  EXPECT_EQ(1u, Count("CloseBus"));
  EXPECT_EQ(1u, Count("OpenBus"));
  EXPECT_TRUE(HasLine(log.Lines(), 3,
                      "[vexaep][CVexaWrapper][HealthCheck] HealthCheck hResult = -2147467259 "
                      "Failed"));
  // The reopened bus is healthy.
  EXPECT_EQ(0, W().HealthCheck());
}

// Three subscriptions; the proxy's registry holds an entry for each sink.
class WrapperRecoveryTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    InitOrFail();
    m_pProxy = CVexaEPProxy::GetInstance();
    ASSERT_NE(nullptr, m_pProxy);
    // The topic numbers are neither rising nor falling, so an order by topic can be told from the
    // registry's order, which is by sink.
    for (uint8_t n : {30, 10, 20}) {
      GUID topic = proxy_test::Topic(n);
      VEXAC_HANDLE hSink = 0;
      ASSERT_EQ(0, W().Subscribe(&topic, hSink));
      // Subscribe is called on the wrapper directly, so the proxy does not learn of the sink; the
      // entry is added by hand to let a renewal move it to the new sink.
      CVexaEPProxyTestPeer(*m_pProxy).AddEntry(hSink, topic, &m_subscriber);
      m_vecOldSinks.push_back(hSink);
    }
    // Clears the calls made by the three subscriptions, so a test's CreateSink count covers
    // renewals only.
    m_standIn.Ctl().Reset();
  }
  // The registry's topics in key order.
  std::vector<GUID> TopicsInKeyOrder() {
    std::vector<GUID> topics;
    for (const auto& entry : CVexaEPProxyTestPeer(*m_pProxy).Registry())
      topics.push_back(entry.second.guid);
    return topics;
  }
  std::vector<DWORD> Sinks() {
    std::vector<DWORD> sinks;
    for (const auto& entry : CVexaEPProxyTestPeer(*m_pProxy).Registry())
      sinks.push_back(entry.first);
    return sinks;
  }

  CVexaEPProxy* m_pProxy = nullptr;
  proxy_test::RecordingSubscriber m_subscriber;
  std::vector<DWORD> m_vecOldSinks;
};

TEST_F(WrapperRecoveryTest, RenewsEverySubscriptionInKeyOrder) {
  // Taken before the renewal, as the entries are moved to new keys during it.
  std::vector<GUID> before = TopicsInKeyOrder();
  m_standIn.Ctl().SetUnhealthy(kEFail);
  EXPECT_EQ(0, W().HealthCheck());
  EXPECT_EQ(3u, Count("CreateSink"));
  EXPECT_EQ(3u, Count("Subscribe"));
  EXPECT_EQ(3u, m_standIn.OpenSubscriptions());
  EXPECT_EQ(3u, m_standIn.OpenSinks());
  // Every entry moved to a new sink; renewed in key order, the new sinks keep
  // the order of the old ones.
  std::vector<DWORD> sinks = Sinks();
  ASSERT_EQ(3u, sinks.size());
  // A sink from before the reopening belongs to a closed bus, so none of the old handles may still
  // be a key.
  for (DWORD hSink : sinks)
    EXPECT_EQ(m_vecOldSinks.end(), std::find(m_vecOldSinks.begin(), m_vecOldSinks.end(), hSink));
  std::vector<GUID> after = TopicsInKeyOrder();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(proxy_test::IsSameGuid(before[i], after[i])) << i;
}

TEST_F(WrapperRecoveryTest, FailedReopenKeepsTheMapForTheNextCheck) {
  m_standIn.Ctl().SetUnhealthy(kEFail);
  // One failure only: the reopening in the first check fails and the one in the second check
  // works.
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("OpenBus", 1, kEFail));
  vexa_test::CLogRecorder log;
  EXPECT_EQ(kBus, W().HealthCheck());
  EXPECT_TRUE(HasLine(log.Lines(), 3,
                      "[vexaep][CVexaWrapper][HealthCheck] OpenBus hResult = -2147467259 Failed"));
  // The entries stay although their sinks are dead; without them and the wrapper's own records,
  // the next check would have nothing to renew from.
  EXPECT_EQ(m_vecOldSinks.size(), Sinks().size());
  EXPECT_EQ(0u, Count("CreateSink"));
  // The next check fails on the closed bus, reopens it and renews all three.
  EXPECT_EQ(0, W().HealthCheck());
  EXPECT_EQ(3u, Count("CreateSink"));
  EXPECT_EQ(3u, m_standIn.OpenSubscriptions());
  for (DWORD hSink : Sinks())
    EXPECT_EQ(m_vecOldSinks.end(), std::find(m_vecOldSinks.begin(), m_vecOldSinks.end(), hSink));
}

// A renewal that fails keeps what it did not reach: the host still counts
// those topics as subscribed, so the next check renews them, healthy or not.
TEST_F(WrapperRecoveryTest, FailedRenewalIsRetriedByTheNextCheck) {
  m_standIn.Ctl().SetUnhealthy(kEFail);
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("CreateSink", 1, kEFail));
  vexa_test::CLogRecorder log;
  EXPECT_EQ(kBus, W().HealthCheck());
  EXPECT_TRUE(HasLine(log.Lines(), 3,
                      "[vexaep][CVexaWrapper][HealthCheck] DoSubscribe nRet = 0XE0010018 Failed"));
  EXPECT_EQ(0u, m_standIn.OpenSubscriptions());
  // One of them is given up meanwhile; it is not renewed.
  std::vector<DWORD> pending = Sinks();
  ASSERT_EQ(3u, pending.size());
  EXPECT_EQ(0, W().Unsubscribe(pending[1]));
  CVexaEPProxyTestPeer(*m_pProxy).RemoveEntry(pending[1]);

  // The bus is healthy again; the retry waits for its back-off.
  EXPECT_EQ(0, W().HealthCheck());
  EXPECT_EQ(0u, m_standIn.OpenSubscriptions());
  Later(CVexaWrapper::kRenewDelayFirst);
  EXPECT_EQ(0, W().HealthCheck());
  EXPECT_EQ(2u, m_standIn.OpenSubscriptions());
  for (DWORD hSink : Sinks())
    EXPECT_EQ(pending.end(), std::find(pending.begin(), pending.end(), hSink));
  // Nothing is left over.
  EXPECT_EQ(0, W().HealthCheck());
  EXPECT_EQ(2u, m_standIn.OpenSubscriptions());
}

// A renewal that fails on every CreateSink leaves all three subscriptions to
// renew. The check before a Publish's or Subscribe's second attempt finds
// the bus healthy: the leftover's renewal failing again must not fail that
// attempt.
struct LeftoverCase {
  const char* pszName;
  const char* pszFailOnce;  // fails the operation's first attempt
  // Failures armed for CreateSink just before the operation. They are shared by the leftover's
  // renewal and the operation's own sink, so a Subscribe case must leave the latter one that
  // works.
  DWORD dwCreateSinkFailures;
  bool bSubscribe;
};

class WrapperLeftoverTest : public WrapperRecoveryTest,
                            public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(WrapperLeftoverTest, HealthyBusLetsTheNextAttemptRun) {
  const LeftoverCase& c = GetParam();
  m_standIn.Ctl().SetUnhealthy(kEFail);
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("CreateSink", 1000, kEFail));
  ASSERT_EQ(kBus, W().HealthCheck());
  m_standIn.Ctl().Reset();
  Later(CVexaWrapper::kRenewDelayFirst);
  // The leftover's renewal fails again, as often as the case says.
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("CreateSink", c.dwCreateSinkFailures, kEFail));
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext(c.pszFailOnce, 1, kEFail));
  vexa_test::CLogRecorder log;
  GUID topic = proxy_test::Topic(40);
  VEXAC_HANDLE hSink = 0;
  EXPECT_EQ(0, c.bSubscribe ? W().Subscribe(&topic, hSink) : W().Publish(&topic, kText));
  EXPECT_EQ(1u, Count("HealthCheck"));
  EXPECT_EQ(0u, proxy_test::CountLines(log.Lines(), "HealthCheck nRet ="));
  if (c.bSubscribe) {
    EXPECT_NE(0u, hSink);
    EXPECT_EQ(1u, m_standIn.OpenSubscriptions());  // the new one; the three still wait
  }
}

// In the Subscribe case the first attempt ends at OpenTopic, before a sink is needed. The check
// between the attempts uses up the one CreateSink failure on the leftover and stops there, so the
// second attempt gets its sink. Publish creates no sink itself, so CreateSink can fail throughout.
INSTANTIATE_TEST_SUITE_P(Cases, WrapperLeftoverTest,
                         ::testing::Values(LeftoverCase{"Publish", "Publish", 1000, false},
                                           LeftoverCase{"Subscribe", "OpenTopic", 1, true}),
                         [](const ::testing::TestParamInfo<LeftoverCase>& info) {
                           return info.param.pszName;
                         });

// Idle checks on a healthy bus retry the leftover without repeating its
// failure at level 3; the renewal, once it works, says so at level 0.
TEST_F(WrapperRecoveryTest, IdleChecksDoNotRepeatALeftoverFailure) {
  m_standIn.Ctl().SetUnhealthy(kEFail);
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("CreateSink", 1000, kEFail));
  {
    vexa_test::CLogRecorder log;
    ASSERT_EQ(kBus, W().HealthCheck());
    EXPECT_TRUE(HasLine(log.Lines(), 3,
                        "[vexaep][CVexaWrapper][HealthCheck] DoSubscribe nRet = 0XE0010018 "
                        "Failed"));
  }
  m_standIn.Ctl().Reset();  // healthy again, CreateSink still failing
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("CreateSink", 1000, kEFail));
  {
    vexa_test::CLogRecorder log;
    for (int i = 0; i < 3; ++i) {
      Later(CVexaWrapper::kRenewDelayMax);
      EXPECT_EQ(0, W().HealthCheck());
    }
    size_t nLevel3 = 0;
    for (const auto& line : log.Lines()) nLevel3 += line.lLevel == 3 ? 1 : 0;
    EXPECT_EQ(0u, nLevel3);
    EXPECT_EQ(3u, proxy_test::CountLines(log.Lines(), "DoSubscribe nRet = 0XE0010018 Failed"));
  }
  m_standIn.Ctl().Reset();
  Later(CVexaWrapper::kRenewDelayMax);
  {
    vexa_test::CLogRecorder log;
    EXPECT_EQ(0, W().HealthCheck());
    EXPECT_TRUE(HasLine(log.Lines(), 0, "[vexaep][CVexaWrapper][HealthCheck] Renew 3 Done"));
  }
  EXPECT_EQ(3u, m_standIn.OpenSubscriptions());
  for (DWORD hSink : Sinks())
    EXPECT_EQ(m_vecOldSinks.end(), std::find(m_vecOldSinks.begin(), m_vecOldSinks.end(), hSink));
}

// Checks every 200 ms for ten seconds while every renewal fails: the
// retries come 200 ms after the failure, then twice as late each time up to
// 5 s. A renewal that works starts the next failure's back-off afresh.
TEST_F(WrapperRecoveryTest, RetriesOfAFailingRenewalBackOff) {
  auto failFor10s = [&](std::vector<ULONGLONG>& attempts) {
    ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("CreateSink", 1000, kEFail));
    m_standIn.Ctl().SetUnhealthy(kEFail);
    const ULONGLONG ullStart = s_ullTicks;
    for (int i = 0; i < 50; ++i, Later(200)) {
      const DWORD dwBefore = Count("CreateSink");
      W().HealthCheck();
      if (Count("CreateSink") != dwBefore) attempts.push_back(s_ullTicks - ullStart);
    }
  };
  const std::vector<ULONGLONG> expected = {0, 200, 600, 1400, 3000, 6200};
  std::vector<ULONGLONG> attempts;
  failFor10s(attempts);
  EXPECT_EQ(expected, attempts);
  m_standIn.Ctl().Reset();
  Later(CVexaWrapper::kRenewDelayMax);
  EXPECT_EQ(0, W().HealthCheck());
  EXPECT_EQ(3u, m_standIn.OpenSubscriptions());
  attempts.clear();
  failFor10s(attempts);
  EXPECT_EQ(expected, attempts);
}

// ---- start and stop, delivery path ----

TEST_F(WrapperTest, InitializeTwiceLoadsTheLibraryTwice) {
  vexa_test::CLogRecorder log;
  GUID topic = proxy_test::Topic(7);
  // Starts without InitOrFail, so the counters are never cleared and the totals at the end cover
  // both rounds.
  ASSERT_EQ(0, W().Initialize());
  EXPECT_EQ(0, W().Publish(&topic, kText));
  W().Uninitialize();
  // Checked between the rounds, because Uninitialize must undo the COM entry that Initialize made
  // on this thread.
  EXPECT_TRUE(OutsideApartment());
  ASSERT_EQ(0, W().Initialize());
  EXPECT_EQ(0, W().Publish(&topic, kText));
  W().Uninitialize();
  EXPECT_EQ(2u, Count("Initialize"));
  EXPECT_EQ(2u, Count("DllRelease"));
  EXPECT_EQ(2u, Count("Publish"));
  EXPECT_EQ(2u, proxy_test::CountLines(log.Lines(), "[vexaep][LoadVexacDll] Enter"));
}

TEST_F(WrapperTest, DeliveryWithZeroSecondArgumentNeverReachesTheProxy) {
  InitOrFail();
  CVexaEPProxy* pProxy = CVexaEPProxy::GetInstance();
  ASSERT_NE(nullptr, pProxy);
  proxy_test::RecordingDispatch& dispatch = m_dispatch;
  CVexaEPProxyTestPeer(*pProxy).SetDispatch(&dispatch);
  proxy_test::RecordingSubscriber subscriber;
  GUID topic = proxy_test::Topic(8);
  VEXAC_HANDLE hSink = 0;
  ASSERT_EQ(0, W().Subscribe(&topic, hSink));
  CVexaEPProxyTestPeer(*pProxy).AddEntry(hSink, topic, &subscriber);

  vexa_test::CLogRecorder log;
  // The two deliveries differ in their second argument, 0 and 1, and in their text, so the item
  // that arrives shows which one got through.
  ASSERT_EQ(S_OK, m_standIn.Ctl().InjectDelivery(hSink, 0, 0, 0, L"AAAA", 4));
  ASSERT_EQ(S_OK, m_standIn.Ctl().InjectDelivery(hSink, 1, 0, 0, L"QUJD", 4));
  // Deliveries come on another thread; reading the dispatcher before the library is idle could
  // miss the item or see it half done.
  ASSERT_TRUE(m_standIn.Ctl().WaitIdle(10000));
  std::vector<_VEXA_CALLBACK_ITEM> items = dispatch.Items();
  ASSERT_EQ(1u, items.size());
  // The text was injected as wide characters and reaches the dispatcher as narrow ones.
  EXPECT_EQ(std::string("QUJD"), std::string(items[0].pData.get()));
  // The line counts locate the drop: both deliveries enter VexaCallback, but only the one with a
  // non-zero argument goes on to the wrapper's DoVexaCallback and from there to the proxy's.
  EXPECT_EQ(2u, proxy_test::CountLines(log.Lines(), "[vexaep][CVexaWrapper][VexaCallback] Enter"));
  EXPECT_EQ(1u,
            proxy_test::CountLines(log.Lines(), "[vexaep][CVexaWrapper][DoVexaCallback] Enter"));
  EXPECT_EQ(1u,
            proxy_test::CountLines(log.Lines(), "[vexaep][CVexaEPProxy][DoVexaCallback] Enter"));
}

INSTANTIATE_TEST_SUITE_P(Builds, WrapperBuildTest,
                         ::testing::Values(EVexacBuild::k1003, EVexacBuild::k1002),
                         [](const ::testing::TestParamInfo<EVexacBuild>& info) {
                           return std::string(info.param == EVexacBuild::k1003 ? "v1003" : "v1002");
                         });

// ---- start failures ----

TEST_F(WrapperTest, ComFailureReturns17AndLeavesTheThreadAlone) {
  // Puts the thread in a single-threaded apartment first. The wrapper asks for the other kind, so
  // its CoInitializeEx fails with RPC_E_CHANGED_MODE, 0x80010106, which the log shows as
  // -2147417850.
  ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  vexa_test::CLogRecorder log;
  EXPECT_EQ(kCreate, W().Initialize());
  // Balances the test's own entry. Once it is gone, OutsideApartment below would be false if
  // Initialize had left an entry of its own behind.
  CoUninitialize();
  EXPECT_TRUE(HasLine(log.Lines(), 3,
                      "[vexaep][CVexaWrapper][Initialize] CoInitializeEx hResult = -2147417850 "
                      "Failed"));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaWrapper][Initialize] nRet = 0XE0010017"));
  EXPECT_EQ(0u, Count("OpenBus"));
  EXPECT_TRUE(OutsideApartment());
}

TEST_F(WrapperTest, OpenBusFailureReleasesTheLibrary) {
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("OpenBus", 1, kEFail));
  vexa_test::CLogRecorder log;
  EXPECT_EQ(kBus, W().Initialize());
  EXPECT_TRUE(HasLine(log.Lines(), 3,
                      "[vexaep][CVexaWrapper][Initialize] OpenBus hResult = -2147467259 Failed"));
  EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaWrapper][Initialize] nRet = 0XE0010018"));
  // By the time OpenBus fails, the library is loaded and initialised and COM is entered, so the
  // failed start has to undo both.
  EXPECT_EQ(1u, Count("DllRelease"));
  EXPECT_TRUE(OutsideApartment());
  // Released: the next start loads and initialises the library again.
  EXPECT_EQ(0, W().Initialize());
  // Counts the failed start and the good one, as nothing was reset between them.
  EXPECT_EQ(2u, Count("Initialize"));
}

TEST_F(WrapperTest, LibraryInitializeFailureKeepsItLoaded) {
  ASSERT_EQ(S_OK, m_standIn.Ctl().FailNext("Initialize", 1, kEFail));
  vexa_test::CLogRecorder log;
  EXPECT_EQ(kBus, W().Initialize());
  // The logged path is the install folder joined with the library's relative path, so this also
  // checks the join inside Initialize.
  std::string strLine = "[vexaep][CVexaWrapper][Initialize] InitializeVexaStub wsVexaPath = " +
                        m_standIn.Install().Folder() +
                        "\\sentinel\\tavrovexac.dll, hResult = -2147467259 Failed";
  EXPECT_TRUE(HasLine(log.Lines(), 3, strLine)) << strLine;
  EXPECT_EQ(0u, Count("OpenBus"));
  EXPECT_TRUE(OutsideApartment());
  // The guard stays set: the next start goes straight to OpenBus.
  EXPECT_EQ(0, W().Initialize());
  // The failed call is the only one: the second start does not call the library's Initialize
  // again, unlike after an OpenBus failure.
  EXPECT_EQ(1u, Count("Initialize"));
  EXPECT_EQ(1u, Count("OpenBus"));
}

// Library files that cannot serve: each fails the start with 0xE0010018 and
// the stub's failure; the stub stays set until the next start fails at the
// empty OpenBus entry and releases everything.
struct BadLibraryCase {
  const char* pszName;
  // Receives the path of the library in the private install and makes that file unusable before
  // the wrapper starts.
  std::function<void(const std::string& strLibrary)> fnSpoil;
};

class WrapperBadLibraryTest : public ::testing::TestWithParam<BadLibraryCase> {};

TEST_P(WrapperBadLibraryTest, FailsAndRecovers) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  GetParam().fnSpoil(install.LibraryPath());
  {
    vexa_test::CLogRecorder log;
    CVexaWrapper wrapper;
    EXPECT_EQ(kBus, wrapper.Initialize());
    EXPECT_TRUE(HasLine(log.Lines(), 3, "hResult = -2147467259 Failed"));
    EXPECT_TRUE(HasLine(log.Lines(), 3, "[vexaep][CVexaWrapper][Initialize] nRet = 0XE0010018"));
    EXPECT_TRUE(OutsideApartment());
    // Forgets the first start's lines, so the OpenBus line below must come from the second one.
    log.Clear();
    EXPECT_EQ(kBus, wrapper.Initialize());
    EXPECT_TRUE(HasLine(log.Lines(), 3,
                        "[vexaep][CVexaWrapper][Initialize] OpenBus hResult = -2147467259 Failed"));
  }
  // A good library in place: the wrapper starts afresh. (Windows may hold a
  // file that was mapped as a library for a moment after its release.)
  std::error_code ec;
  const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The error code of remove is overwritten by copy_file, so a file that was already gone does no
  // harm. A file that could not be removed makes copy_file fail, since it does not overwrite by
  // default, and the loop tries again. The comma expression sleeps only when another round
  // follows.
  do {
    std::filesystem::remove(install.LibraryPath(), ec);
    std::filesystem::copy_file(vexa_test::VexacBuildPath(EVexacBuild::k1003), install.LibraryPath(),
                               ec);
  } while (ec && std::chrono::steady_clock::now() < tDeadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
  ASSERT_FALSE(ec) << ec.message();
  // Sets the mode explicitly, without the group write bit that makes a start fail in the
  // GroupWritable case.
  chmod(install.LibraryPath().c_str(), 0755);
  CVexaWrapper wrapper;
  EXPECT_EQ(0, wrapper.Initialize());
  wrapper.Uninitialize();
}

// Missing fails for want of a file, and GroupWritable keeps the good library but changes its mode
// from the 0755 used elsewhere to 0775.
INSTANTIATE_TEST_SUITE_P(
    Files, WrapperBadLibraryTest,
    ::testing::Values(BadLibraryCase{"Missing",
                                     [](const std::string& strLibrary) {
                                       std::error_code ec;
                                       std::filesystem::remove(strLibrary, ec);
                                     }},
                      BadLibraryCase{
                          "GroupWritable",
                          [](const std::string& strLibrary) { chmod(strLibrary.c_str(), 0775); }},
                      BadLibraryCase{"MissingFunctions",
                                     [](const std::string& strLibrary) {
                                       // A library without the bus functions.
                                       std::error_code ec;
                                       // Removed first because copy_file would refuse an existing
                                       // target.
                                       std::filesystem::remove(strLibrary, ec);
                                       std::filesystem::copy_file(
                                           std::string(VEXA_TEST_LIB_DIR) + "/tracekit.dll",
                                           strLibrary, ec);
                                       // Keeps the group write bit off, so the start fails because
                                       // of the library's content and not for the reason of the
                                       // case above.
                                       chmod(strLibrary.c_str(), 0755);
                                     }}),
    [](const ::testing::TestParamInfo<BadLibraryCase>& info) { return info.param.pszName; });

}  // namespace
