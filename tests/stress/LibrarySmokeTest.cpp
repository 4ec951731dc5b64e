// Smoke tests of the shared library as a host uses it: loaded and unloaded
// without a call, and started and stopped a hundred times in one process with
// endpoints created, used and destroyed each time. The asan preset's leak
// checker and the valgrind run judge what each cycle leaves behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "RecordingSubscriber.h"
#include "StressHost.h"

namespace {

using vexa_stress::CQuietStdout;

const char* const kModulePath = VEXA_TEST_LIB_DIR "/libvexaep.so";

// 100, or VEXA_SMOKE_CYCLES (the valgrind run asks for fewer).
int Cycles() {
  const char* psz = getenv("VEXA_SMOKE_CYCLES");
  int n = psz != nullptr ? atoi(psz) : 0;
  return n > 0 ? n : 100;
}

bool IsLoaded(const char* pszPath) {
  void* h = dlopen(pszPath, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

TEST(LibrarySmoke, LoadsAndUnloadsWithoutAnyCall) {
  for (int i = 0; i < 20; ++i) {
    void* h = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    EXPECT_NE(nullptr, dlsym(h, "InitializeDll"));
    ASSERT_EQ(0, dlclose(h));
    ASSERT_FALSE(IsLoaded(kModulePath)) << "cycle " << i;
  }
}

TEST(LibrarySmoke, StartsAndStopsAHundredTimesWithEndpoints) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  LoadedModule module;
  ASSERT_TRUE(module.Load()) << dlerror();
  const GUID topic = {0x5e0c0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const unsigned char abc[] = {'a', 'b', 'c'};

  CQuietStdout quiet;
  const int nCycles = Cycles();
  for (int i = 0; i < nCycles; ++i) {
    ASSERT_EQ(VEXAEP_OK, module.InitializeDll(nullptr)) << "cycle " << i;
    auto* pPS = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
    auto* pMR = static_cast<IVexaMREndPoint*>(module.CreateObject(L"VexaMREndPoint"));
    ASSERT_NE(nullptr, pPS);
    ASSERT_NE(nullptr, pMR);
    ASSERT_EQ(VEXAEP_OK, pPS->Initialize());
    ASSERT_EQ(VEXAEP_OK, pMR->Initialize());
    vexa_test::CRecordingSubscriber subscriber;
    ASSERT_EQ(VEXAEP_OK, pPS->Subscribe(topic, &subscriber, nullptr));
    ASSERT_EQ(VEXAEP_OK, pPS->Publish(topic, abc, sizeof abc));
    ASSERT_TRUE(subscriber.WaitFor(1)) << "cycle " << i;
    EXPECT_EQ("abc", subscriber.Deliveries()[0].Text()) << "cycle " << i;
    pMR->Uninitialize();
    pPS->Uninitialize();
    module.DestroyObject(L"VexaMREndPoint", pMR);
    module.DestroyObject(L"VexaPSEndPoint", pPS);
    module.UninitializeDll();
    // The stop released the bus client library again.
    ASSERT_FALSE(IsLoaded(install.LibraryPath().c_str())) << "cycle " << i;
  }
}

}  // namespace
