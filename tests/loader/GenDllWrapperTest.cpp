// TGenDllWrapper with recording policies: the trust check decides before
// anything is loaded, and the destructor releases what was loaded.
#include <gtest/gtest.h>

#include <string>

#include "PrivateInstall.h"
#include "loader/GenDllWrapper.h"
#include "loader/LoadPolicy.h"

namespace {

// Tests of the wrapper template with two policies that write what they see into static members.
// The wrapper takes only the policy types, so the tests reach them through this shared log: a test
// sets the verdict before it constructs a wrapper and reads the counts and the checked path
// afterwards. The fixture must reset the counts and the verdict before each test, since statics
// outlive a test.
struct PolicyLog {
  static int nChecks;
  static int nLoads;
  static bool bTrust;
  static std::wstring wsCheckedPath;
};
int PolicyLog::nChecks = 0;
int PolicyLog::nLoads = 0;
bool PolicyLog::bTrust = true;
std::wstring PolicyLog::wsCheckedPath;

struct RecordingCheck {
  bool operator()(LPCWSTR pwszPath) const {
    ++PolicyLog::nChecks;
    PolicyLog::wsCheckedPath = pwszPath;
    // A refusal leaves its reason in the last error, which the refused-file test expects to find
    // unchanged after the wrapper's constructor.
    if (!PolicyLog::bTrust) SetLastError(ERROR_ACCESS_DENIED);
    return PolicyLog::bTrust;
  }
};
struct RecordingLoad {
  HMODULE operator()(LPCWSTR pwszPath) const {
    ++PolicyLog::nLoads;
    // The load is real, not faked, so GetFunAddress can look up an actual export of the installed
    // library.
    return GenLib::CSafeLoad()(pwszPath);
  }
};
typedef GenLib::TGenDllWrapper<RecordingCheck, RecordingLoad> CWrapper;

class GenDllWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_install.Ok()) << m_install.Error();
    PolicyLog::nChecks = PolicyLog::nLoads = 0;
    PolicyLog::bTrust = true;
  }
  vexa_test::CPrivateInstall m_install;
};

TEST_F(GenDllWrapper, ChecksThenLoadsAndFindsNames) {
  CWrapper wrapper(m_install.LibraryPathW().c_str());
  EXPECT_EQ(1, PolicyLog::nChecks);
  EXPECT_EQ(m_install.LibraryPathW(), PolicyLog::wsCheckedPath);
  EXPECT_EQ(1, PolicyLog::nLoads);
  ASSERT_NE(nullptr, wrapper.GetModule());
  EXPECT_NE(nullptr, wrapper.GetFunAddress("Publish"));
  EXPECT_EQ(nullptr, wrapper.GetFunAddress(nullptr));
}

TEST_F(GenDllWrapper, RefusedFileIsNeverLoaded) {
  PolicyLog::bTrust = false;
  CWrapper wrapper(m_install.LibraryPathW().c_str());
  EXPECT_EQ(1, PolicyLog::nChecks);
  EXPECT_EQ(0, PolicyLog::nLoads);
  EXPECT_EQ(nullptr, wrapper.GetModule());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ(nullptr, wrapper.GetFunAddress("Publish"));
}

// Zero checks as well as zero loads: a null or empty path must be turned away before the first
// policy is called.
TEST_F(GenDllWrapper, EmptyPathDoesNothing) {
  for (const wchar_t* pwszPath : {static_cast<const wchar_t*>(nullptr), L""}) {
    CWrapper wrapper(pwszPath);
    EXPECT_EQ(nullptr, wrapper.GetModule());
  }
  EXPECT_EQ(0, PolicyLog::nChecks);
  EXPECT_EQ(0, PolicyLog::nLoads);
}

}  // namespace
