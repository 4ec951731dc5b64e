// The COM subset: apartment count, GUIDs and their text, BSTR and VARIANT.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "compat/win32.h"

namespace {

// Exercises the COM calls by their return codes and by the data they fill in. The apartment calls
// run on threads of their own, because the count belongs to the calling thread. Memory handed out
// by a call goes back through its partner, such as CoTaskMemFree after StringFromCLSID.
TEST(ComTest, ApartmentCountPerThread) {
  std::thread worker([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // The refused call does not count, so two CoUninitialize calls balance the S_OK and the
    // S_FALSE above.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    // Fully left: the next call is a first call again, in any model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
  worker.join();
  std::thread other([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  });
  other.join();
}

TEST(ComTest, GuidTextOfAKnownGuid) {
  const GUID guid = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  LPWSTR pwsz = nullptr;
  ASSERT_EQ(StringFromCLSID(guid, &pwsz), S_OK);
  EXPECT_STREQ(pwsz, L"{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  CoTaskMemFree(pwsz);
  // 32 digits, 4 hyphens, 2 braces and the terminator make 39; with 38 the call returns 0.
  WCHAR wszBuf[39];
  EXPECT_EQ(StringFromGUID2(guid, wszBuf, 39), 39);
  EXPECT_STREQ(wszBuf, L"{0123ABCD-4567-89EF-0123-456789ABCDEF}");
  EXPECT_EQ(StringFromGUID2(guid, wszBuf, 38), 0);
}

TEST(ComTest, CreatedGuidsAreRandomVersion4) {
  GUID a, b;
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_NE(memcmp(&a, &b, sizeof(GUID)), 0);
  // The top four bits of Data3 hold the version. The top two bits of Data4[0] must be binary 10,
  // so 0x80 to 0xBF pass.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(ComTest, BstrCarriesItsLength) {
  BSTR bstr = SysAllocString(L"tavro");
  ASSERT_NE(bstr, nullptr);
  EXPECT_EQ(SysStringLen(bstr), 5u);
  EXPECT_STREQ(bstr, L"tavro");
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  VARIANT var;
  VariantInit(&var);
  EXPECT_EQ(var.vt, VT_EMPTY);
  var.vt = VT_BSTR;
  var.bstrVal = bstr;  // VariantClear frees it
  EXPECT_EQ(VariantClear(&var), S_OK);
  EXPECT_EQ(var.vt, VT_EMPTY);
  SysFreeString(nullptr);
}

}  // namespace
