// Text helpers of the NATS transport: wide text to UTF-8 and back, the
// subject of a topic, server lists safe to print, and its settings.
//
// Wide text is UTF-32 on POSIX and UTF-16 on Windows (WCHAR is wchar_t on
// both); the same text gives the same UTF-8 on either. Encoding is strict:
// a surrogate or a value past U+10FFFF fails rather than being changed, so a
// text either travels exactly or not at all. Decoding is lenient: bytes that
// are not UTF-8 (from a foreign publisher) become U+FFFD. No exceptions
// leave these functions; allocation failure (or a text longer than a string
// holds) gives false.
#pragma once

#include <string>
#include <vector>

#include "bus/VexacApi.h"

namespace tavrovexac {

bool WideToUtf8(const WCHAR* pwsz, size_t cch, std::string* pstrOut);
bool Utf8ToWide(const char* psz, size_t cb, std::wstring* pwstrOut);

// "vexa.{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string SubjectOf(const GUID& guidTopic);

// Splits a comma-separated server list, trimming blanks; empty items dropped.
std::vector<std::string> SplitServers(const std::string& strList);

// True when the URL starts with nats:// or tls:// and names a host.
bool IsNatsUrl(const std::string& strUrl);

// The URL without user information ("nats://user:pw@h:1" -> "nats://***@h:1").
std::string RedactUrl(const std::string& strUrl);

// Text from elsewhere (a server's) made safe to print on a line of ours:
// every byte outside printable ASCII becomes '?', and past cbMax bytes it is
// cut and ends in "...".
std::string PrintableText(const std::string& str, size_t cbMax = 300);

// The environment variable's value; empty when it is unset.
std::string Setting(const char* pszName);

}  // namespace tavrovexac
