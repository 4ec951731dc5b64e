// Parser of the .reg export format (see registry_file.h).
#include "compat/posix/registry_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <new>

#include "compat/posix/errors.h"
#include "compat/posix/registry.h"
#include "compat/posix/trust.h"
#include "compat/posix/utf.h"

namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
// Lower case because it is compared with a root name that has already been folded.
constexpr wchar_t kLocalMachine[] = L"hkey_local_machine";
// 16 MiB; a file of exactly this size is still read.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

// Malformed input unwinds the parser through this result.
struct Malformed {};

// Folds ASCII letters alone, so names that differ in the case of other letters stay different
// keys.
wchar_t FoldChar(wchar_t ch) { return (ch >= L'A' && ch <= L'Z') ? ch - L'A' + L'a' : ch; }

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// Also drops '\r', which SkipBlanks does not skip.
std::string TrimRight(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && (IsBlank(s[n - 1]) || s[n - 1] == '\r')) --n;
  return s.substr(0, n);
}

// Returns s.size() when nothing but blanks is left, which callers test before they index the
// string.
size_t SkipBlanks(const std::string& s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Strict UTF-8 to wide text (one WCHAR per code point): the platform
// layer's decoder, with invalid input unwinding the parser.
std::wstring StrictWide(const std::string& s) {
  // Decodes twice: the first pass has no output buffer and yields the length and the validity, the
  // second fills a string of exactly that length.
  bool bInvalid = false;
  const size_t cch = compat::DecodeUtf8(s.data(), s.size(), nullptr, 0, &bInvalid);
  if (bInvalid) throw Malformed();
  std::wstring out(cch, L'\0');
  if (cch != 0) compat::DecodeUtf8(s.data(), s.size(), &out[0], cch, &bInvalid);
  return out;
}

// Copies the terminator as well, so "ab" adds three WCHARs and an empty string adds one.
void AppendWide(std::vector<BYTE>& vecData, const std::wstring& wstrText) {
  const BYTE* p = reinterpret_cast<const BYTE*>(wstrText.c_str());
  vecData.insert(vecData.end(), p, p + (wstrText.size() + 1) * sizeof(WCHAR));
}

// UTF-16LE bytes (as Windows stores REG_SZ-like data) to WCHAR data; an
// unpaired surrogate becomes U+FFFD.
std::vector<BYTE> Utf16LeToWideData(const std::vector<BYTE>& vecBytes) {
  // Two bytes make one unit, so an odd count cannot be UTF-16.
  if (vecBytes.size() % 2 != 0) throw Malformed();
  std::vector<BYTE> out;
  const size_t nUnits = vecBytes.size() / 2;
  auto unit = [&](size_t k) {
    return static_cast<uint32_t>(vecBytes[2 * k] | (vecBytes[2 * k + 1] << 8));
  };
  for (size_t k = 0; k < nUnits; ++k) {
    uint32_t cp = unit(k);
    if (cp >= 0xD800 && cp <= 0xDBFF && k + 1 < nUnits && unit(k + 1) >= 0xDC00 &&
        unit(k + 1) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of k consumes the
      // second half of the pair, which would otherwise be taken for an unpaired surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
      ++k;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    // No terminator is added here, unlike in AppendWide: the data ends in one if the byte list
    // did.
    const WCHAR wch = static_cast<WCHAR>(cp);
    const BYTE* p = reinterpret_cast<const BYTE*>(&wch);
    out.insert(out.end(), p, p + sizeof(WCHAR));
  }
  return out;
}

// The -1 for other characters is what ends the digit loops of the parser.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// pszWord must be in lower case, since just the text is folded. i must not exceed s.size(), or the
// unsigned subtraction would wrap.
bool StartsWithNoCase(const std::string& s, size_t i, const char* pszWord) {
  const size_t n = std::strlen(pszWord);
  if (s.size() - i < n) return false;
  for (size_t k = 0; k < n; ++k) {
    char ch = s[i + k];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != pszWord[k]) return false;
  }
  return true;
}

// Splits the text once, then walks it with a line cursor. Run sends each section line to Section
// and each value line to ValueLine, passing along the value map that Section chose. HexList moves
// the same cursor when a list continues, so Run resumes after the lines it consumed. Any error
// throws Malformed, which leaves the registry passed in partly filled.
class Parser {
 public:
  explicit Parser(const std::string& strText) { SplitLines(strText); }

  void Run(CompatRegistry& reg) {
    size_t n = 0;
    // The header is the first line that is not empty.
    while (n < m_vecLines.size() && TrimRight(m_vecLines[n]).empty()) ++n;
    // The header must match exactly in case and start in the first column; trailing blanks are
    // ignored.
    if (n == m_vecLines.size() || TrimRight(m_vecLines[n]) != kHeader) throw Malformed();
    m_nLine = n + 1;

    bool bInSection = false;
    CompatRegValues* pValues = nullptr;  // null: a section that is skipped
    while (m_nLine < m_vecLines.size()) {
      // The cursor moves on before the line is handled, because HexList expects it to point at the
      // following line.
      const std::string strLine = m_vecLines[m_nLine++];
      const size_t i = SkipBlanks(strLine, 0);
      // TrimRight catches a line that holds just a stray '\r', as "\r\r\n" leaves after SplitLines
      // has taken one away.
      if (i == strLine.size() || strLine[i] == ';' || TrimRight(strLine).empty()) continue;
      if (strLine[i] == '[') {
        pValues = Section(reg, TrimRight(strLine.substr(i)));
        bInSection = true;
        continue;
      }
      // A value before the first section belongs to no key.
      if (!bInSection) throw Malformed();
      ValueLine(strLine, i, pValues);
    }
  }

 private:
  void SplitLines(const std::string& strText) {
    size_t nStart = 0;
    // A byte order mark may precede the header.
    if (strText.compare(0, 3, "\xEF\xBB\xBF") == 0) nStart = 3;
    // The bound is inclusive, so "a\n" gives "a" and an empty last line, and empty text gives one
    // empty line. The loop ends because nStart becomes size() + 1 after the last line.
    while (nStart <= strText.size()) {
      size_t nEnd = strText.find('\n', nStart);
      if (nEnd == std::string::npos) nEnd = strText.size();
      std::string strLine = strText.substr(nStart, nEnd - nStart);
      if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
      m_vecLines.push_back(strLine);
      nStart = nEnd + 1;
    }
  }

  // "[HKEY_...\path]" or "[-HKEY_...\path]". Returns the key's values, or
  // null for a removed key or another root (its lines are checked, then dropped).
  CompatRegValues* Section(CompatRegistry& reg, const std::string& strLine) {
    if (strLine.size() < 2 || strLine.back() != ']') throw Malformed();
    std::string strPath = strLine.substr(1, strLine.size() - 2);
    const bool bRemove = !strPath.empty() && strPath[0] == '-';
    if (bRemove) strPath.erase(0, 1);
    // Converted before the root is looked at, so invalid UTF-8 is refused even in a section that
    // will be skipped.
    const std::wstring wstrPath = CompatRegFold(StrictWide(strPath));

    // "[HKEY_LOCAL_MACHINE\Software\A]" splits into the root "hkey_local_machine" and the key
    // "software\a". Without a backslash the whole text is the root and the key is the empty path.
    const size_t nSep = wstrPath.find(L'\\');
    const std::wstring wstrRoot = wstrPath.substr(0, nSep);
    std::wstring wstrRel = nSep == std::wstring::npos ? L"" : wstrPath.substr(nSep + 1);
    static const wchar_t* const kOtherRoots[] = {L"hkey_current_user", L"hkey_classes_root",
                                                 L"hkey_users", L"hkey_current_config"};
    if (wstrRoot != kLocalMachine) {
      for (const wchar_t* pwszRoot : kOtherRoots) {
        if (wstrRoot == pwszRoot) return nullptr;
      }
      throw Malformed();
    }
    std::wstring wstrKey;
    if (!CompatRegNormalisePath(wstrRel, &wstrKey)) throw Malformed();
    if (bRemove) {
      RemoveKey(reg, wstrKey);
      return nullptr;
    }
    // The lookup creates the entry, so a section without values still makes its key exist. A
    // repeated section gets the same map, and its later values replace earlier ones of the same
    // name.
    return &reg.mapKeys[wstrKey];
  }

  // Erases the key and everything below it: "a" takes "a" and "a\b" but leaves "ab", since a
  // backslash must follow the prefix. An empty path clears the whole map.
  static void RemoveKey(CompatRegistry& reg, const std::wstring& wstrKey) {
    for (auto it = reg.mapKeys.begin(); it != reg.mapKeys.end();) {
      const std::wstring& k = it->first;
      const bool bUnder =
          wstrKey.empty() || k == wstrKey ||
          (k.size() > wstrKey.size() && k.compare(0, wstrKey.size(), wstrKey) == 0 &&
           k[wstrKey.size()] == L'\\');
      it = bUnder ? reg.mapKeys.erase(it) : std::next(it);
    }
  }

  // Name=data; pValues null drops the value after checking it.
  void ValueLine(const std::string& strLine, size_t i, CompatRegValues* pValues) {
    // Stays empty for "@", so the default value is stored under the empty name.
    std::wstring wstrName;
    if (strLine[i] == '@') {
      ++i;
    } else if (strLine[i] == '"') {
      wstrName = QuotedText(strLine, i);
      if (wstrName.empty()) throw Malformed();  // "" is not a name; @ is the default
    } else {
      throw Malformed();
    }
    i = SkipBlanks(strLine, i);
    if (i == strLine.size() || strLine[i] != '=') throw Malformed();
    i = SkipBlanks(strLine, i + 1);

    CompatRegValue value;
    bool bRemove = false;
    if (i < strLine.size() && strLine[i] == '"') {
      value.dwType = REG_SZ;
      // QuotedText moves i past the closing quote, which the end-of-line check below relies on.
      AppendWide(value.vecData, QuotedText(strLine, i));
      EndOfLine(strLine, i);
    } else if (i < strLine.size() && strLine[i] == '-') {
      bRemove = true;
      // A bare '-' as data deletes the value.
      EndOfLine(strLine, i + 1);
    } else if (StartsWithNoCase(strLine, i, "dword:")) {
      value.dwType = REG_DWORD;
      const DWORD dw = DwordText(strLine, i + 6);
      // Stored in the machine's own byte order, so a reader can copy the bytes straight into a
      // DWORD.
      const BYTE* p = reinterpret_cast<const BYTE*>(&dw);
      value.vecData.assign(p, p + sizeof(dw));
    } else if (StartsWithNoCase(strLine, i, "hex:")) {
      value.dwType = REG_BINARY;
      value.vecData = HexList(strLine, i + 4);
    } else if (StartsWithNoCase(strLine, i, "hex(")) {
      i += 4;
      DWORD dwType = 0;
      int nDigits = 0;
      for (; i < strLine.size() && HexDigit(strLine[i]) >= 0; ++i, ++nDigits) {
        dwType = dwType * 16 + static_cast<DWORD>(HexDigit(strLine[i]));
      }
      // Eight hex digits fill a DWORD. A longer run may wrap dwType in the loop, but it is refused
      // here before the type is used.
      if (nDigits == 0 || nDigits > 8 || !StartsWithNoCase(strLine, i, "):")) throw Malformed();
      value.dwType = dwType;
      value.vecData = HexList(strLine, i + 2);
      // Text types are stored by Windows as UTF-16LE; here text is WCHAR.
      if (dwType == REG_SZ || dwType == REG_EXPAND_SZ || dwType == REG_MULTI_SZ) {
        // Done after the whole list is gathered, because a surrogate pair may be split across
        // continued lines.
        value.vecData = Utf16LeToWideData(value.vecData);
      } else if (dwType == REG_DWORD && value.vecData.size() != sizeof(DWORD)) {
        throw Malformed();
      }
    } else {
      throw Malformed();
    }

    // Checked this late so that a skipped section's continuation lines are consumed too; otherwise
    // Run would take them for new value lines.
    if (pValues == nullptr) return;
    const std::wstring wstrKey = CompatRegFold(wstrName);
    if (bRemove) {
      // Erasing a name that is not there changes nothing.
      pValues->erase(wstrKey);
    } else {
      (*pValues)[wstrKey] = std::move(value);
    }
  }

  // A quoted string at s[i] with \\ and \" escapes; i ends after the quote.
  static std::wstring QuotedText(const std::string& s, size_t& i) {
    // Collects raw bytes and converts them in one go, since a UTF-8 character can span several of
    // them. On entry i is at the opening quote.
    std::string strRaw;
    for (++i; i < s.size(); ++i) {
      const char ch = s[i];
      if (ch == '"') {
        ++i;
        return StrictWide(strRaw);
      }
      if (ch == '\\') {
        if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) throw Malformed();
        // Taking the escaped character here keeps \" from ending the string: a\"b reads as a"b.
        strRaw.push_back(s[++i]);
      } else {
        strRaw.push_back(ch);
      }
    }
    throw Malformed();  // no closing quote
  }

  static void EndOfLine(const std::string& s, size_t i) {
    // A comment after the data counts as an error too.
    if (SkipBlanks(s, i) != s.size()) throw Malformed();
  }

  static DWORD DwordText(const std::string& s, size_t i) {
    DWORD dw = 0;
    int nDigits = 0;
    for (; i < s.size() && HexDigit(s[i]) >= 0; ++i, ++nDigits) {
      dw = dw * 16 + static_cast<DWORD>(HexDigit(s[i]));
    }
    // At least one digit must follow the colon directly, so "dword: 1" is refused while "dword:a"
    // gives 10.
    if (nDigits == 0 || nDigits > 8) throw Malformed();
    EndOfLine(s, i);
    return dw;
  }

  // "01,02,\" (continued on the next line) "03". Empty lists are allowed.
  std::vector<BYTE> HexList(std::string strLine, size_t i) {
    // strLine is the method's own copy, because a continuation replaces it with the next line.
    std::vector<BYTE> vecBytes;
    i = SkipBlanks(strLine, i);
    if (i == strLine.size()) return vecBytes;
    for (;;) {
      int nValue = 0;
      int nDigits = 0;
      // A byte has at most two digits; refuse a longer run before its value
      // could overflow.
      for (; i < strLine.size() && HexDigit(strLine[i]) >= 0; ++i, ++nDigits) {
        if (nDigits == 2) throw Malformed();
        nValue = nValue * 16 + HexDigit(strLine[i]);
      }
      if (nDigits == 0) throw Malformed();
      vecBytes.push_back(static_cast<BYTE>(nValue));
      i = SkipBlanks(strLine, i);
      // A list ends at a line whose last byte has no comma after it.
      if (i == strLine.size()) return vecBytes;
      if (strLine[i] != ',') throw Malformed();
      i = SkipBlanks(strLine, i + 1);
      if (i < strLine.size() && strLine[i] == '\\' &&
          SkipBlanks(strLine, i + 1) == strLine.size()) {
        // A continuation needs a line to continue on; at the end of the text there is none.
        if (m_nLine >= m_vecLines.size()) throw Malformed();
        strLine = m_vecLines[m_nLine++];
        i = SkipBlanks(strLine, 0);
      }
      if (i == strLine.size()) throw Malformed();  // a comma ends nothing
    }
  }

  std::vector<std::string> m_vecLines;
  // Index of the next unread line, shared by Run and HexList.
  size_t m_nLine = 0;
};

}  // namespace

std::string CompatRegistryFilePath() {
  const char* pszPath = getenv("VEXAEP_REGISTRY");
  // An empty variable counts as unset. The environment is read on each call, so a change applies
  // to the next one.
  if (pszPath == nullptr || pszPath[0] == '\0') return "/etc/vexaep/registry.reg";
  return pszPath;
}

std::wstring CompatRegFold(const std::wstring& wstrText) {
  std::wstring out(wstrText);
  for (wchar_t& ch : out) ch = FoldChar(ch);
  return out;
}

bool CompatRegNormalisePath(const std::wstring& wstrPath, std::wstring* pwstrOut) {
  std::wstring wstr = CompatRegFold(wstrPath);
  while (!wstr.empty() && wstr.back() == L'\\') wstr.pop_back();
  // Trailing backslashes are already gone, so "Software\A\" gives "software\a" and a lone "\"
  // gives the root. A leading or doubled backslash would mean an empty key name. On refusal
  // *pwstrOut is left as it was.
  if (!wstr.empty() && (wstr[0] == L'\\' || wstr.find(L"\\\\") != std::wstring::npos)) {
    return false;
  }
  pwstrOut->swap(wstr);
  return true;
}

bool CompatRegKeyExists(const CompatRegistry& reg, const std::wstring& wstrFoldedPath) {
  // The root exists even when the file has no section for it.
  if (wstrFoldedPath.empty()) return true;
  auto it = reg.mapKeys.lower_bound(wstrFoldedPath);
  // Keys under the path sort right after it ("a" < "a\\b"), but other
  // names may sort between ("a b" < "a\\b"), so look at the run of keys
  // that start with the path.
  for (; it != reg.mapKeys.end(); ++it) {
    const std::wstring& k = it->first;
    // In sorted order the keys sharing the prefix are adjacent, so the first one without it ends
    // the search. A parent counts as existing through its children: "a\b" alone makes "a" exist.
    if (k.compare(0, wstrFoldedPath.size(), wstrFoldedPath) != 0) return false;
    if (k.size() == wstrFoldedPath.size() || k[wstrFoldedPath.size()] == L'\\') return true;
  }
  return false;
}

LONG CompatParseRegistryText(const std::string& strText, CompatRegistry* pReg) {
  try {
    // Parsed into a local registry and swapped in at the end, so *pReg keeps its old content when
    // the text is refused.
    CompatRegistry reg;
    Parser parser(strText);
    parser.Run(reg);
    pReg->mapKeys.swap(reg.mapKeys);
    return ERROR_SUCCESS;
  } catch (const Malformed&) {
    return ERROR_BADDB;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_BADDB;
  }
}

LONG CompatLoadRegistryFile(const std::string& strPath, CompatRegistry* pReg,
                            std::string* pstrRefusal) {
  // The file stands for HKEY_LOCAL_MACHINE, which only administrators may
  // change: it is read only when the trust rule of the product's libraries
  // accepts it.
  CompatTrustVerdict verdict;
  // From here the descriptor is owned by this function, and the paths below all reach the close.
  const int fd = CompatOpenTrustedFile(strPath, true, &verdict);
  if (fd < 0) {
    if (verdict.dwError == ERROR_FILE_NOT_FOUND || verdict.dwError == ERROR_PATH_NOT_FOUND)
      return verdict.dwError;
    // Tested before the access codes, so something other than a regular file is reported as
    // unreadable and leaves no refusal text.
    if (verdict.bNotRegularFile) return ERROR_CANTREAD;
    if (verdict.dwError == ERROR_ACCESS_DENIED || verdict.dwError == ERROR_INVALID_PARAMETER) {
      if (pstrRefusal != nullptr) {
        *pstrRefusal = "registry file " + strPath + " refused: " + verdict.strWhy;
      }
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_CANTOPEN;
  }
  LONG lRet = ERROR_SUCCESS;
  std::string strText;
  struct stat st;
  // Looks at the open descriptor, not the path, so the size and type belong to the file that is
  // read. The limit is checked before memory is reserved for the text.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    lRet = ERROR_CANTREAD;
  } else {
    // The exception is caught here because leaving the function through it would skip the close.
    try {
      strText.resize(static_cast<size_t>(st.st_size));
      size_t nDone = 0;
      while (nDone < strText.size()) {
        // read may deliver less than asked for, so the loop goes on from nDone. Bytes appended
        // after fstat are not read.
        const ssize_t n = read(fd, &strText[nDone], strText.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
      }
      strText.resize(nDone);  // a file that shrank meanwhile reads as what is there
    } catch (const std::bad_alloc&) {
      lRet = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  close(fd);
  if (lRet != ERROR_SUCCESS) return lRet;
  return CompatParseRegistryText(strText, pReg);
}
