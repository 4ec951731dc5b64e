// The Windows trust check: the rights rule on descriptors built in memory,
// and this platform's cases of the shared tests on whole installs: a file or
// folder that others may change, a symbolic link on the way, and a file
// whose Authenticode signature does not verify are refused with
// ERROR_ACCESS_DENIED. (Wine
// keeps file rights as Unix mode bits, so the installs are broken through
// Everyone's rights, the ones it keeps.)
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BusTestUtil.h"
#include "TrustCheckTest.h"
#include "loader/TrustCheck.h"
#include "loader/TrustCheck_win32.h"

namespace trust_check_test {

const char kSeparator = '\\';
const char kOtherSeparator = '/';

std::vector<PathCase> PlatformBadPaths(const Paths& p) {
  return {
      {"rooted without drive", "\\sentinel\\tavrovexac.dll", ERROR_INVALID_PARAMETER},
      {"device path", "\\\\?\\" + p.strLibrary, ERROR_INVALID_PARAMETER},
  };
}

namespace {

using bus_test::Wide;

// Adds one allowed entry for a well-known account to the object's DACL.
bool Grant(const std::string& strPath, const wchar_t* pwszSid, DWORD dwRights) {
  PACL pOld = nullptr;
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  std::wstring wsPath = Wide(strPath);
  if (GetNamedSecurityInfoW(wsPath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &pOld, nullptr, &pDescriptor) != ERROR_SUCCESS)
    return false;
  PSID pSid = nullptr;
  bool bOk = ConvertStringSidToSidW(pwszSid, &pSid) != FALSE;
  EXPLICIT_ACCESSW access = {};
  access.grfAccessPermissions = dwRights;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = static_cast<LPWSTR>(pSid);
  PACL pNew = nullptr;
  bOk = bOk && SetEntriesInAclW(1, &access, pOld, &pNew) == ERROR_SUCCESS &&
        SetNamedSecurityInfoW(&wsPath[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, pNew, nullptr) == ERROR_SUCCESS;
  if (pNew != nullptr) LocalFree(pNew);
  if (pSid != nullptr) LocalFree(pSid);
  LocalFree(pDescriptor);
  return bOk;
}

// Gives the file a certificate table that holds no valid signature: the
// last data directory entry of the PE header points at a blob appended to
// the file.
bool AddBogusSignature(const std::string& strPath) {
  std::vector<char> vecFile;
  {
    std::ifstream in(strPath, std::ios::binary);
    vecFile.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (vecFile.size() < 4096) return false;
  while (vecFile.size() % 8 != 0) vecFile.push_back('\0');
  DWORD dwOffset = static_cast<DWORD>(vecFile.size());
  // WIN_CERTIFICATE: length 64, revision 2.0, type PKCS #7 signed data.
  const char header[8] = {64, 0, 0, 0, 0x00, 0x02, 0x02, 0x00};
  vecFile.insert(vecFile.end(), header, header + 8);
  vecFile.insert(vecFile.end(), 56, '\x30');  // not a PKCS #7 structure

  IMAGE_DOS_HEADER* pDos = reinterpret_cast<IMAGE_DOS_HEADER*>(vecFile.data());
  IMAGE_NT_HEADERS32* pNt = reinterpret_cast<IMAGE_NT_HEADERS32*>(vecFile.data() + pDos->e_lfanew);
  IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
  dir.VirtualAddress = dwOffset;  // a file offset for this entry
  dir.Size = 64;
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(vecFile.data(), static_cast<std::streamsize>(vecFile.size()));
  out.close();
  return !out.fail();
}

// A SID from its text form, released with the object.
class CSid {
 public:
  explicit CSid(const wchar_t* pwszSid) { ConvertStringSidToSidW(pwszSid, &m_pSid); }
  ~CSid() {
    if (m_pSid != nullptr) LocalFree(m_pSid);
  }
  CSid(const CSid&) = delete;
  CSid& operator=(const CSid&) = delete;
  PSID Get() const { return m_pSid; }

 private:
  PSID m_pSid = nullptr;
};

// The user this process runs as, as SID text.
std::wstring CurrentUserSid() {
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return L"";
  BYTE buffer[256];
  DWORD cb = 0;
  BOOL bOk = GetTokenInformation(hToken, TokenUser, buffer, sizeof(buffer), &cb);
  CloseHandle(hToken);
  LPWSTR pwsz = nullptr;
  if (!bOk || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &pwsz))
    return L"";
  std::wstring ws(pwsz);
  LocalFree(pwsz);
  return ws;
}

enum class EAce { kAllow, kAllowInheritOnly, kDeny };
struct AceSpec {
  EAce eKind;
  const wchar_t* pwszSid;  // null: the current user
  DWORD dwMask;
};
struct RuleCase {
  const char* pszName;
  const wchar_t* pwszOwner;  // null: the current user
  std::vector<AceSpec> vecAces;
  bool bFileTrusted;
  bool bFolderTrusted;
};

// The DACL of the case behind a proper one: full control for the user,
// SYSTEM and Administrators, reading for Everyone.
bool Judge(const RuleCase& c, bool bFolder) {
  const std::wstring wsUser = CurrentUserSid();
  std::vector<AceSpec> vecAces = {
      {EAce::kAllow, nullptr, FILE_ALL_ACCESS},
      {EAce::kAllow, L"S-1-5-18", FILE_ALL_ACCESS},
      {EAce::kAllow, L"S-1-5-32-544", FILE_ALL_ACCESS},
      {EAce::kAllow, L"S-1-1-0", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};
  vecAces.insert(vecAces.end(), c.vecAces.begin(), c.vecAces.end());
  alignas(DWORD) BYTE acl[2048];
  PACL pAcl = reinterpret_cast<PACL>(acl);
  if (!InitializeAcl(pAcl, sizeof(acl), ACL_REVISION)) return false;
  for (const AceSpec& ace : vecAces) {
    CSid sid(ace.pwszSid != nullptr ? ace.pwszSid : wsUser.c_str());
    BOOL bAdded = FALSE;
    if (ace.eKind == EAce::kDeny)
      bAdded = AddAccessDeniedAce(pAcl, ACL_REVISION, ace.dwMask, sid.Get());
    else
      bAdded = AddAccessAllowedAceEx(
          pAcl, ACL_REVISION,
          ace.eKind == EAce::kAllowInheritOnly
              ? (INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
              : 0,
          ace.dwMask, sid.Get());
    if (!bAdded) return false;
  }
  CSid owner(c.pwszOwner != nullptr ? c.pwszOwner : wsUser.c_str());
  return GenLib::IsTrustedSecurity(owner.Get(), pAcl, bFolder);
}

TEST(TrustCheckRule, WhoMayDoWhatToFileAndFolder) {
  const wchar_t* const kUsers = L"S-1-5-32-545";
  const RuleCase cases[] = {
      {"proper", nullptr, {}, true, true},
      {"owned by Administrators", L"S-1-5-32-544", {}, true, true},
      {"owned by SYSTEM", L"S-1-5-18", {}, true, true},
      {"TrustedInstaller may write",
       nullptr,
       {{EAce::kAllow, L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
         FILE_ALL_ACCESS}},
       true,
       true},
      {"owned by Users", kUsers, {}, false, false},
      {"Users may write data (add files)",
       nullptr,
       {{EAce::kAllow, kUsers, FILE_WRITE_DATA}},
       false,
       true},
      {"Users may append (add folders)",
       nullptr,
       {{EAce::kAllow, kUsers, FILE_APPEND_DATA}},
       false,
       true},
      {"Users may write attributes",
       nullptr,
       {{EAce::kAllow, kUsers, FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA}},
       false,
       true},
      {"Users have generic write", nullptr, {{EAce::kAllow, kUsers, GENERIC_WRITE}}, false, true},
      {"Users may delete children",
       nullptr,
       {{EAce::kAllow, kUsers, FILE_DELETE_CHILD}},
       true,
       false},
      {"Users may delete", nullptr, {{EAce::kAllow, kUsers, DELETE}}, false, false},
      {"Users may rewrite the DACL", nullptr, {{EAce::kAllow, kUsers, WRITE_DAC}}, false, false},
      {"Users may take ownership", nullptr, {{EAce::kAllow, kUsers, WRITE_OWNER}}, false, false},
      {"Users have generic all", nullptr, {{EAce::kAllow, kUsers, GENERIC_ALL}}, false, false},
      {"Everyone has full control",
       nullptr,
       {{EAce::kAllow, L"S-1-1-0", FILE_ALL_ACCESS}},
       false,
       false},
      {"full control for Users, inherit only",
       nullptr,
       {{EAce::kAllowInheritOnly, kUsers, FILE_ALL_ACCESS}},
       true,
       true},
      {"full control denied to Users",
       nullptr,
       {{EAce::kDeny, kUsers, FILE_ALL_ACCESS}},
       true,
       true},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(c.bFileTrusted, Judge(c, false)) << c.pszName << " (file)";
    EXPECT_EQ(c.bFolderTrusted, Judge(c, true)) << c.pszName << " (folder)";
  }
  CSid user(CurrentUserSid().c_str());
  EXPECT_FALSE(GenLib::IsTrustedSecurity(user.Get(), nullptr, false)) << "null DACL";
  EXPECT_FALSE(GenLib::IsTrustedSecurity(nullptr, nullptr, true)) << "no owner";
}

constexpr const wchar_t* kEveryone = L"S-1-1-0";

}  // namespace

std::vector<UnsafeCase> UnsafeInstalls() {
  const DWORD kDenied = ERROR_ACCESS_DENIED;
  return {
      {"signature that does not verify",
       [](const Paths& p) { return AddBogusSignature(p.strLibrary); }, kDenied},
      {"file writable by Everyone",
       [](const Paths& p) { return Grant(p.strLibrary, kEveryone, FILE_WRITE_DATA); }, kDenied},
      {"file appendable by Everyone",
       [](const Paths& p) { return Grant(p.strLibrary, kEveryone, FILE_APPEND_DATA); }, kDenied},
      {"file with generic write for Everyone",
       [](const Paths& p) { return Grant(p.strLibrary, kEveryone, GENERIC_WRITE); }, kDenied},
      {"folder with full control for Everyone",
       [](const Paths& p) { return Grant(p.strSentinel, kEveryone, GENERIC_ALL); }, kDenied},
      {"folder higher up with full control for Everyone",
       [](const Paths& p) { return Grant(p.strRoot, kEveryone, GENERIC_ALL); }, kDenied},
      // Wine resolves a symbolic link it made to nothing (file not found);
      // Windows shows the reparse point (access denied). Refused either way.
      {"file is a symbolic link",
       [](const Paths& p) {
         std::string strReal = p.strSentinel + "\\real.dll";
         return MoveFileA(p.strLibrary.c_str(), strReal.c_str()) &&
                CreateSymbolicLinkA(p.strLibrary.c_str(), strReal.c_str(), 0);
       },
       kAnyRefusal},
  };
}

}  // namespace trust_check_test
