// Windows trust check: the rule of the POSIX check in Windows terms.
//
// A file passes only when:
// - the path is absolute ("X:\..." or "\\server\share\..."), without "." or
//   ".." components, and neither the file nor any folder above it is a
//   reparse point (symbolic link, junction), so every step is the object
//   named;
// - it is a file, and its owner and the owner of every folder above it is a
//   trusted account: BUILTIN\Administrators, SYSTEM, TrustedInstaller or the
//   user the process runs as (an owner may always rewrite the DACL);
// - its DACL (read with GetNamedSecurityInfoW) grants no right that changes
//   or replaces the file (write, append, attributes, delete, DACL, owner) to
//   any other account, and no folder above it grants another account a
//   right that removes or renames what it holds or rewrites the folder's
//   DACL or owner (delete, delete child, DACL, owner). Adding new entries to
//   a folder is tolerated, as the POSIX check tolerates a sticky /tmp: it
//   cannot replace an entry that exists. A null DACL grants everything.
// - if the file carries an Authenticode signature (a certificate table in
//   its PE header), WinVerifyTrust verifies it. An unsigned file is judged by
//   the rights alone, as on POSIX.
#include "loader/TrustCheck_win32.h"

#include "loader/TrustCheck.h"

// The security and signature API, which the module needs only here.
#include <aclapi.h>
#include <sddl.h>
#include <softpub.h>
#include <wintrust.h>

#include <string>
#include <vector>

namespace GenLib {

namespace {

// Rights on the file that let someone change or replace it.
const ACCESS_MASK kFileWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
// Rights on a folder that let someone remove, rename or re-permit what it holds.
const ACCESS_MASK kFolderWriteRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

bool Refuse(DWORD dwError) {
  SetLastError(dwError);
  return false;
}

// Frees what LocalAlloc gave (security descriptors, SIDs from the API).
class CLocalMem {
 public:
  CLocalMem() = default;
  ~CLocalMem() {
    if (m_p != nullptr) LocalFree(m_p);
  }
  CLocalMem(const CLocalMem&) = delete;
  CLocalMem& operator=(const CLocalMem&) = delete;
  HLOCAL* Out() { return &m_p; }
  void* Get() const { return m_p; }

 private:
  HLOCAL m_p = nullptr;
};

// The accounts that may own and write the product's files.
class CTrustedSids {
 public:
  bool Load() {
    static const wchar_t* const kFixed[] = {
        L"S-1-5-32-544",  // BUILTIN\Administrators
        L"S-1-5-18",      // SYSTEM
        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    };
    for (const wchar_t* pwszSid : kFixed) {
      PSID pSid = nullptr;
      if (!ConvertStringSidToSidW(pwszSid, &pSid)) return false;
      m_vecOwned.push_back(pSid);
    }
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return false;
    DWORD cbUser = 0;
    GetTokenInformation(hToken, TokenUser, nullptr, 0, &cbUser);
    m_userBuffer.resize(cbUser);
    bool bOk =
        cbUser != 0 && GetTokenInformation(hToken, TokenUser, m_userBuffer.data(), cbUser, &cbUser);
    CloseHandle(hToken);
    return bOk;
  }
  ~CTrustedSids() {
    for (PSID pSid : m_vecOwned) LocalFree(pSid);
  }

  bool Contains(PSID pSid) const {
    if (pSid == nullptr || !IsValidSid(pSid)) return false;
    for (PSID pTrusted : m_vecOwned)
      if (EqualSid(pSid, pTrusted)) return true;
    const TOKEN_USER* pUser = reinterpret_cast<const TOKEN_USER*>(m_userBuffer.data());
    return !m_userBuffer.empty() && EqualSid(pSid, pUser->User.Sid);
  }

 private:
  std::vector<PSID> m_vecOwned;
  std::vector<BYTE> m_userBuffer;
};

// Generic rights as the file system maps them.
ACCESS_MASK MapFileRights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

// Owner trusted and no other account granted any of dwRights.
bool GrantsOnlyTrusted(PSID pOwner, const ACL* pDacl, ACCESS_MASK dwRights,
                       const CTrustedSids& trusted) {
  if (!trusted.Contains(pOwner)) return false;
  if (pDacl == nullptr) return false;  // no DACL: everyone may do anything
  for (DWORD i = 0; i < pDacl->AceCount; ++i) {
    void* pvAce = nullptr;
    if (!GetAce(const_cast<ACL*>(pDacl), i, &pvAce)) return false;
    const ACE_HEADER* pHeader = static_cast<const ACE_HEADER*>(pvAce);
    if (pHeader->AceFlags & INHERIT_ONLY_ACE) continue;        // applies to children only
    if (pHeader->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // only takes rights away
    // Any other kind of grant is not understood here and so not trusted.
    if (pHeader->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const ACCESS_ALLOWED_ACE* pAce = static_cast<const ACCESS_ALLOWED_ACE*>(pvAce);
    if ((MapFileRights(pAce->Mask) & dwRights) == 0) continue;
    if (!trusted.Contains(const_cast<DWORD*>(&pAce->SidStart))) return false;
  }
  return true;
}

// Reads owner and DACL of a file or folder and judges them.
bool ObjectSafe(const std::wstring& wsPath, ACCESS_MASK dwRights, const CTrustedSids& trusted) {
  PSID pOwner = nullptr;
  PACL pDacl = nullptr;
  CLocalMem descriptor;
  DWORD dwError = GetNamedSecurityInfoW(
      wsPath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &pOwner, nullptr, &pDacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.Out()));
  if (dwError != ERROR_SUCCESS) return Refuse(dwError);
  if (!GrantsOnlyTrusted(pOwner, pDacl, dwRights, trusted)) return Refuse(ERROR_ACCESS_DENIED);
  return true;
}

enum class ESignature { kNone, kEmbedded, kUnreadable };

// Whether the PE file names a certificate table (an embedded Authenticode
// signature). A file that cannot be read is not judged unsigned: the caller
// refuses it. A file too short or not a PE image has no table.
ESignature FindEmbeddedSignature(const std::wstring& wsPath) {
  HANDLE hFile = CreateFileW(wsPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return ESignature::kUnreadable;
  BYTE header[4096] = {};
  DWORD cbRead = 0;
  BOOL bRead = ReadFile(hFile, header, sizeof(header), &cbRead, nullptr);
  DWORD dwError = GetLastError();
  CloseHandle(hFile);
  if (!bRead) {
    SetLastError(dwError);
    return ESignature::kUnreadable;
  }
  if (cbRead < sizeof(IMAGE_DOS_HEADER)) return ESignature::kNone;

  const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(header);
  if (pDos->e_magic != IMAGE_DOS_SIGNATURE || pDos->e_lfanew < 0) return ESignature::kNone;
  size_t nNt = static_cast<size_t>(pDos->e_lfanew);
  size_t nOptional = nNt + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
  if (nOptional + sizeof(WORD) > cbRead) return ESignature::kNone;
  if (*reinterpret_cast<const DWORD*>(header + nNt) != IMAGE_NT_SIGNATURE) return ESignature::kNone;

  WORD wMagic = *reinterpret_cast<const WORD*>(header + nOptional);
  const IMAGE_DATA_DIRECTORY* pDirs = nullptr;
  DWORD dwDirs = 0;
  if (wMagic == IMAGE_NT_OPTIONAL_HDR32_MAGIC &&
      nOptional + sizeof(IMAGE_OPTIONAL_HEADER32) <= cbRead) {
    const IMAGE_OPTIONAL_HEADER32* p =
        reinterpret_cast<const IMAGE_OPTIONAL_HEADER32*>(header + nOptional);
    pDirs = p->DataDirectory;
    dwDirs = p->NumberOfRvaAndSizes;
  } else if (wMagic == IMAGE_NT_OPTIONAL_HDR64_MAGIC &&
             nOptional + sizeof(IMAGE_OPTIONAL_HEADER64) <= cbRead) {
    const IMAGE_OPTIONAL_HEADER64* p =
        reinterpret_cast<const IMAGE_OPTIONAL_HEADER64*>(header + nOptional);
    pDirs = p->DataDirectory;
    dwDirs = p->NumberOfRvaAndSizes;
  }
  if (pDirs == nullptr || dwDirs <= IMAGE_DIRECTORY_ENTRY_SECURITY) return ESignature::kNone;
  const IMAGE_DATA_DIRECTORY& security = pDirs[IMAGE_DIRECTORY_ENTRY_SECURITY];
  return security.VirtualAddress != 0 && security.Size != 0 ? ESignature::kEmbedded
                                                            : ESignature::kNone;
}

// WinVerifyTrust on the embedded signature: chain, revocation left to policy.
bool SignatureVerifies(const std::wstring& wsPath) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = wsPath.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG lStatus = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return lStatus == ERROR_SUCCESS;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Splits an absolute path into its root ("C:\" or "\\server\share\") and
// its components; false for a relative path or a "." or ".." component.
bool SplitAbsolute(const std::wstring& wsPath, std::wstring* pwsRoot,
                   std::vector<std::wstring>* pvecParts) {
  size_t nPos = 0;
  if (wsPath.size() >= 3 && iswalpha(wsPath[0]) && wsPath[1] == L':' && IsSeparator(wsPath[2])) {
    *pwsRoot = wsPath.substr(0, 2) + L"\\";
    nPos = 3;
  } else if (wsPath.size() >= 2 && IsSeparator(wsPath[0]) && IsSeparator(wsPath[1])) {
    // \\server\share\ ; the "\\?\" and "\\.\" forms are not taken.
    size_t nServer = 2;
    size_t nShare = wsPath.find_first_of(L"\\/", nServer);
    if (nShare == std::wstring::npos || nShare == nServer) return false;
    std::wstring wsServer = wsPath.substr(nServer, nShare - nServer);
    if (wsServer == L"?" || wsServer == L".") return false;
    size_t nEnd = wsPath.find_first_of(L"\\/", nShare + 1);
    if (nEnd == std::wstring::npos || nEnd == nShare + 1) return false;
    *pwsRoot = L"\\\\" + wsServer + L"\\" + wsPath.substr(nShare + 1, nEnd - nShare - 1) + L"\\";
    nPos = nEnd + 1;
  } else {
    return false;
  }
  while (nPos < wsPath.size()) {
    size_t nEnd = wsPath.find_first_of(L"\\/", nPos);
    if (nEnd == std::wstring::npos) nEnd = wsPath.size();
    std::wstring wsName = wsPath.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    if (wsName.empty()) continue;  // doubled separator
    if (wsName == L"." || wsName == L"..") return false;
    pvecParts->push_back(wsName);
  }
  return !pvecParts->empty();
}

}  // namespace

bool IsTrustedSecurity(PSID pOwner, const ACL* pDacl, bool bFolder) {
  CTrustedSids trusted;
  return trusted.Load() &&
         GrantsOnlyTrusted(pOwner, pDacl, bFolder ? kFolderWriteRights : kFileWriteRights, trusted);
}

bool IsTrustedLibraryFile(LPCWSTR pwszPath) {
  if (pwszPath == nullptr || pwszPath[0] == L'\0') return Refuse(ERROR_INVALID_PARAMETER);
  std::wstring wsRoot;
  std::vector<std::wstring> vecParts;
  if (!SplitAbsolute(pwszPath, &wsRoot, &vecParts)) return Refuse(ERROR_INVALID_PARAMETER);

  CTrustedSids trusted;
  if (!trusted.Load()) return Refuse(ERROR_ACCESS_DENIED);

  // From the root down, so a missing folder is told apart from a missing file.
  std::wstring wsPath = wsRoot;
  if (!ObjectSafe(wsPath, kFolderWriteRights, trusted)) return false;
  for (size_t i = 0; i < vecParts.size(); ++i) {
    bool bLast = i + 1 == vecParts.size();
    if (i > 0) wsPath += L'\\';
    wsPath += vecParts[i];
    DWORD dwAttributes = GetFileAttributesW(wsPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
      DWORD dwError = GetLastError();
      if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
        return Refuse(bLast ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
      return Refuse(dwError);
    }
    if (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Refuse(ERROR_ACCESS_DENIED);
    bool bFolder = (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (bFolder == bLast) return Refuse(ERROR_ACCESS_DENIED);  // a folder named as the file
    if (!ObjectSafe(wsPath, bLast ? kFileWriteRights : kFolderWriteRights, trusted)) return false;
  }
  switch (FindEmbeddedSignature(wsPath)) {
    case ESignature::kNone:
      return true;
    case ESignature::kEmbedded:
      return SignatureVerifies(wsPath) || Refuse(ERROR_ACCESS_DENIED);
    case ESignature::kUnreadable:
      break;
  }
  return Refuse(GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED);
}

}  // namespace GenLib
