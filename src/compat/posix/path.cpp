// Path routines over wide text; either separator is accepted, '/' is written.
#include "compat/posix/path.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <wchar.h>

#include <new>
#include <string>
#include <vector>

#include "compat/posix/errors.h"
#include "compat/posix/utf.h"

namespace {

bool IsSeparator(WCHAR c) { return c == L'/' || c == L'\\'; }

bool IsAsciiLetter(WCHAR c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The root of a path: a leading separator, or a drive ("X:") with the
// separator after it. ".." never climbs above it.
size_t RootLength(const std::wstring& wstr) {
  if (!wstr.empty() && IsSeparator(wstr[0])) return 1;
  if (wstr.size() >= 2 && wstr[1] == L':' && IsAsciiLetter(wstr[0]))
    return wstr.size() >= 3 && IsSeparator(wstr[2]) ? 3 : 2;
  return 0;
}

// Removes "." segments and resolves ".." against the segment before it, as
// PathCanonicalize does; repeated separators collapse. Keeps a trailing
// separator when the path had one.
std::wstring Canonicalise(const std::wstring& wstrPath) {
  size_t cchRoot = RootLength(wstrPath);
  std::wstring wstrRoot = wstrPath.substr(0, cchRoot);
  for (WCHAR& c : wstrRoot)
    if (IsSeparator(c)) c = L'/';
  std::vector<std::wstring> vecSegments;
  size_t i = cchRoot;
  while (i < wstrPath.size()) {
    size_t j = i;
    while (j < wstrPath.size() && !IsSeparator(wstrPath[j])) ++j;
    std::wstring wstrSegment = wstrPath.substr(i, j - i);
    if (wstrSegment == L"..") {
      if (!vecSegments.empty()) vecSegments.pop_back();
    } else if (!wstrSegment.empty() && wstrSegment != L".") {
      vecSegments.push_back(std::move(wstrSegment));
    }
    i = j + 1;
  }
  std::wstring wstrOut = wstrRoot;
  for (size_t k = 0; k < vecSegments.size(); ++k) {
    if (k > 0) wstrOut += L'/';
    wstrOut += vecSegments[k];
  }
  bool bTrailing = !wstrPath.empty() && IsSeparator(wstrPath.back());
  if (bTrailing && !vecSegments.empty()) wstrOut += L'/';
  return wstrOut;
}

}  // namespace

BOOL PathAppendW(LPWSTR pwszPath, LPCWSTR pwszMore) {
  if (!pwszPath || !pwszMore) return FALSE;
  size_t cchPath = wcsnlen(pwszPath, MAX_PATH);
  if (cchPath == MAX_PATH) return FALSE;  // not a terminated MAX_PATH buffer
  try {
    std::wstring wstrJoined(pwszPath, cchPath);
    // A leading separator on the appended part does not restart at the root.
    while (*pwszMore && IsSeparator(*pwszMore)) ++pwszMore;
    if (!wstrJoined.empty() && !IsSeparator(wstrJoined.back()) && *pwszMore) wstrJoined += L'/';
    wstrJoined += pwszMore;
    std::wstring wstrOut = Canonicalise(wstrJoined);
    if (wstrOut.size() + 1 > MAX_PATH) return FALSE;
    wmemcpy(pwszPath, wstrOut.c_str(), wstrOut.size() + 1);
    return TRUE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

LPWSTR PathFindFileNameW(LPCWSTR pwszPath) {
  if (!pwszPath) return nullptr;
  // A separator that ends the path does not start a name ("a/dir/" -> "dir/").
  LPCWSTR pwszName = pwszPath;
  for (LPCWSTR p = pwszPath; *p; ++p) {
    if (IsSeparator(*p) && p[1] && !IsSeparator(p[1])) pwszName = p + 1;
  }
  return const_cast<LPWSTR>(pwszName);
}

BOOL PathRemoveFileSpecW(LPWSTR pwszPath) {
  if (!pwszPath) return FALSE;
  size_t cch = wcslen(pwszPath);
  std::wstring wstr(pwszPath, cch);
  size_t cchRoot = RootLength(wstr);
  size_t cchKeep = cchRoot;
  for (size_t i = cch; i > cchRoot; --i) {
    if (IsSeparator(pwszPath[i - 1])) {
      cchKeep = i - 1;
      break;
    }
  }
  if (cchKeep >= cch) return FALSE;
  pwszPath[cchKeep] = L'\0';
  return TRUE;
}

namespace {

// Creates the folder and its parents with mode 0700; errno on failure.
int MakeFolders(const std::string& strPath) {
  for (size_t i = 1; i <= strPath.size(); ++i) {
    if (i != strPath.size() && strPath[i] != '/') continue;
    std::string strPart = strPath.substr(0, i);
    if (mkdir(strPart.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (stat(strPath.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string AppDataFolder() {
  const char* pszXdg = getenv("XDG_DATA_HOME");
  if (pszXdg && pszXdg[0] == '/') return pszXdg;  // relative values are ignored
  const char* pszHome = getenv("HOME");
  if (pszHome && pszHome[0] == '/') return std::string(pszHome) + "/.local/share";
  return std::string();
}

}  // namespace

HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pwszPath) {
  if (!pwszPath || (csidl & ~CSIDL_FLAG_CREATE) != CSIDL_APPDATA) return E_INVALIDARG;
  try {
    std::string strFolder = AppDataFolder();
    while (strFolder.size() > 1 && strFolder.back() == '/') strFolder.pop_back();
    std::wstring wstrFolder;
    if (strFolder.empty() ||
        !compat::Utf8ToWide(strFolder.data(), strFolder.size(), true, &wstrFolder))
      return E_FAIL;
    if (wstrFolder.size() + 1 > MAX_PATH) return E_FAIL;
    if (csidl & CSIDL_FLAG_CREATE) {
      int nErrno = MakeFolders(strFolder);
      if (nErrno != 0) return HRESULT_FROM_WIN32(CompatErrnoToWin32(nErrno));
    } else {
      struct stat st;
      if (stat(strFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    wmemcpy(pwszPath, wstrFolder.c_str(), wstrFolder.size() + 1);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

bool CompatNativePath(LPCWSTR pwszPath, std::string* pstrOut) {
  if (!pwszPath || !pstrOut) return false;
  if (!compat::WideToUtf8(pwszPath, wcslen(pwszPath), true, pstrOut)) return false;
  for (char& c : *pstrOut)
    if (c == '\\') c = '/';
  return true;
}
