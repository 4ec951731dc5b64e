// Faults the fuzz targets (fuzz/) found, pinned down as ordinary tests. The
// asan preset (ASan + UBSan, no recovery) reports a relapse.
#include <gtest/gtest.h>

#include <string>

#include "compat/posix/registry_file.h"
#include "compat/win32.h"
#include "diag/TraceFormat.h"

namespace {

// fuzz_registry_file: a run of hex digits in a hex list overflowed the
// byte's value (signed arithmetic) before the list was refused.
TEST(FuzzRegression, RegistryHexListWithLongDigitRunIsMalformed) {
  const std::string kHeader =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fuzz]\r\n";
  const std::string kLines[] = {
      "\"N2\"=hex(6):61,00,0" + std::string(40, 'A') + "0,00\r\n",
      "\"B\"=hex:" + std::string(9, 'f') + "\r\n",
      "\"B\"=hex:012\r\n",
  };
  for (const auto& line : kLines) {
    CompatRegistry reg;
    EXPECT_EQ(ERROR_BADDB, CompatParseRegistryText(kHeader + line, &reg)) << line;
    EXPECT_TRUE(reg.mapKeys.empty());
  }
  CompatRegistry reg;
  EXPECT_EQ(ERROR_SUCCESS, CompatParseRegistryText(kHeader + "\"B\"=hex:01,ff\r\n", &reg));
}

// fuzz_trace_format: an empty format with no room at all wrote its
// terminator in front of the buffer's end.
TEST(FuzzRegression, RewriteWideFormatWithoutRoomRefuses) {
  WCHAR wszOut[2] = {L'x', L'y'};
  EXPECT_FALSE(vexa_diag::RewriteWideFormat(L"", wszOut, 0));
  EXPECT_FALSE(vexa_diag::RewriteWideFormat(L"%s", wszOut, 0));
  EXPECT_EQ(L'x', wszOut[0]);
  EXPECT_TRUE(vexa_diag::RewriteWideFormat(L"", wszOut, 1));
  EXPECT_EQ(L'\0', wszOut[0]);
}

}  // namespace
