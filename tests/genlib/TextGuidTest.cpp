// AnsiToWide / WideToAnsi, GuidToString / IsValidGuid.
#include <gtest/gtest.h>

#include <string>

#include "genlib/GuidText.h"
#include "genlib/TextConv.h"

namespace {

// Table-driven tests that run text and GUIDs through the GenLib converters. Each row of a case
// table becomes one test: the text rows are converted in both directions and compared with the
// other column, and the GUID rows are formatted, compared with the braced text and then checked
// for validity. Texts with a zero inside are tested apart from the table, because there the output
// is shorter than the input.
struct TextCase {
  const char* pszName;
  std::string strAnsi;
  std::wstring wstrWide;
};

class TextConversion : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextConversion, ConvertsBothWays) {
  const TextCase& c = GetParam();
  // Both outputs start with old content, so the Empty row proves that a conversion replaces the
  // target even when there is nothing to write.
  std::wstring wstrOut = L"previous";
  ASSERT_TRUE(GenLib::AnsiToWide(c.strAnsi, wstrOut));
  EXPECT_EQ(wstrOut, c.wstrWide);
  std::string strOut = "previous";
  ASSERT_TRUE(GenLib::WideToAnsi(c.wstrWide, strOut));
  EXPECT_EQ(strOut, c.strAnsi);
}

// The narrow side is UTF-8: the euro sign takes three bytes for one wide character, the last row
// four bytes for a character above U+FFFF.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextConversion,
    ::testing::Values(TextCase{"Empty", "", L""}, TextCase{"Ascii", "YWJjZA==", L"YWJjZA=="},
                      TextCase{"Latin", "caf\xC3\xA9", L"caf\u00e9"},
                      TextCase{"Euro", "\xE2\x82\xAC", L"\u20ac"},
                      TextCase{"OutsideBmp", "\xF0\x9F\x98\x80", L"\U0001F600"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.pszName; });

TEST(TextConversion, EmbeddedZeroCutsTheText) {
  std::wstring wstrOut;
  // The explicit length 5 keeps the zero and "cd" in the input; built from the pointer alone, the
  // string would already end at "ab".
  ASSERT_TRUE(GenLib::AnsiToWide(std::string("ab\0cd", 5), wstrOut));
  EXPECT_EQ(wstrOut, L"ab");
  std::string strOut;
  ASSERT_TRUE(GenLib::WideToAnsi(std::wstring(L"ab\0cd", 5), strOut));
  EXPECT_EQ(strOut, "ab");
}

struct GuidCase {
  const char* pszName;
  GUID guid;
  const wchar_t* pwszText;
  bool bValid;
};

class GuidText : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidText, FormatsAndChecks) {
  const GuidCase& c = GetParam();
  std::wstring wstrText;
  ASSERT_TRUE(GenLib::GuidToString(c.guid, wstrText));
  EXPECT_EQ(wstrText, c.pwszText);
  EXPECT_EQ(GenLib::IsValidGuid(c.guid), c.bValid);
}

// Only the all-zero GUID is invalid here; one bit in the first field or the last byte is enough to
// make it valid. Mixed shows that digits come out in upper case and that the first two of the
// eight bytes form the fourth group, 9C0D.
INSTANTIATE_TEST_SUITE_P(
    Guids, GuidText,
    ::testing::Values(
        GuidCase{"Zero",
                 {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
                 L"{00000000-0000-0000-0000-000000000000}",
                 false},
        GuidCase{"Mixed",
                 {0x12AB34CDu, 0x56EF, 0x7a8b, {0x9c, 0x0d, 0x1e, 0x2f, 0x3a, 0x4b, 0x5c, 0x6d}},
                 L"{12AB34CD-56EF-7A8B-9C0D-1E2F3A4B5C6D}",
                 true},
        GuidCase{"LastByteOnly",
                 {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}},
                 L"{00000000-0000-0000-0000-000000000001}",
                 true},
        GuidCase{"FirstFieldOnly",
                 {0x80000000u, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
                 L"{80000000-0000-0000-0000-000000000000}",
                 true},
        GuidCase{"AllOnes",
                 {0xFFFFFFFFu, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                 L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
                 true}),
    [](const ::testing::TestParamInfo<GuidCase>& info) { return info.param.pszName; });

}  // namespace
