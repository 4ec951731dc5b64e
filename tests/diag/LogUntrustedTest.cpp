// A tracekit.dll that others could have replaced (group-writable) is refused
// by the trust check and never loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LogTestSupport.h"
#include "diag/LogLibrary.h"

namespace {

TEST(LogUntrustedTest, AGroupWritableLibraryIsNotLoaded) {
  diag_test::PrivateAppData appData;
  std::string strLibrary = diag_test::LibraryNextToExe();
  ASSERT_EQ(chmod(strLibrary.c_str(), 0664), 0) << strLibrary;
  EXPECT_FALSE(InitializeLog());
  EXPECT_EQ(g_pLogDllWrapper, nullptr);
  EXPECT_FALSE(diag_test::IsLibraryLoaded(strLibrary));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
