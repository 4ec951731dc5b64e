// Path appending and canonicalisation, name extraction, the data folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "compat/win32.h"

namespace {

// Feeds path strings through the append, name and file-spec calls, then checks the per-user data
// folder and the conversion to native paths. The append and file-spec calls edit the caller's
// buffer in place, so each case copies its input into a fresh MAX_PATH array. The data folder
// tests change environment variables of the whole process and must put them back.
TEST(PathTest, AppendCases) {
  // A ".." in the added part removes the last component of the path: "/opt/host/bin/vexahost"
  // loses "vexahost" and then gains "tracekit.dll". A drive acts as a root too, so the second ".."
  // after "C:\dir" has no effect.
  struct Case {
    const wchar_t* pwszPath;
    const wchar_t* pwszMore;
    const wchar_t* pwszResult;
  } aCases[] = {
      {L"/home/u/.local/share", L".\\Tavro\\tavroscan", L"/home/u/.local/share/Tavro/tavroscan"},
      {L"/opt/host/bin/vexahost", L"..\\tracekit.dll", L"/opt/host/bin/tracekit.dll"},
      {L"/a/b", L"c", L"/a/b/c"},
      {L"/a/b/", L"c", L"/a/b/c"},
      {L"/a/b", L"\\c", L"/a/b/c"},  // a leading separator does not restart at the root
      {L"/a/b", L"../c", L"/a/c"},
      {L"/a/b", L"..\\..\\..\\c", L"/c"},  // ".." stops at the root
      {L"/a\\b", L"./c/./d", L"/a/b/c/d"},
      {L"/a/b", L"c/", L"/a/b/c/"},
      {L"/a/b", L"", L"/a/b"},
      {L"rel", L"x", L"rel/x"},
      {L"", L"x", L"x"},
      {L"C:\\dir", L"..\\..\\f", L"C:/f"},
  };
  for (const Case& c : aCases) {
    WCHAR wszPath[MAX_PATH];
    wcscpy(wszPath, c.pwszPath);
    EXPECT_TRUE(PathAppendW(wszPath, c.pwszMore)) << c.pwszPath << L" + " << c.pwszMore;
    EXPECT_STREQ(wszPath, c.pwszResult) << c.pwszPath << L" + " << c.pwszMore;
  }
}

TEST(PathTest, AppendThatWouldOverflowLeavesThePathAlone) {
  WCHAR wszPath[MAX_PATH];
  std::wstring wstrBase = L"/" + std::wstring(200, L'a');
  wcscpy(wszPath, wstrBase.c_str());
  // The base has 201 characters, so 260 - 1 - 201 - 1 leaves 57, and 201 + 1 + 57 = 259 still
  // leaves room for the terminator.
  std::wstring wstrFits(MAX_PATH - 1 - wstrBase.size() - 1, L'b');  // 259 with the separator
  std::wstring wstrTooLong = wstrFits + L"b";
  // The refused append comes first, because the one that fits relies on the path being unchanged.
  EXPECT_FALSE(PathAppendW(wszPath, wstrTooLong.c_str()));
  EXPECT_EQ(wstrBase, wszPath);
  EXPECT_TRUE(PathAppendW(wszPath, wstrFits.c_str()));
  EXPECT_EQ(lstrlenW(wszPath), MAX_PATH - 1);
  EXPECT_FALSE(PathAppendW(nullptr, L"x"));
  EXPECT_FALSE(PathAppendW(wszPath, nullptr));
}

TEST(PathTest, FileNameAndFileSpec) {
  EXPECT_STREQ(PathFindFileNameW(L"/usr/bin/vexahost"), L"vexahost");
  EXPECT_STREQ(PathFindFileNameW(L"C:\\Tavro\\tavroscan.exe"), L"tavroscan.exe");
  EXPECT_STREQ(PathFindFileNameW(L"plain"), L"plain");
  // bResult tells whether anything was removed: "file" becomes empty with TRUE, while "/" stays
  // with FALSE. Backslashes are kept here, unlike in PathAppendW.
  struct Case {
    const wchar_t* pwszPath;
    BOOL bResult;
    const wchar_t* pwszAfter;
  } aCases[] = {
      {L"/a/b/file", TRUE, L"/a/b"}, {L"C:\\dir\\f", TRUE, L"C:\\dir"},
      {L"/file", TRUE, L"/"},        {L"file", TRUE, L""},
      {L"/", FALSE, L"/"},           {L"", FALSE, L""},
  };
  for (const Case& c : aCases) {
    WCHAR wszPath[MAX_PATH];
    wcscpy(wszPath, c.pwszPath);
    EXPECT_EQ(PathRemoveFileSpecW(wszPath), c.bResult) << c.pwszPath;
    EXPECT_STREQ(wszPath, c.pwszAfter) << c.pwszPath;
  }
}

// Points XDG_DATA_HOME at a fresh folder for the test and restores it after.
class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szTemplate[] = "/tmp/compat_appdata_XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    m_strRoot = szTemplate;
    const char* pszOld = getenv("XDG_DATA_HOME");
    // Remembers an unset variable apart from an empty one, so TearDown can restore either state.
    m_bHadOld = pszOld != nullptr;
    if (pszOld) m_strOld = pszOld;
    // Neither "data" nor "home" exists yet, so a creating call has to make both levels.
    setenv("XDG_DATA_HOME", (m_strRoot + "/data/home").c_str(), 1);
  }
  void TearDown() override {
    if (m_bHadOld)
      setenv("XDG_DATA_HOME", m_strOld.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    // rmdir removes only empty folders, so the innermost goes first. For a folder that was never
    // made it just fails.
    rmdir((m_strRoot + "/data/home").c_str());
    rmdir((m_strRoot + "/data").c_str());
    rmdir(m_strRoot.c_str());
  }
  std::string m_strRoot, m_strOld;
  bool m_bHadOld = false;
};

TEST_F(AppDataTest, CreatedOnlyWhenAsked) {
  WCHAR wszPath[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, wszPath),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                             SHGFP_TYPE_CURRENT, wszPath),
            S_OK);
  std::string strExpected = m_strRoot + "/data/home";
  EXPECT_EQ(std::wstring(strExpected.begin(), strExpected.end()), wszPath);
  struct stat st;
  ASSERT_EQ(stat(strExpected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may have access to the new folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The folder exists by now, so the call succeeds without the create flag.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, wszPath), S_OK);
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0005, nullptr, SHGFP_TYPE_CURRENT, wszPath), E_INVALIDARG);
}

TEST_F(AppDataTest, FallsBackToHomeAndFailsWithoutEither) {
  unsetenv("XDG_DATA_HOME");
  const char* pszHome = getenv("HOME");
  std::string strOldHome = pszHome ? pszHome : "";
  WCHAR wszPath[MAX_PATH];
  setenv("HOME", m_strRoot.c_str(), 1);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, wszPath),
            S_OK);
  std::string strExpected = m_strRoot + "/.local/share";
  EXPECT_EQ(std::wstring(strExpected.begin(), strExpected.end()), wszPath);
  unsetenv("HOME");
  // With neither variable set there is no path to look for, so the code differs from that of a
  // missing folder.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, wszPath), E_FAIL);
  // TearDown does not restore HOME, so it is done here. The checks above are EXPECTs, which do not
  // leave the test before this line.
  if (pszHome) setenv("HOME", strOldHome.c_str(), 1);
  rmdir(strExpected.c_str());
  rmdir((m_strRoot + "/.local").c_str());
}

TEST(NativePathTest, SlashesAndUtf8) {
  std::string str;
  ASSERT_TRUE(CompatNativePath(L"C:\\Tavro\\sentinel\\tavrovexac.dll", &str));
  EXPECT_EQ(str, "C:/Tavro/sentinel/tavrovexac.dll");
  ASSERT_TRUE(CompatNativePath(L"/tmp/gr\u00FC\u00DF", &str));
  EXPECT_EQ(str, "/tmp/gr\xC3\xBC\xC3\x9F");
  // 0xDC00 is half of a surrogate pair and has no UTF-8 form on its own, so the conversion must
  // fail.
  const wchar_t wszBad[] = {L'/', static_cast<wchar_t>(0xDC00), 0};
  EXPECT_FALSE(CompatNativePath(wszBad, &str));
  EXPECT_FALSE(CompatNativePath(nullptr, &str));
}

}  // namespace
