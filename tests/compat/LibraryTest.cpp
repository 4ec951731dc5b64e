// Library loading, symbol look-up and module file names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "compat/win32.h"

// The library these tests load and unload keeps thread-local data. Once it
// is unloaded, the address sanitizer's leak check at exit reads the stale
// entry the unloaded library left in the thread's table of such data and
// may crash, depending on where the loader placed things (a fault of the
// checker, not of the layer): in this program the checker does not follow
// the thread-local data of loaded libraries. Unused in other builds.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {

// Loads a small test library by its path and follows its handle from load through look-up to the
// last free, then checks the error codes of calls that must fail. Whether the library is really
// gone is asked of dlopen and not of the layer under test. Expected paths are built by Wide, which
// copies byte by byte and therefore suits ASCII paths only. Tests that read the last error set it
// first, so an old code cannot pass for a new one.
std::wstring Wide(const std::string& str) { return std::wstring(str.begin(), str.end()); }

TEST(LibraryTest, LoadsResolvesAndFrees) {
  std::wstring wstrPath = Wide(VEXA_COMPAT_TESTLIB);
  for (DWORD dwFlags : {0u, LOAD_LIBRARY_SEARCH_SYSTEM32}) {
    HMODULE h = LoadLibraryExW(wstrPath.c_str(), nullptr, dwFlags);
    ASSERT_NE(h, nullptr) << GetLastError();
    FARPROC pfn = GetProcAddress(h, "CompatTestLibAnswer");
    ASSERT_NE(pfn, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(reinterpret_cast<void*>(pfn))(), 42);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    WCHAR wszName[MAX_PATH];
    // The returned length leaves out the terminator, so it can be used directly as the string
    // length.
    DWORD cch = GetModuleFileNameW(h, wszName, MAX_PATH);
    EXPECT_EQ(std::wstring(wszName, cch), wstrPath);
    EXPECT_TRUE(FreeLibrary(h));
  }
}

// True while the library file is mapped into the process.
bool IsMapped(const char* pszPath) {
  // Finds the library only if it is already loaded; the extra reference this takes has to be given
  // back at once.
  void* h = dlopen(pszPath, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(LibraryTest, LastFreeUnmapsAndStaleHandlesAreRefused) {
  std::wstring wstrPath = Wide(VEXA_COMPAT_TESTLIB);
  HMODULE hFirst = LoadLibraryExW(wstrPath.c_str(), nullptr, 0);
  HMODULE hSecond = LoadLibraryExW(wstrPath.c_str(), nullptr, 0);
  ASSERT_NE(hFirst, nullptr);
  ASSERT_EQ(hFirst, hSecond);  // one library, counted twice
  EXPECT_TRUE(FreeLibrary(hFirst));
  EXPECT_TRUE(IsMapped(VEXA_COMPAT_TESTLIB));
  EXPECT_TRUE(FreeLibrary(hSecond));
  EXPECT_FALSE(IsMapped(VEXA_COMPAT_TESTLIB));
  SetLastError(0);
  // The handle value is still held here but no longer names a library, so both the look-up and
  // another free must refuse it.
  EXPECT_EQ(GetProcAddress(hFirst, "CompatTestLibAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FreeLibrary(hFirst));
}

// A thread that used mutexes of a library must not keep it loaded.
TEST(LibraryTest, UsingKernelObjectsDoesNotPinTheLibrary) {
  std::wstring wstrPath = Wide(VEXA_COMPAT_TESTLIB);
  HMODULE h = LoadLibraryExW(wstrPath.c_str(), nullptr, 0);
  ASSERT_NE(h, nullptr);
  FARPROC pfn = GetProcAddress(h, "CompatTestLibUseKernelObjects");
  ASSERT_NE(pfn, nullptr);
  // The call runs on the test's own thread, which is still alive at the check below, so clean-up
  // at thread end cannot be what lets the library go.
  EXPECT_EQ(reinterpret_cast<int (*)()>(reinterpret_cast<void*>(pfn))(), 1);
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_FALSE(IsMapped(VEXA_COMPAT_TESTLIB));
}

TEST(LibraryTest, BackslashesNameTheSameFile) {
  std::wstring wstrPath = Wide(VEXA_COMPAT_TESTLIB);
  for (WCHAR& c : wstrPath)
    if (c == L'/') c = L'\\';
  HMODULE h = LoadLibraryExW(wstrPath.c_str(), nullptr, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(FreeLibrary(h));
}

class LoadErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the final name over the X characters, so this must be a writable array.
    char szTemplate[] = "/tmp/compat_text_XXXXXX";
    int fd = mkstemp(szTemplate);
    ASSERT_GE(fd, 0);
    // 13 characters and the newline make the 14 bytes.
    ASSERT_EQ(write(fd, "not a library\n", 14), 14);
    close(fd);
    m_strTextFile = szTemplate;
  }
  void TearDown() override { unlink(m_strTextFile.c_str()); }
  std::string m_strTextFile;
};

TEST_F(LoadErrorTest, FailuresCarryWindowsCodes) {
  std::wstring wstrLib = Wide(VEXA_COMPAT_TESTLIB);
  std::wstring wstrText = Wide(m_strTextFile);
  // The table keeps pointers into wstrLib and wstrText, so both strings must outlive it. The rows
  // with a bad flag or a non-null hFile use the real library, so only that argument can cause the
  // failure.
  struct Case {
    const wchar_t* pwszPath;
    HANDLE hFile;
    DWORD dwFlags;
    DWORD dwError;
  } aCases[] = {
      {L"/nonexistent/folder/lib.so", nullptr, 0, ERROR_MOD_NOT_FOUND},
      {L"no_such_library_anywhere.so", nullptr, 0, ERROR_MOD_NOT_FOUND},
      {wstrText.c_str(), nullptr, 0, ERROR_BAD_EXE_FORMAT},
      {wstrLib.c_str(), nullptr, 0x8, ERROR_INVALID_PARAMETER},
      {wstrLib.c_str(), reinterpret_cast<HANDLE>(uintptr_t{0x1000}), 0, ERROR_INVALID_PARAMETER},
      {L"", nullptr, 0, ERROR_INVALID_PARAMETER},
      {nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : aCases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(c.pwszPath, c.hFile, c.dwFlags), nullptr);
    EXPECT_EQ(GetLastError(), c.dwError) << (c.pwszPath ? c.pwszPath : L"(null)");
  }
}

TEST(LibraryTest, UnknownModulesAreRefused) {
  int nLocal = 0;
  // The second entry is a valid address, but no load ever returned it.
  HMODULE aBad[] = {nullptr, &nLocal};
  for (HMODULE h : aBad) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, "CompatTestLibAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FreeLibrary(h));
  }
}

TEST(ModuleFileNameTest, ExecutablePathAndTruncation) {
  char szExe[4096];
  // readlink adds no terminator, so the string is built from the returned count.
  ssize_t cb = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
  ASSERT_GT(cb, 0);
  std::wstring wstrExe = Wide(std::string(szExe, static_cast<size_t>(cb)));
  WCHAR wszBuf[4096];
  // A preset non-zero code shows that a successful call resets the last error to 0.
  SetLastError(99);
  DWORD cch = GetModuleFileNameW(nullptr, wszBuf, 4096);
  EXPECT_EQ(cch, wstrExe.size());
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(std::wstring(wszBuf), wstrExe);
  // A buffer one short of the terminator: truncated, terminated, nSize returned.
  DWORD nShort = static_cast<DWORD>(wstrExe.size());
  // For a path of 10 characters nShort is 10: the buffer takes 9 characters and the terminator,
  // and the call returns 10, not 9.
  EXPECT_EQ(GetModuleFileNameW(nullptr, wszBuf, nShort), nShort);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(wszBuf), wstrExe.substr(0, nShort - 1));
}

TEST(SystemDirectoryTest, SizeConvention) {
  WCHAR wszBuf[64];
  // When the buffer is too small, the result is the size needed with the terminator, here 8 + 1 =
  // 9. When it fits, the result is the length without it, 8.
  UINT cchNeeded = GetSystemDirectoryW(wszBuf, 2);
  EXPECT_EQ(cchNeeded, lstrlenW(L"/usr/lib") + 1u);
  EXPECT_EQ(GetSystemDirectoryW(wszBuf, cchNeeded), cchNeeded - 1);
  EXPECT_STREQ(wszBuf, L"/usr/lib");
}

}  // namespace
