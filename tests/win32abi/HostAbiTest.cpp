// Runs the Windows host programs against vexaep.dll under a private install:
// an MSVC-ABI host (the platform's own C++ ABI) and a mingw-w64 host, each
// with the scenario of HostScenario.cpp, and the MSVC-ABI host's subscriber
// that throws. Each host prints a FAIL line per failed check to standard
// error and exits with their number; the module's log lines go to its
// standard output.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "PrivateInstall.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct SHostCase {
  const char* pszName;
  const wchar_t* pwszProgram;  // next to this test program
  const wchar_t* pwszMode;     // VEXA_HOST_MODE
  bool bThrows;                // a subscriber throws: the dispatcher logs it
};

struct SHostRun {
  bool bStarted = false;
  bool bEnded = false;
  DWORD dwExitCode = 0xFFFFFFFF;
  std::string strOutput;  // the module's log lines
  std::string strHost;    // what the host printed (and Wine about a crash)
};

std::wstring ThisFolder() {
  wchar_t wszPath[MAX_PATH] = {};
  DWORD dwLen = GetModuleFileNameW(nullptr, wszPath, MAX_PATH);
  std::wstring wstrPath(wszPath, dwLen);
  return wstrPath.substr(0, wstrPath.find_last_of(L"\\/"));
}

std::string ReadWholeFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the host with its standard output and error in two files of the
// install folder, waits for it (120 s at most, then ends it) and reads them.
SHostRun RunHost(const vexa_test::CPrivateInstall& install, const SHostCase& hostCase) {
  SHostRun run;
  const std::wstring wstrFolder = ThisFolder();
  const std::wstring wstrModule = wstrFolder + L"\\..\\lib\\vexaep.dll";
  SetEnvironmentVariableW(L"VEXA_HOST_MODULE", wstrModule.c_str());
  SetEnvironmentVariableW(L"VEXA_HOST_MODE", hostCase.pwszMode);
  const std::string strOutputFile = install.Folder() + "\\host-stdout.txt";
  const std::string strHostFile = install.Folder() + "\\host-stderr.txt";
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  HANDLE hOutput = CreateFileA(strOutputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE hHost = CreateFileA(strHostFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hOutput == INVALID_HANDLE_VALUE || hHost == INVALID_HANDLE_VALUE) {
    if (hOutput != INVALID_HANDLE_VALUE) CloseHandle(hOutput);
    if (hHost != INVALID_HANDLE_VALUE) CloseHandle(hHost);
    return run;
  }
  std::wstring wstrProgram = wstrFolder + L"\\" + hostCase.pwszProgram;
  std::wstring wstrCommand = L"\"" + wstrProgram + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = hOutput;
  si.hStdError = hHost;
  PROCESS_INFORMATION pi = {};
  run.bStarted = CreateProcessW(wstrProgram.c_str(), &wstrCommand[0], nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi) != FALSE;
  CloseHandle(hOutput);
  CloseHandle(hHost);
  SetEnvironmentVariableW(L"VEXA_HOST_MODULE", nullptr);
  SetEnvironmentVariableW(L"VEXA_HOST_MODE", nullptr);
  if (!run.bStarted) return run;
  run.bEnded = WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0;
  if (!run.bEnded) {
    TerminateProcess(pi.hProcess, 0xFFFFFFFF);
    WaitForSingleObject(pi.hProcess, 10000);
  }
  GetExitCodeProcess(pi.hProcess, &run.dwExitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  run.strOutput = ReadWholeFile(strOutputFile);
  run.strHost = ReadWholeFile(strHostFile);
  return run;
}

void PrintTo(const SHostCase& hostCase, std::ostream* pOut) { *pOut << hostCase.pszName; }

class WindowsHostTest : public ::testing::TestWithParam<SHostCase> {};

TEST_P(WindowsHostTest, PassesTheScenarioThroughThePublicHeader) {
  const SHostCase& hostCase = GetParam();
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  const SHostRun run = RunHost(install, hostCase);
  ASSERT_TRUE(run.bStarted) << "the host did not start, error " << GetLastError();
  ASSERT_TRUE(run.bEnded) << "the host did not end in time:\n" << run.strHost;
  EXPECT_EQ(run.dwExitCode, 0u) << run.strHost;
  EXPECT_THAT(run.strHost, HasSubstr("host scenario: all checks passed"));
  EXPECT_THAT(run.strHost, Not(HasSubstr("FAIL")));
  const char kCaught[] = "[vexaep][CParallelPCQueue][InvokeCallback] Exception Error";
  if (hostCase.bThrows)
    EXPECT_THAT(run.strOutput, HasSubstr(kCaught));
  else
    EXPECT_THAT(run.strOutput, Not(HasSubstr(kCaught)));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, WindowsHostTest,
    ::testing::Values(SHostCase{"MsvcAbi", L"win32abi_msvc_host.exe", L"scenario", false},
                      SHostCase{"MsvcAbiThrowingSubscriber", L"win32abi_msvc_host.exe", L"throw",
                                true},
                      SHostCase{"Mingw", L"win32abi_gnu_host.exe", L"scenario", false}),
    [](const ::testing::TestParamInfo<SHostCase>& info) {
      return std::string(info.param.pszName);
    });

}  // namespace
