// The message-request endpoint as a class, without a running bus: the proxy
// refuses every publish and subscribe, so deliveries are handed to Callback
// directly, as the dispatcher would, and the endpoint's own checks, maps and
// log lines are what is seen. Buffer ownership (every delivered buffer
// released exactly once) is checked by the asan preset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MsgReqTestUtil.h"
#include "StdoutCapture.h"
#include "compat/posix/seams.h"
#include "endpoints/Envelope.h"
#include "endpoints/VexaMREndPointImpl.h"

using msgreq_test::CountEnding;
using msgreq_test::IsSameGuid;
using msgreq_test::MakeGuid;

namespace {

// Log lines are the only window on some outcomes here, so the expected texts below repeat the
// module's wording exactly, and a changed log text breaks these tests.
const std::string kTag = "[vexaep][CVexaMREndPointImpl]";
// Logged on entry to the proxy's publish, before it refuses. A count of 0 therefore shows that a
// reply was not even attempted, which the refused publish alone could not show.
const std::string kProxyPublish = "[vexaep][CVexaEPProxy][Publish] Enter";

// A delivered buffer as the dispatcher makes it: n + 1 zero-filled bytes.
BYTE* Deliverable(const std::vector<BYTE>& bytes) {
  // The extra byte makes even an empty message a valid non-null block, so the empty case tests the
  // length check and not the null check. Callback takes ownership, so each delivery needs a fresh
  // block and the test must not delete it.
  BYTE* p = new BYTE[bytes.size() + 1]();
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

// Copies the message out of the shared block, so that tests can patch or cut it and deliver the
// same bytes more than once.
std::vector<BYTE> Bytes(const GenLib::TSharedBytes& sp, DWORD n) {
  return std::vector<BYTE>(sp.get(), sp.get() + n);
}

// unACTID is the number the endpoint looks up to find the waiting request; nRet and payload are
// what that request's callback receives.
std::vector<BYTE> ReplyBytes(uint64_t unACTID, int32_t nRet, const std::string& payload) {
  GenLib::TSharedBytes sp;
  DWORD n = 0;
  Envelope::BuildReply(unACTID, nRet, reinterpret_cast<const BYTE*>(payload.data()),
                       static_cast<DWORD>(payload.size()), &sp, &n);
  return Bytes(sp, n);
}

// guidReplyID and unACTID belong to the requester, so a test may choose them freely: they have no
// link to the ids that m_ep counts for its own requests.
std::vector<BYTE> RequestBytes(const GUID& guidReplyID, uint64_t unACTID,
                               const std::string& payload) {
  GenLib::TSharedBytes sp;
  DWORD n = 0;
  Envelope::BuildRequest(guidReplyID, unACTID, reinterpret_cast<const BYTE*>(payload.data()),
                         static_cast<DWORD>(payload.size()), &sp, &n);
  return Bytes(sp, n);
}

// A one-way message has an 8-byte header, the type and then the payload length, so "abc" gives 11
// bytes. It carries neither a reply ID nor an ACT id.
std::vector<BYTE> OneWayBytes(const std::string& payload) {
  GenLib::TSharedBytes sp;
  DWORD n = 0;
  Envelope::BuildShort(Envelope::MSGTYPE_ONEWAY, reinterpret_cast<const BYTE*>(payload.data()),
                       static_cast<DWORD>(payload.size()), &sp, &n);
  return Bytes(sp, n);
}

// The payload is copied because pData points to data the test does not own once the callback has
// returned.
struct ReplySeen {
  int32_t nRet;
  std::string payload;
  void* pContext;
};

class CRecordingAsynCallback : public IAsynSendCallback {
 public:
  void Callback(VEXAEP_RESULT nRet, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override {
    seen.push_back({nRet, std::string(reinterpret_cast<const char*>(pData), dwDataLen), pContext});
  }
  std::vector<ReplySeen> seen;
};

struct MessageSeen {
  GUID guid;
  std::string payload;
  // Kept as the raw pointer. For a request the test owns the block until it passes it to Reply,
  // which releases it, so a recorded request that is never answered leaks.
  void* pReplyCtx;
  void* pContext;
};

// Keeps what it gets; reply contexts are answered by the test.
class CRecordingHandler : public IReceiveCallback {
 public:
  void Callback(const GUID& guidID, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pReplyCtx, void* pContext) override {
    seen.push_back({guidID, std::string(reinterpret_cast<const char*>(pData), dwDataLen), pReplyCtx,
                    pContext});
  }
  std::vector<MessageSeen> seen;
};

// Starts each test with an endpoint that has an ID but no bus. Everything runs on the test's own
// thread, so what a delivery causes is recorded by the time Deliver returns. Members are destroyed
// in reverse order, the recorders before m_ep, so the endpoint's destructor must not call them.
class MREndPointClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(VEXAEP_E_NOTRUNNING, m_ep.Initialize());
    // Valid only until the next Initialize, which creates a new ID.
    m_guidOwn = m_ep.GetID();
  }
  void Deliver(const GUID& guid, const std::vector<BYTE>& bytes) {
    m_ep.Callback(guid, Deliverable(bytes), static_cast<uint32_t>(bytes.size()), nullptr);
  }
  // An AsynSend with callback whose publish fails: its entry stays pending.
  void PendingAsyn(void* pContext) {
    const BYTE data[] = {'q'};
    EXPECT_EQ(VEXAEP_E_NOTRUNNING, m_ep.AsynSend(MakeGuid(9), data, 1, &m_asyn, pContext));
  }

  CVexaMREndPointImpl m_ep;
  GUID m_guidOwn;
  CRecordingAsynCallback m_asyn;
  CRecordingHandler m_handler;
};

// Uses no fixture, since the fixture's SetUp would already have created the ID.
TEST(MREndPointLifecycle, IdIsZeroBeforeInitializeAndCreatedEvenWhenProxyIsDown) {
  CVexaMREndPointImpl ep;
  EXPECT_TRUE(IsSameGuid(GUID(), ep.GetID()));
  vexa_test::CStdoutCapture capture;
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, ep.Initialize());
  // Taken before the second Initialize below, whose own Enter and Leave lines would otherwise
  // raise both counts to 2.
  auto lines = capture.Lines();
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Initialize] Enter"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Initialize] Leave nRet = 0XE0010007"));
  EXPECT_FALSE(IsSameGuid(GUID(), ep.GetID()));
  GUID first = ep.GetID();
  ep.Initialize();
  EXPECT_FALSE(IsSameGuid(first, ep.GetID()));
}

// Replies are matched by ACT id, counted from 1 per endpoint over both kinds
// of request; one-way sends and refused sends take none.
TEST_F(MREndPointClassTest, ActIdsCountOverBothRequestKinds) {
  const BYTE data[] = {'x'};
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  vexa_test::CStdoutCapture capture;
  EXPECT_EQ(VEXAEP_E_INVALIDARG, m_ep.AsynSend(MakeGuid(9), data, 1, nullptr, nullptr));
  // The context is a made-up pointer that is never dereferenced; it only shows which request a
  // callback belongs to.
  PendingAsyn(reinterpret_cast<void*>(1));  // ACT id 1
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m_ep.SyncSend(MakeGuid(9), data, 1, &nReplyRet, &pReply,
                                               &dwReplyLen, 1000));     // ACT id 2, erased
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m_ep.AsynSend(MakeGuid(9), data, 1));  // none
  PendingAsyn(reinterpret_cast<void*>(3));                              // ACT id 3
  // Replies arrive in the order 3, 2, 1, so matching by arrival would hand each callback the wrong
  // result. Number 2 finds no entry because the failed SyncSend removed it, which leaves two
  // callbacks and one failed delivery.
  Deliver(m_guidOwn, ReplyBytes(3, 30, "three"));
  Deliver(m_guidOwn, ReplyBytes(2, 20, "two"));
  Deliver(m_guidOwn, ReplyBytes(1, 10, "one"));
  auto lines = capture.Lines();

  ASSERT_EQ(2u, m_asyn.seen.size());
  EXPECT_EQ(30, m_asyn.seen[0].nRet);
  EXPECT_EQ("three", m_asyn.seen[0].payload);
  EXPECT_EQ(reinterpret_cast<void*>(3), m_asyn.seen[0].pContext);
  EXPECT_EQ(10, m_asyn.seen[1].nRet);
  EXPECT_EQ("one", m_asyn.seen[1].payload);
  EXPECT_EQ(reinterpret_cast<void*>(1), m_asyn.seen[1].pContext);
  EXPECT_EQ(nullptr, pReply);
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[SyncSend] Publish Failed nRet = 0XE0010007"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[SyncSend] m_mapACT erase unACTID = 2"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[HandleReply] m_mapACT.find unACTID = 2 Failed"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Callback] nRet = 0XE0010001"));
}

// The entry must leave the map with the first reply. If it stayed, the second one with the same id
// would run the callback again with result 6.
TEST_F(MREndPointClassTest, AsynCallbackRunsOnceAndAnEmptyReplyGivesLengthZero) {
  PendingAsyn(nullptr);
  Deliver(m_guidOwn, ReplyBytes(1, 5, ""));
  Deliver(m_guidOwn, ReplyBytes(1, 6, "again"));  // the entry is gone
  ASSERT_EQ(1u, m_asyn.seen.size());
  EXPECT_EQ(5, m_asyn.seen[0].nRet);
  EXPECT_EQ(std::string(), m_asyn.seen[0].payload);
}

TEST_F(MREndPointClassTest, ActIdAbove32BitsIsMatchedInAllEightBytes) {
  // Ids differ only in the high word; none of them was issued.
  vexa_test::CStdoutCapture capture;
  PendingAsyn(nullptr);
  // 1 + 2^32 is 4294967297, whose low 32 bits equal the pending id 1. A lookup that cut the id to
  // 32 bits would find that entry and run the callback.
  Deliver(m_guidOwn, ReplyBytes(1ull + (1ull << 32), 0, "hi"));
  auto lines = capture.Lines();
  EXPECT_TRUE(m_asyn.seen.empty());
  EXPECT_EQ(1u,
            CountEnding(lines, kTag + "[HandleReply] m_mapACT.find unACTID = 4294967297 Failed"));
}

// Once the endpoint is stopped the host may free its callbacks, so a late reply has to end at the
// failed lookup and not reach the old pointer.
TEST_F(MREndPointClassTest, UninitializeDropsPendingCallbacks) {
  PendingAsyn(nullptr);
  m_ep.Uninitialize();
  vexa_test::CStdoutCapture capture;
  Deliver(m_guidOwn, ReplyBytes(1, 0, "late"));
  EXPECT_TRUE(m_asyn.seen.empty());
  EXPECT_EQ(1u,
            CountEnding(capture.Lines(), kTag + "[HandleReply] m_mapACT.find unACTID = 1 Failed"));
}

// Deliveries that are refused before any handling: each is released once.
struct BadDelivery {
  const char* name;
  bool bZeroGuid;
  std::vector<BYTE> bytes;
  const char* expected;  // Callback's failure line
  const char* extra;     // another line that must appear, or null
};

// Overwrites four bytes in its own copy, so at + 4 must not exceed the size. The offsets used are
// 0 for the type, 8 for the version, and 44 or 56 for the payload length of a reply or a request.
std::vector<BYTE> Patched(std::vector<BYTE> bytes, size_t at, uint32_t value) {
  Envelope::PutU32(bytes.data() + at, value);
  return bytes;
}
// Only the bytes go; the header still claims the old length. "abc" cut from 11 to 10 bytes claims
// 3 with 2 left, and a cut to 7 does not even hold the header.
std::vector<BYTE> Cut(std::vector<BYTE> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

TEST_F(MREndPointClassTest, BadDeliveriesAreRefused) {
  // The code tells the causes apart: 0002 for a malformed delivery, 0001 for a wrong version or an
  // unknown ACT id, 0000 for type 0 or 1 or a missing handler. Type 7 is not refused as such but
  // handled as a reply, so it fails only at the lookup of 77. The last two rows need an endpoint
  // on which Receive was not called.
  const std::vector<BadDelivery> cases = {
      {"zero guid", true, ReplyBytes(1, 0, "x"), "[Callback] nRet = 0XE0010002", nullptr},
      {"empty", false, {}, "[Callback] nRet = 0XE0010002", nullptr},
      {"three bytes", false, {4, 0, 0}, "[Callback] nRet = 0XE0010002", nullptr},
      {"type 0", false, Patched(ReplyBytes(1, 0, "x"), 0, 0), "[Callback] nRet = 0XE0010000",
       nullptr},
      {"type 1", false, Patched(OneWayBytes("abc"), 0, 1), "[Callback] nRet = 0XE0010000", nullptr},
      {"one-way short", false, Cut(OneWayBytes("abc"), 7), "[Callback] nRet = 0XE0010002", nullptr},
      {"one-way overlong", false, Cut(OneWayBytes("abc"), 10), "[Callback] nRet = 0XE0010002",
       nullptr},
      {"request 59", false, Cut(RequestBytes(MakeGuid(1), 1, ""), 59),
       "[Callback] nRet = 0XE0010002", nullptr},
      {"request claims 5 of 4", false, Patched(RequestBytes(MakeGuid(1), 1, "abcd"), 56, 5),
       "[Callback] nRet = 0XE0010002", nullptr},
      {"reply 47", false, Cut(ReplyBytes(1, 0, ""), 47), "[Callback] nRet = 0XE0010002", nullptr},
      {"reply claims more", false, Patched(ReplyBytes(1, 0, "ok"), 44, 3),
       "[Callback] nRet = 0XE0010002", nullptr},
      {"reply version 2", false, Patched(ReplyBytes(1, 0, "ok"), 8, 2),
       "[Callback] nRet = 0XE0010001", "[HandleReply] pReplyMsg->ReplyMsgHead.nVersion Error"},
      {"type 7 as reply", false, Patched(ReplyBytes(77, 0, "ok"), 0, 7),
       "[Callback] nRet = 0XE0010001", "[HandleReply] m_mapACT.find unACTID = 77 Failed"},
      {"one-way, no handler", false, OneWayBytes("abc"), "[Callback] nRet = 0XE0010000",
       "[HandleOneWay] nRet = 0XE0010000"},
      {"request, no handler", false, RequestBytes(MakeGuid(1), 1, "abc"),
       "[Callback] nRet = 0XE0010000", "[HandleRequest] nRet = 0XE0010000"},
  };
  {
    vexa_test::CStdoutCapture capture;
    // Needs its own block because Deliver cannot pass a null buffer.
    m_ep.Callback(m_guidOwn, nullptr, 0, nullptr);
    EXPECT_EQ(1u, CountEnding(capture.Lines(), kTag + "[Callback] nRet = 0XE0010002"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::CStdoutCapture capture;
    Deliver(c.bZeroGuid ? GUID() : m_guidOwn, c.bytes);
    auto lines = capture.Lines();
    EXPECT_EQ(1u, CountEnding(lines, kTag + c.expected));
    EXPECT_EQ(0u, CountEnding(lines, kProxyPublish));  // nothing is answered
    if (c.extra != nullptr) {
      EXPECT_EQ(1u, CountEnding(lines, kTag + c.extra));
    }
    // Refused before any handler when the message itself is bad.
    if (std::string(c.expected).find("0002") != std::string::npos) {
      EXPECT_EQ(0u, CountEnding(lines, kTag + "[HandleReply] Enter"));
      EXPECT_EQ(0u, CountEnding(lines, kTag + "[HandleRequest] Enter"));
      EXPECT_EQ(0u, CountEnding(lines, kTag + "[HandleOneWay] Enter"));
    }
  }
  EXPECT_TRUE(m_asyn.seen.empty());
}

// The version has to be checked before the entry is taken out of the map; otherwise the bad reply
// would use up the request and the valid one after it would find nothing.
TEST_F(MREndPointClassTest, ReplyOfAnotherVersionDoesNotAnswerAPendingRequest) {
  PendingAsyn(nullptr);
  Deliver(m_guidOwn, Patched(ReplyBytes(1, 0, "v2"), 8, 2));
  EXPECT_TRUE(m_asyn.seen.empty());
  Deliver(m_guidOwn, ReplyBytes(1, 0, "v1"));
  ASSERT_EQ(1u, m_asyn.seen.size());
  EXPECT_EQ("v1", m_asyn.seen[0].payload);
}

// Sends refused for their arguments consume no ACT id.
TEST_F(MREndPointClassTest, SendsRefuseBadArguments) {
  const BYTE data[4] = {1, 2, 3, 4};
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  const GUID dest = MakeGuid(9);
  // With the 60-byte request header, 4294967285 + 60 wraps to 49 in 32 bits. The one-way row uses
  // 4294967288, the smallest length that overflows with its 8-byte header, as the sum is exactly
  // 2^32. Since data holds only 4 bytes, the length must be refused before anything is copied.
  const uint32_t kHuge = 0xFFFFFFFFu - 10;  // the message would not fit in 32 bits
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const std::vector<Case> cases = {
      {"one-way null", [&] { return m_ep.AsynSend(dest, nullptr, 4); }},
      {"one-way empty", [&] { return m_ep.AsynSend(dest, data, 0); }},
      {"one-way huge", [&] { return m_ep.AsynSend(dest, data, 0xFFFFFFFFu - 7); }},
      {"asyn null data", [&] { return m_ep.AsynSend(dest, nullptr, 4, &m_asyn, nullptr); }},
      {"asyn empty", [&] { return m_ep.AsynSend(dest, data, 0, &m_asyn, nullptr); }},
      {"asyn no callback", [&] { return m_ep.AsynSend(dest, data, 4, nullptr, nullptr); }},
      {"asyn huge", [&] { return m_ep.AsynSend(dest, data, kHuge, &m_asyn, nullptr); }},
      {"sync null data",
       [&] { return m_ep.SyncSend(dest, nullptr, 4, &nReplyRet, &pReply, &dwReplyLen, 0); }},
      {"sync empty",
       [&] { return m_ep.SyncSend(dest, data, 0, &nReplyRet, &pReply, &dwReplyLen, 0); }},
      {"sync huge",
       [&] { return m_ep.SyncSend(dest, data, kHuge, &nReplyRet, &pReply, &dwReplyLen, 0); }},
      {"sync no ret",
       [&] { return m_ep.SyncSend(dest, data, 4, nullptr, &pReply, &dwReplyLen, 0); }},
      {"sync no data out",
       [&] { return m_ep.SyncSend(dest, data, 4, &nReplyRet, nullptr, &dwReplyLen, 0); }},
      {"sync no len out",
       [&] { return m_ep.SyncSend(dest, data, 4, &nReplyRet, &pReply, nullptr, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VEXAEP_E_INVALIDARG, c.call());
  }
  // A refused call leaves the output arguments as they were.
  EXPECT_EQ(0, nReplyRet);
  EXPECT_EQ(nullptr, pReply);
  EXPECT_EQ(0u, dwReplyLen);
  // If one of the refused sends had taken a number, this request would not be number 1 and the
  // reply below would miss it.
  PendingAsyn(nullptr);
  Deliver(m_guidOwn, ReplyBytes(1, 0, "first"));
  ASSERT_EQ(1u, m_asyn.seen.size());
}

TEST_F(MREndPointClassTest, SyncSendReportsAnEventThatCannotBeCreated) {
  const BYTE data[] = {'x'};
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  // Makes the first event creation fail. The check that follows is an EXPECT, not an ASSERT, so
  // that the reset is reached on failure too and the fault does not carry over into later tests.
  CompatSeamFailNth(kSeamCreateEvent, 1);
  EXPECT_EQ(VEXAEP_E_CREATE,
            m_ep.SyncSend(MakeGuid(9), data, 1, &nReplyRet, &pReply, &dwReplyLen, 0));
  CompatSeamReset();
  PendingAsyn(nullptr);  // no ACT id was taken
  Deliver(m_guidOwn, ReplyBytes(1, 0, "x"));
  EXPECT_EQ(1u, m_asyn.seen.size());
}

// The refusal still logs Leave, so Enter and Leave stay paired in the log on the failure path.
TEST_F(MREndPointClassTest, ReleaseOfNothingFails) {
  vexa_test::CStdoutCapture capture;
  EXPECT_EQ(VEXAEP_E_INVALIDARG, m_ep.Release(nullptr));
  auto lines = capture.Lines();
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Release] nRet = 0XE0010002"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Release] Leave"));
}

TEST_F(MREndPointClassTest, HandlersGetOneWayMessagesAndRequestsWithTheirContext) {
  const GUID service = MakeGuid(42);
  int context = 0;
  // The proxy is down: Receive passes its code on and keeps the entry.
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m_ep.Receive(service, &m_handler, &context));
  CRecordingHandler other;
  // The ID is taken although the first Receive returned an error. The second handler must not
  // replace the first, which the empty other.seen confirms further down.
  EXPECT_EQ(VEXAEP_E_ALREADY, m_ep.Receive(service, &other, nullptr));
  EXPECT_EQ(VEXAEP_E_INVALIDARG, m_ep.Receive(MakeGuid(43), nullptr, nullptr));

  const GUID requester = MakeGuid(7);
  Deliver(service, OneWayBytes("abc"));
  // Eight different byte values in the ACT id make a swapped or shortened copy visible in the
  // context.
  Deliver(service, RequestBytes(requester, 0x0102030405060708ull, "req"));
  ASSERT_EQ(2u, m_handler.seen.size());
  EXPECT_TRUE(other.seen.empty());
  EXPECT_TRUE(IsSameGuid(service, m_handler.seen[0].guid));
  EXPECT_EQ("abc", m_handler.seen[0].payload);
  EXPECT_EQ(nullptr, m_handler.seen[0].pReplyCtx);
  EXPECT_EQ(&context, m_handler.seen[0].pContext);
  EXPECT_EQ("req", m_handler.seen[1].payload);
  EXPECT_EQ(&context, m_handler.seen[1].pContext);

  // The context is the request's ReqMsgHead.
  const BYTE* pCtx = static_cast<const BYTE*>(m_handler.seen[1].pReplyCtx);
  ASSERT_NE(nullptr, pCtx);
  EXPECT_EQ(1u, Envelope::GetU32(pCtx));
  EXPECT_TRUE(IsSameGuid(requester, Envelope::GetGuid(pCtx + 4)));
  EXPECT_EQ(0x0102030405060708ull, Envelope::GetU64(pCtx + 24));

  // Reply releases the context even when the proxy refuses the publish.
  EXPECT_EQ(VEXAEP_E_NOTRUNNING, m_ep.Reply(0, nullptr, 0, m_handler.seen[1].pReplyCtx));
  // A one-way message has a null context, so trying to answer it is an argument error.
  EXPECT_EQ(VEXAEP_E_INVALIDARG, m_ep.Reply(0, nullptr, 0, m_handler.seen[0].pReplyCtx));

  m_ep.Unreceive(service);
  vexa_test::CStdoutCapture capture;
  Deliver(service, OneWayBytes("gone"));
  EXPECT_EQ(2u, m_handler.seen.size());
  EXPECT_EQ(1u, CountEnding(capture.Lines(), kTag + "[HandleOneWay] nRet = 0XE0010000"));
}

TEST_F(MREndPointClassTest, RequestOfAnotherVersionReachesNoHandler) {
  const GUID service = MakeGuid(42);
  // The result is NOTRUNNING but the handler is registered all the same. Without it the request
  // would be refused with 0000 for lack of a handler, and the version check would go untested.
  m_ep.Receive(service, &m_handler, nullptr);
  vexa_test::CStdoutCapture capture;
  Deliver(service, Patched(RequestBytes(MakeGuid(7), 1, "abc"), 8, 2));
  auto lines = capture.Lines();
  EXPECT_TRUE(m_handler.seen.empty());
  EXPECT_EQ(0u, CountEnding(lines, kProxyPublish));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[HandleRequest] nRet = 0XE0010001"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Callback] nRet = 0XE0010001"));
}

TEST_F(MREndPointClassTest, ReplyRefusesBadContexts) {
  vexa_test::CStdoutCapture capture;
  EXPECT_EQ(VEXAEP_E_INVALIDARG, m_ep.Reply(0, nullptr, 0, nullptr));
  // Allocated with new[] because Reply takes ownership and releases it even when it refuses the
  // block. The first field is the version, and 2 is not accepted.
  BYTE* pForeign = new BYTE[Envelope::kReplyCtxLen]();
  Envelope::PutU32(pForeign, 2);
  EXPECT_EQ(VEXAEP_E_WAIT, m_ep.Reply(0, nullptr, 0, pForeign));  // and releases it
  auto lines = capture.Lines();
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Reply] nRet = 0XE0010002"));
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Reply] nRet = 0XE0010001"));
  EXPECT_EQ(2u, CountEnding(lines, kTag + "[Reply] Leave"));
}

TEST_F(MREndPointClassTest, UnreceiveOfAnUnknownIdOnlyLogsEnterAndLeave) {
  vexa_test::CStdoutCapture capture;
  m_ep.Unreceive(MakeGuid(5));
  auto lines = capture.Lines();
  // Counts everything written to stdout in between, so one more line from any source fails the
  // test. An unknown ID is thus no error and logs no nRet line.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(1u, CountEnding(lines, kTag + "[Unreceive] Enter"));
  EXPECT_EQ(1u, CountEnding(
                    lines, kTag + "[Unreceive] ID = {00000005-1234-5678-A0A1-A2A3A4A5A6A7} Leave"));
}

}  // namespace
