// Byte-exact layouts of the four endpoint messages and the receipt checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "endpoints/Envelope.h"
#include "genlib/GuidLess.h"

namespace {

using Bytes = std::vector<BYTE>;

// Hex text ("01 00 00 00 ...", spaces ignored) to bytes.
Bytes Hex(const std::string& text) {
  // Spaces are dropped first, so they may fall anywhere, even inside a byte. Text that starts a
  // pair with a letter outside the hex range makes std::stoul throw.
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  // Two digits make one byte, so "0300" gives 03 00. The bound i + 1 drops a last digit that has
  // no partner instead of reading past the end.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

const BYTE kAbc[] = {'a', 'b', 'c'};
const BYTE kOk[] = {'o', 'k'};
// The fields all differ and so do their bytes, so a swapped or shifted field shows up in the
// comparison.
const GUID kSender = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
// The same GUID as it lies in a message: Data1, Data2 and Data3 with the low byte first
// (0x11223344 becomes 44 33 22 11), then the eight Data4 bytes in their written order.
const char* const kSenderBytes = "44332211 6655 8877 99AABBCCDDEEF001";
const uint64_t kBigACT = 0x0000000500000007ull;  // above 2^32 - 1

// One builder call and the whole message it must produce, with the padding bytes included.
struct BuildCase {
  const char* name;
  std::function<int(GenLib::TSharedBytes*, DWORD*)> build;
  Bytes expected;
};

// Short messages are type, length, data. In a request the version is at 8, the sender's GUID at
// 12, the ACT id at 32, the length at 56 and the data at 60. In a reply the version is at 8, the
// ACT id at 16, the return value at 40, the length at 44 and the data at 48. A reply of length 0
// still carries eight zero bytes after its header, 56 in all, while null data with length 3 sends
// just three zeros.
std::vector<BuildCase> BuildCases() {
  using namespace Envelope;
  return {
      {"publish_abc",
       [](GenLib::TSharedBytes* sp, DWORD* n) {
         return BuildShort(MSGTYPE_PUBLISH, kAbc, 3, sp, n);
       },
       Hex("01000000 03000000 616263")},
      {"oneway_abc",
       [](GenLib::TSharedBytes* sp, DWORD* n) {
         return BuildShort(MSGTYPE_ONEWAY, kAbc, 3, sp, n);
       },
       Hex("02000000 03000000 616263")},
      {"publish_empty",
       [](GenLib::TSharedBytes* sp, DWORD* n) {
         return BuildShort(MSGTYPE_PUBLISH, nullptr, 0, sp, n);
       },
       Hex("01000000 00000000")},
      {"request_abc_act1",
       [](GenLib::TSharedBytes* sp, DWORD* n) { return BuildRequest(kSender, 1, kAbc, 3, sp, n); },
       Cat({Hex("03000000"), Zeros(4), Hex("01000000"), Hex(kSenderBytes), Zeros(4),
            Hex("01 00000000000000"), Zeros(16), Hex("03000000 616263")})},
      {"request_big_act",
       [](GenLib::TSharedBytes* sp, DWORD* n) {
         // The ACT id takes eight bytes, low half first: 7 and then 5. A builder that cut it to 32
         // bits would leave the second half zero.
         return BuildRequest(kSender, kBigACT, kAbc, 3, sp, n);
       },
       Cat({Hex("03000000"), Zeros(4), Hex("01000000"), Hex(kSenderBytes), Zeros(4),
            Hex("07000000 05000000"), Zeros(16), Hex("03000000 616263")})},
      {"reply_ok_act1",
       [](GenLib::TSharedBytes* sp, DWORD* n) { return BuildReply(1, 0, kOk, 2, sp, n); },
       Cat({Hex("04000000"), Zeros(4), Hex("01000000"), Zeros(4), Hex("01 00000000000000"),
            Zeros(16), Hex("00000000 02000000 6F6B")})},
      {"reply_empty",
       [](GenLib::TSharedBytes* sp, DWORD* n) { return BuildReply(1, 0, nullptr, 0, sp, n); },
       Cat({Hex("04000000"), Zeros(4), Hex("01000000"), Zeros(4), Hex("01 00000000000000"),
            Zeros(16), Hex("00000000 00000000"), Zeros(8)})},
      {"reply_big_act_ret",
       [](GenLib::TSharedBytes* sp, DWORD* n) {
         // The return value is a signed 32-bit number whose top bit is set here; its bytes go out
         // unchanged as 09 00 01 E0.
         return BuildReply(kBigACT, static_cast<int32_t>(0xE0010009), kOk, 2, sp, n);
       },
       Cat({Hex("04000000"), Zeros(4), Hex("01000000"), Zeros(4), Hex("07000000 05000000"),
            Zeros(16), Hex("090001E0 02000000 6F6B")})},
      {"reply_null_data_sends_zeros",
       [](GenLib::TSharedBytes* sp, DWORD* n) { return BuildReply(2, 7, nullptr, 3, sp, n); },
       Cat({Hex("04000000"), Zeros(4), Hex("01000000"), Zeros(4), Hex("02 00000000000000"),
            Zeros(16), Hex("07000000 03000000"), Zeros(3)})},
  };
}

TEST(EnvelopeBuild, LayoutsAreByteExact) {
  for (const BuildCase& c : BuildCases()) {
    SCOPED_TRACE(c.name);
    GenLib::TSharedBytes sp;
    // No expected message is 99 bytes long, so a builder that fails to set the length cannot pass.
    DWORD dwLen = 99;
    ASSERT_EQ(VEXAEP_OK, c.build(&sp, &dwLen));
    ASSERT_TRUE(sp);
    // Comparing whole vectors checks the reported length as well as the content.
    EXPECT_EQ(Bytes(sp.get(), sp.get() + dwLen), c.expected);
  }
}

TEST(EnvelopeBuild, LengthsBeyond32BitsAreRefused) {
  using namespace Envelope;
  // One real byte stands behind lengths of almost 4 GB, so the refusal has to come before the data
  // is read.
  const BYTE b = 0;
  // The pointer and length start out filled, which lets the checks below prove that a refused
  // build clears both.
  GenLib::TSharedBytes sp = GenLib::MakeSharedBytes(1);
  DWORD dwLen = 99;
  // The header is 8 bytes, and 0xFFFFFFF8 + 8 is 2^32, one more than a DWORD holds. The request
  // (0xFFFFFFC4 + 60) and the reply (0xFFFFFFD0 + 48) below hit the same sum.
  EXPECT_EQ(VEXAEP_E_INVALIDARG, BuildShort(MSGTYPE_PUBLISH, &b, 0xFFFFFFF8u, &sp, &dwLen));
  EXPECT_FALSE(sp);
  EXPECT_EQ(0u, dwLen);
  EXPECT_EQ(VEXAEP_E_INVALIDARG, BuildRequest(kSender, 1, &b, 0xFFFFFFC4u, &sp, &dwLen));
  EXPECT_EQ(VEXAEP_E_INVALIDARG, BuildReply(1, 0, &b, 0xFFFFFFD0u, &sp, &dwLen));
  EXPECT_FALSE(sp);

  DWORD dwMsgLen = 0;
  // The largest length that fits: 0xFFFFFFF7 + 8 = 0xFFFFFFFF. One byte more fails and sets the
  // result to 0.
  EXPECT_TRUE(MessageLength(kShortHeadLen, 0xFFFFFFF7u, &dwMsgLen));
  EXPECT_EQ(0xFFFFFFFFu, dwMsgLen);
  EXPECT_FALSE(MessageLength(kShortHeadLen, 0xFFFFFFF8u, &dwMsgLen));
  EXPECT_EQ(0u, dwMsgLen);
  EXPECT_TRUE(MessageLength(kRequestHeadLen, 0xFFFFFFC3u, &dwMsgLen));
  EXPECT_FALSE(MessageLength(kRequestHeadLen, 0xFFFFFFC4u, &dwMsgLen));
}

TEST(EnvelopeBuild, LateACTIdLandsInAllEightBytes) {
  GenLib::TSharedBytes sp;
  DWORD dwLen = 0;
  // Built with ACT id 0, so the bytes found at 32 to 39 can only come from the later write.
  ASSERT_EQ(VEXAEP_OK, Envelope::BuildRequest(kSender, 0, kAbc, 3, &sp, &dwLen));
  Envelope::WriteRequestACTID(sp.get(), kBigACT);
  EXPECT_EQ(Hex("07000000 05000000"), Bytes(sp.get() + 32, sp.get() + 40));
}

TEST(EnvelopeParse, BuiltMessagesReadBack) {
  using namespace Envelope;
  GenLib::TSharedBytes sp;
  DWORD dwLen = 0;

  ASSERT_EQ(VEXAEP_OK, BuildShort(MSGTYPE_ONEWAY, kAbc, 3, &sp, &dwLen));
  _VEXA_SHORT_MSG s{};
  ASSERT_TRUE(ParseShort(sp.get(), dwLen, &s));
  EXPECT_EQ(MSGTYPE_ONEWAY, s.nMsgType);
  EXPECT_EQ(3u, s.dwDataLen);
  // The parser hands out a pointer into the message instead of a copy, so the parsed data is
  // usable only while the buffer lives. The request and reply checks below expect the same.
  EXPECT_EQ(sp.get() + 8, s.pData);

  ASSERT_EQ(VEXAEP_OK, BuildRequest(kSender, kBigACT, kAbc, 3, &sp, &dwLen));
  _VEXA_REQUEST_MSG q{};
  ASSERT_TRUE(ParseRequest(sp.get(), dwLen, &q));
  EXPECT_EQ(kMsgVersion, q.nVersion);
  EXPECT_EQ(0, std::memcmp(&kSender, &q.guidReplyID, sizeof(GUID)));
  EXPECT_EQ(kBigACT, q.unACTID);
  EXPECT_EQ(3u, q.dwDataLen);
  EXPECT_EQ(sp.get() + 60, q.pData);

  // The reply context is the 48 request bytes from 8 to 55, without the type and the data length.
  // Offsets inside it are therefore 8 lower: version at 0, sender's GUID at 4, ACT id at 24.
  BYTE ctx[kReplyCtxLen];
  CopyReplyContext(sp.get(), ctx);
  EXPECT_EQ(Bytes(sp.get() + 8, sp.get() + 56), Bytes(ctx, ctx + kReplyCtxLen));
  _VEXA_REPLY_CTX c{};
  ReadReplyContext(ctx, &c);
  EXPECT_EQ(kMsgVersion, c.nVersion);
  EXPECT_EQ(0, std::memcmp(&kSender, &c.guidReplyID, sizeof(GUID)));
  EXPECT_EQ(kBigACT, c.unACTID);

  ASSERT_EQ(VEXAEP_OK, BuildReply(kBigACT, -5, nullptr, 0, &sp, &dwLen));
  _VEXA_REPLY_MSG r{};
  ASSERT_TRUE(ParseReply(sp.get(), dwLen, &r));
  EXPECT_EQ(kMsgVersion, r.nVersion);
  EXPECT_EQ(kBigACT, r.unACTID);
  EXPECT_EQ(-5, r.nRet);
  EXPECT_EQ(0u, r.dwDataLen);
  // Even with no data the pointer is set to the end of the header, and the eight padding bytes
  // that follow do not count as data.
  EXPECT_EQ(sp.get() + 48, r.pData);
}

// One received buffer, the layout it is checked against, and the verdict.
enum class Layout { kShort, kRequest, kReply };
struct ReceiptCase {
  const char* name;
  Layout layout;
  Bytes msg;
  bool bAccepted;
};

// Takes the message by value, so the caller's bytes stay as they were. The four bytes at off must
// lie inside the message; nothing here checks that.
Bytes WithField(Bytes msg, size_t off, uint32_t v) {
  Envelope::PutU32(msg.data() + off, v);
  return msg;
}

// Returns just the verdict: the parsed structures point into msg, which ends with this call.
bool Check(Layout layout, Bytes msg) {
  const DWORD dwLen = static_cast<DWORD>(msg.size());
  Envelope::_VEXA_SHORT_MSG s{};
  Envelope::_VEXA_REQUEST_MSG q{};
  Envelope::_VEXA_REPLY_MSG r{};
  switch (layout) {
    case Layout::kShort:
      return Envelope::ParseShort(msg.data(), dwLen, &s);
    case Layout::kRequest:
      return Envelope::ParseRequest(msg.data(), dwLen, &q);
    case Layout::kReply:
      return Envelope::ParseReply(msg.data(), dwLen, &r);
  }
  return false;
}

// A message is accepted when it holds the full header and at least as many bytes after it as its
// length field claims; spare bytes do no harm. The cases sit on both sides of each limit, such as
// 64 bytes for a request: 60 + 4 fits, 60 + 5 does not. For the claim of 0xFFFFFFFF, adding the 8
// header bytes in 32 bits would wrap to 7 and seem to fit into 11.
TEST(EnvelopeParse, ReceiptRules) {
  const Bytes req63 = Cat({Hex("03000000"), Zeros(4), Hex("01000000"), Hex(kSenderBytes), Zeros(4),
                           Hex("0100000000000000"), Zeros(16), Hex("03000000 616263")});
  const Bytes rep56 = Cat({Hex("04000000"), Zeros(4), Hex("01000000"), Zeros(44)});
  ASSERT_EQ(63u, req63.size());
  ASSERT_EQ(56u, rep56.size());
  const std::vector<ReceiptCase> cases = {
      {"short_exact", Layout::kShort, Hex("01000000 03000000 616263"), true},
      {"short_header_only", Layout::kShort, Hex("01000000 00000000"), true},
      {"short_with_spare_bytes", Layout::kShort, Hex("01000000 01000000 616263"), true},
      {"short_7_bytes", Layout::kShort, Hex("01000000 000000"), false},
      {"short_claims_4_has_3", Layout::kShort, Hex("01000000 04000000 616263"), false},
      {"short_claims_huge", Layout::kShort, Hex("01000000 FFFFFFFF 616263"), false},
      {"request_63", Layout::kRequest, req63, true},
      {"request_59", Layout::kRequest, Bytes(req63.begin(), req63.begin() + 59), false},
      {"request_64_claims_5", Layout::kRequest, WithField(Cat({req63, Zeros(1)}), 56, 5), false},
      {"request_64_claims_4", Layout::kRequest, WithField(Cat({req63, Zeros(1)}), 56, 4), true},
      {"reply_empty_56", Layout::kReply, rep56, true},
      {"reply_header_only_48", Layout::kReply, Bytes(rep56.begin(), rep56.begin() + 48), true},
      {"reply_47", Layout::kReply, Bytes(rep56.begin(), rep56.begin() + 47), false},
      {"reply_56_claims_8", Layout::kReply, WithField(rep56, 44, 8), true},
      {"reply_56_claims_9", Layout::kReply, WithField(rep56, 44, 9), false},
  };
  for (const ReceiptCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bAccepted, Check(c.layout, c.msg));
  }
}

TEST(EnvelopeParse, TypeNeedsFourBytes) {
  // Six bytes: enough for the type but too few for a short header, since reading the type asks for
  // no more than its own four bytes.
  const Bytes m = Hex("02000000 0000");
  int32_t nType = 0;
  EXPECT_FALSE(Envelope::ReadMsgType(nullptr, 8, &nType));
  EXPECT_FALSE(Envelope::ReadMsgType(m.data(), 0, &nType));
  EXPECT_FALSE(Envelope::ReadMsgType(m.data(), 3, &nType));
  ASSERT_TRUE(Envelope::ReadMsgType(m.data(), 4, &nType));
  EXPECT_EQ(2, nType);
  Envelope::_VEXA_SHORT_MSG s{};
  EXPECT_FALSE(Envelope::ParseShort(nullptr, 8, &s));
}

TEST(GuidLess, OrdersByUnsignedBytesFirstToLast) {
  // Data1 0x00000001 lies as 01 00 00 00, 0x00000100 as 00 01 00 00: byte order,
  // not numeric order, decides.
  const GUID a = {0x00000100, 0, 0, {0}};
  const GUID b = {0x00000001, 0, 0, {0}};
  // Equal to b up to the last byte, so the comparison must run through all sixteen. Taken as
  // signed, 0x80 would be negative and put c before b.
  const GUID c = {0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x80}};
  // Its first byte 0xFF must sort after 0x01, which again holds only for unsigned bytes.
  const GUID d = {0x000000FF, 0, 0, {0}};
  CGuidLess less;
  EXPECT_TRUE(less(a, b));
  EXPECT_TRUE(less(b, c));
  EXPECT_TRUE(less(c, d));
  // An ordering used for sorted containers must be strict: a key is never less than itself.
  EXPECT_FALSE(less(b, b));
}

}  // namespace
