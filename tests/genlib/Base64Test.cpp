// Base64EncodeW / Base64DecodeW / Base64DecodeBytes over the mbed TLS codec,
// and the one-byte-per-character form of a delivered text.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "genlib/Base64.h"

namespace {

using GenLib::Base64BytesFromWide;
using GenLib::Base64DecodeBytes;
using GenLib::Base64DecodeW;
using GenLib::Base64EncodeW;
using GenLib::kBase64BufferTooSmall;
using GenLib::kBase64Fail;
using GenLib::kBase64InvalidCharacter;

const BYTE* Bytes(const char* psz) { return reinterpret_cast<const BYTE*>(psz); }

struct EncodeCase {
  const char* pszSource;
  const wchar_t* pwszText;
  size_t nPadding;
};

class Base64Encode : public ::testing::TestWithParam<EncodeCase> {};

// 1 to 4 bytes give 4, 4, 4, 8 characters with 2, 1, 0, 2 padding signs.
TEST_P(Base64Encode, GivesStandardPaddedText) {
  const EncodeCase& c = GetParam();
  std::wstring wstrText = L"previous";
  ASSERT_EQ(
      Base64EncodeW(Bytes(c.pszSource), static_cast<DWORD>(std::strlen(c.pszSource)), wstrText), 0);
  EXPECT_EQ(wstrText, c.pwszText);
  EXPECT_EQ(wstrText.size(), 4 * ((std::strlen(c.pszSource) + 2) / 3));
  EXPECT_EQ(wstrText.size() - wstrText.find_last_not_of(L'=') - 1, c.nPadding);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Base64Encode,
                         ::testing::Values(EncodeCase{"a", L"YQ==", 2},
                                           EncodeCase{"ab", L"YWI=", 1},
                                           EncodeCase{"abc", L"YWJj", 0},
                                           EncodeCase{"abcd", L"YWJjZA==", 2}));

struct EncodeFailCase {
  const char* pszName;
  bool bNullSource;
  DWORD dwLen;
};

class Base64EncodeFails : public ::testing::TestWithParam<EncodeFailCase> {};

// Empty sources and texts too long for 32-bit sizes fail; the output stays.
// (The over-long case never reads the source: the size check comes first.)
TEST_P(Base64EncodeFails, LeavesOutputUnchanged) {
  const EncodeFailCase& c = GetParam();
  const BYTE abOne[1] = {0x41};
  std::wstring wstrText = L"unchanged";
  EXPECT_EQ(Base64EncodeW(c.bNullSource ? nullptr : abOne, c.dwLen, wstrText), kBase64Fail);
  EXPECT_EQ(wstrText, L"unchanged");
}

INSTANTIATE_TEST_SUITE_P(Inputs, Base64EncodeFails,
                         ::testing::Values(EncodeFailCase{"NullSource", true, 1},
                                           EncodeFailCase{"ZeroLength", false, 0},
                                           EncodeFailCase{"NullAndZero", true, 0},
                                           EncodeFailCase{"TextBeyondInt", false, 0xC0000000u},
                                           EncodeFailCase{"TextBeyond32Bits", false, 0xFFFFFFFFu}),
                         [](const ::testing::TestParamInfo<EncodeFailCase>& info) {
                           return info.param.pszName;
                         });

struct DecodeCase {
  const char* pszName;
  const wchar_t* pwszText;
  DWORD dwSizeReported;  // by the sizing call
  const char* pszBytes;  // what the second call writes
};

class Base64DecodeTwoCalls : public ::testing::TestWithParam<DecodeCase> {};

// Sizing call with no destination, then the decode into a buffer of that size.
TEST_P(Base64DecodeTwoCalls, SizesThenWrites) {
  const DecodeCase& c = GetParam();
  BYTE* pNone = nullptr;
  DWORD dwLen = 0;
  ASSERT_EQ(Base64DecodeW(c.pwszText, &pNone, &dwLen), kBase64BufferTooSmall);
  EXPECT_EQ(dwLen, c.dwSizeReported);

  std::vector<BYTE> vecBuf(dwLen + 1, 0xEE);
  BYTE* pBuf = vecBuf.data();
  ASSERT_EQ(Base64DecodeW(c.pwszText, &pBuf, &dwLen), 0);
  EXPECT_EQ(pBuf, vecBuf.data());  // the caller's pointer is never written
  ASSERT_EQ(dwLen, std::strlen(c.pszBytes));
  EXPECT_EQ(std::memcmp(vecBuf.data(), c.pszBytes, dwLen), 0);
  EXPECT_EQ(vecBuf[c.dwSizeReported], 0xEE);  // nothing past the reported size
}

INSTANTIATE_TEST_SUITE_P(Texts, Base64DecodeTwoCalls,
                         ::testing::Values(DecodeCase{"OneByte", L"YQ==", 1, "a"},
                                           DecodeCase{"TwoBytes", L"YWI=", 2, "ab"},
                                           DecodeCase{"ThreeBytes", L"YWJj", 3, "abc"},
                                           DecodeCase{"FourBytes", L"YWJjZA==", 4, "abcd"},
                                           // Six characters without padding: 5 reported, 3 written.
                                           DecodeCase{"UnpaddedSix", L"YWJjZA", 5, "abc"}),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) {
                           return info.param.pszName;
                         });

TEST(Base64Decode, ShortBufferReportsSizeAndWritesNothing) {
  BYTE abBuf[1] = {0xEE};
  BYTE* pBuf = abBuf;
  DWORD dwLen = 1;
  EXPECT_EQ(Base64DecodeW(L"YWI=", &pBuf, &dwLen), kBase64BufferTooSmall);
  EXPECT_EQ(dwLen, 2u);
  EXPECT_EQ(abBuf[0], 0xEE);
}

TEST(Base64Decode, TextWithoutBase64CharactersGivesZeroBytes) {
  BYTE* pNone = nullptr;
  DWORD dwLen = 7;
  EXPECT_EQ(Base64DecodeW(L"\n", &pNone, &dwLen), 0);
  EXPECT_EQ(dwLen, 0u);
}

struct InvalidCase {
  const char* pszName;
  const wchar_t* pwszText;
};

class Base64DecodeInvalid : public ::testing::TestWithParam<InvalidCase> {};

// Not acceptable to the codec: its invalid-character code, length untouched,
// nothing written, in the sizing call and in the decode alike.
TEST_P(Base64DecodeInvalid, ReturnsCodecCodeAndWritesNothing) {
  const wchar_t* pwszText = GetParam().pwszText;
  BYTE* pNone = nullptr;
  DWORD dwLen = 0;
  EXPECT_EQ(Base64DecodeW(pwszText, &pNone, &dwLen), kBase64InvalidCharacter);
  EXPECT_EQ(dwLen, 0u);

  std::vector<BYTE> vecBuf(16, 0xEE);
  BYTE* pBuf = vecBuf.data();
  dwLen = 16;
  EXPECT_EQ(Base64DecodeW(pwszText, &pBuf, &dwLen), kBase64InvalidCharacter);
  EXPECT_EQ(dwLen, 16u);
  EXPECT_EQ(vecBuf, std::vector<BYTE>(16, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Texts, Base64DecodeInvalid,
                         ::testing::Values(InvalidCase{"Punctuation", L"YW!="},
                                           InvalidCase{"NonAscii", L"YW\u00e9="},
                                           InvalidCase{"OutsideBmp", L"YQ\U0001F600=="},
                                           InvalidCase{"SpaceInside", L"YW I="},
                                           InvalidCase{"ThreePaddingSigns", L"YQ==="},
                                           InvalidCase{"DataAfterPadding", L"YQ==YQ=="}),
                         [](const ::testing::TestParamInfo<InvalidCase>& info) {
                           return info.param.pszName;
                         });

struct EmptyArgCase {
  const char* pszName;
  const wchar_t* pwszText;
  bool bNullBufferPointer;
  bool bNullLength;
};

class Base64DecodeEmptyArguments : public ::testing::TestWithParam<EmptyArgCase> {};

TEST_P(Base64DecodeEmptyArguments, FailWithoutCallingTheCodec) {
  const EmptyArgCase& c = GetParam();
  BYTE* pNone = nullptr;
  DWORD dwLen = 5;
  EXPECT_EQ(Base64DecodeW(c.pwszText, c.bNullBufferPointer ? nullptr : &pNone,
                          c.bNullLength ? nullptr : &dwLen),
            kBase64Fail);
  EXPECT_EQ(dwLen, 5u);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Base64DecodeEmptyArguments,
                         ::testing::Values(EmptyArgCase{"EmptyText", L"", false, false},
                                           EmptyArgCase{"NullBufferPointer", L"YQ==", true, false},
                                           EmptyArgCase{"NullLength", L"YQ==", false, true}),
                         [](const ::testing::TestParamInfo<EmptyArgCase>& info) {
                           return info.param.pszName;
                         });

// The bytes of a text, by the sizing call and the decode; empty when either fails.
std::vector<BYTE> DecodeAll(const std::wstring& wstrText) {
  BYTE* pNone = nullptr;
  DWORD dwLen = 0;
  if (Base64DecodeW(wstrText, &pNone, &dwLen) != kBase64BufferTooSmall) return {};
  std::vector<BYTE> vecOut(dwLen);
  BYTE* pOut = vecOut.data();
  if (Base64DecodeW(wstrText, &pOut, &dwLen) != 0) return {};
  vecOut.resize(dwLen);
  return vecOut;
}

TEST(Base64, RoundTripsArbitraryBytes) {
  std::mt19937 rng(42);
  for (size_t n : {1u, 2u, 3u, 57u, 255u, 4096u, 65537u}) {
    std::vector<BYTE> vecSrc(n);
    for (auto& b : vecSrc) b = static_cast<BYTE>(rng());
    std::wstring wstrText;
    ASSERT_EQ(Base64EncodeW(vecSrc.data(), static_cast<DWORD>(n), wstrText), 0);
    EXPECT_EQ(DecodeAll(wstrText), vecSrc) << n << " bytes";
  }
}

}  // namespace

namespace {

// Texts longer than one encoding piece (3072 bytes): the pieces join into
// the one standard text, padded at its end only, and the text in transit
// memory is the same text.
TEST(Base64, LongSourcesEncodeInPiecesThatJoin) {
  std::mt19937 rng(7);
  for (size_t n : {3071u, 3072u, 3073u, 6145u, (1u << 20) + 1}) {
    SCOPED_TRACE(n);
    std::vector<BYTE> vecSrc(n);
    for (auto& b : vecSrc) b = static_cast<BYTE>(rng());
    std::wstring wstrText;
    ASSERT_EQ(Base64EncodeW(vecSrc.data(), static_cast<DWORD>(n), wstrText), 0);
    ASSERT_EQ(wstrText.size(), 4 * ((n + 2) / 3));
    const size_t nPad = (3 - n % 3) % 3;
    EXPECT_EQ(std::wstring::npos, wstrText.substr(0, wstrText.size() - nPad).find(L'='));
    EXPECT_EQ(std::wstring(nPad, L'='), wstrText.substr(wstrText.size() - nPad));
    GenLib::TTransitWText transit;
    ASSERT_EQ(Base64EncodeW(vecSrc.data(), static_cast<DWORD>(n), transit), 0);
    EXPECT_TRUE(std::wstring(transit.begin(), transit.end()) == wstrText);
    EXPECT_TRUE(DecodeAll(wstrText) == vecSrc);  // no 1-MiB dump on failure
  }
}

// A delivered text kept as one byte per character decodes to what the wide
// text decodes to, result code and bytes alike; a character beyond ASCII
// never turns into a Base64 character (0x141 and 0x4151 end in 'A' and 'Q').
TEST(Base64, BytesOfAWideTextDecodeAsTheWideTextDoes) {
  const wchar_t* const texts[] = {L"YWJj",      L"YWJjZA==",       L"YWJjZA",    L" YWJj\r\nZA==",
                                  L"\n",        L"YW!=",           L"YW\u00e9=", L"YWJ\u0141",
                                  L"YW\u4151=", L"YQ\U0001F600==", L"YQ==YQ=="};
  for (const wchar_t* pwszText : texts) {
    const std::wstring wstrText(pwszText);
    SCOPED_TRACE(testing::Message() << "text of " << wstrText.size() << " characters");
    std::string strBytes(wstrText.size(), '\0');
    Base64BytesFromWide(wstrText.data(), wstrText.size(), &strBytes[0]);
    BYTE* pNone = nullptr;
    DWORD dwWide = 0, dwBytes = 0;
    const int32_t nWide = Base64DecodeW(wstrText, &pNone, &dwWide);
    ASSERT_EQ(Base64DecodeBytes(strBytes.data(), strBytes.size(), &pNone, &dwBytes), nWide);
    EXPECT_EQ(dwBytes, dwWide);
    if (nWide != kBase64BufferTooSmall) continue;
    std::vector<BYTE> vecWide(dwWide, 0xEE), vecBytes(dwBytes, 0xEE);
    BYTE* pWide = vecWide.data();
    BYTE* pBytes = vecBytes.data();
    ASSERT_EQ(Base64DecodeW(wstrText, &pWide, &dwWide), 0);
    ASSERT_EQ(Base64DecodeBytes(strBytes.data(), strBytes.size(), &pBytes, &dwBytes), 0);
    EXPECT_EQ(dwBytes, dwWide);
    EXPECT_EQ(vecBytes, vecWide);
  }
  BYTE* pNone = nullptr;
  DWORD dwLen = 5;
  EXPECT_EQ(Base64DecodeBytes("", 0, &pNone, &dwLen), kBase64Fail);
  EXPECT_EQ(Base64DecodeBytes(nullptr, 4, &pNone, &dwLen), kBase64Fail);
  EXPECT_EQ(dwLen, 5u);
}

}  // namespace
