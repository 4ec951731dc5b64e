// The NATS transport's text helpers: wide text to UTF-8 and back, subjects,
// server lists and what of a URL may be printed.
#include <gtest/gtest.h>

#include <vector>

#include "NatsText.h"

namespace {

using namespace tavrovexac;

TEST(NatsText, WideTextComesBackTheSame) {
  // The last case is built with an explicit length of 3, because a plain literal would end at its
  // embedded null and never test that the null survives both directions.
  const std::wstring cases[] = {L"", L"QUJD+/==", L"grüße", L"\u20AC\uFFFD\U0001F600",
                                std::wstring(L"a\0b", 3)};
  for (const std::wstring& text : cases) {
    std::string utf8;
    ASSERT_TRUE(WideToUtf8(text.data(), text.size(), &utf8));
    std::wstring back;
    ASSERT_TRUE(Utf8ToWide(utf8.data(), utf8.size(), &back));
    EXPECT_EQ(text, back);
  }
  // The same UTF-8 from 32-bit (POSIX) and 16-bit (Windows, a surrogate
  // pair for U+1F600) wide text.
  const std::wstring wide = L"\u00E9\U0001F600";
  EXPECT_EQ(sizeof(WCHAR) == 2 ? 3u : 2u, wide.size());
  std::string utf8;
  ASSERT_TRUE(WideToUtf8(wide.data(), wide.size(), &utf8));
  // C3 A9 is U+00E9 and F0 9F 98 80 is U+1F600. A surrogate pair encoded half by half would give
  // six bytes in place of these last four.
  EXPECT_EQ("\xC3\xA9\xF0\x9F\x98\x80", utf8);
}

TEST(NatsText, WideTextWithoutUtf8FormIsRefused) {
  // Lone or reversed surrogates, and (where a WCHAR holds it) a value
  // past U+10FFFF.
  std::vector<std::vector<uint32_t>> cases = {
      {'a', 0xD800}, {0xDFFF, 'a'}, {0xD800, 'a'}, {0xDC00, 0xD800}, {0xD83D, 0xD83D, 0xDE00}};
  // Cut to 16 bits, 0x110000 would become 0 and the case would turn into valid text, so it is
  // added only for a 32-bit WCHAR.
  if (sizeof(WCHAR) == 4) cases.push_back({0x110000, 'a'});
  for (const auto& units : cases) {
    std::wstring text;
    for (uint32_t u : units) text.push_back(static_cast<WCHAR>(u));
    // The marker text shows that a refused conversion leaves the caller's string alone.
    std::string utf8 = "unchanged";
    EXPECT_FALSE(WideToUtf8(text.data(), text.size(), &utf8)) << std::hex << units[0];
    EXPECT_EQ("unchanged", utf8);
  }
}

TEST(NatsText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The first literal is split because \xFF directly followed by b would be read as one longer hex
  // escape.
  struct Case {
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"a\xFF"
       "b",
       L"a\uFFFDb"},
      {"\xC3", L"\uFFFD"},                                // cut short
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    std::wstring wide;
    // Malformed bytes do not fail this direction, unlike WideToUtf8. The call succeeds and the
    // damage shows as U+FFFD, one for each bad byte in these cases.
    ASSERT_TRUE(Utf8ToWide(c.bytes.data(), c.bytes.size(), &wide));
    EXPECT_EQ(c.wide, wide);
  }
}

// A text with more bytes than a wide string can hold characters (on 32-bit
// Windows a 2^29 + 16-byte message already is one) is refused before a
// byte is read, rather than thrown at the caller. The size is checked first,
// so one byte stands for the text here.
TEST(NatsText, UTF8TooLargeForAWideStringIsRefused) {
  const char byte = 'x';
  std::wstring out = L"unchanged";
  EXPECT_FALSE(Utf8ToWide(&byte, std::wstring().max_size() + 1, &out));
  EXPECT_EQ(L"unchanged", out);
}

TEST(NatsText, ServerTextIsPrintedAsShortPrintableAscii) {
  struct Case {
    std::string text;
    std::string printed;
  } cases[] = {
      {"Authorization Violation", "Authorization Violation"},
      {"\x1b[31mred\x1b[0m\nnext line\r", "?[31mred?[0m?next line?"},
      {std::string("a\0b\x7f\xc3\xa9", 6), "a?b???"},
      {std::string(300, 'x') + "y", std::string(300, 'x') + "..."},
      {std::string(300, 'x'), std::string(300, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, PrintableText(c.text)) << c.text;
  EXPECT_EQ("abc...", PrintableText("abcdef", 3));
}

TEST(NatsText, SubjectNamesTheTopicsGuid) {
  const GUID topic = {
      0x6B29FC40u, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  // The fourth group is the first two bytes of the GUID's final array, B3 and 1D, and the last
  // group is the other six.
  EXPECT_EQ("vexa.{6B29FC40-CA47-1067-B31D-00DD010662DA}", SubjectOf(topic));
}

TEST(NatsText, ServerLists) {
  // Blanks around an entry are trimmed and empty entries dropped, so the double and the trailing
  // comma add nothing.
  EXPECT_EQ((std::vector<std::string>{"nats://a:1", "tls://b:2"}),
            SplitServers(" nats://a:1 ,, tls://b:2 ,"));
  EXPECT_TRUE(SplitServers("").empty());
  struct Case {
    const char* pszUrl;
    bool bNats;
    const char* pszPrinted;
  } cases[] = {
      {"nats://127.0.0.1:4222", true, "nats://127.0.0.1:4222"},
      {"tls://host", true, "tls://host"},
      {"nats://user:pw@host:4222", true, "nats://***@host:4222"},
      {"nats://tok@en@host:1", true, "nats://***@host:1"},
      {"http://host:4222", false, "http://host:4222"},
      {"nats://", false, "nats://"},
      {"nats://:4222", false, "nats://:4222"},
      {"nats://a b:1", false, "nats://a b:1"},
      {"127.0.0.1:4222", false, "127.0.0.1:4222"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bNats, IsNatsUrl(c.pszUrl)) << c.pszUrl;
    EXPECT_EQ(c.pszPrinted, RedactUrl(c.pszUrl)) << c.pszUrl;
  }
}

}  // namespace
