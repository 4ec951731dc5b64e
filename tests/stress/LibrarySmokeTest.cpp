// Smoke tests of the shared library as a host uses it: loaded and unloaded
// without a call, and started and stopped a hundred times in one process with
// endpoints created, used and destroyed each time. The asan preset's leak
// checker and the valgrind run judge what each cycle leaves behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// Endpoints destroyed from their own callbacks while the module stops, with
// publications still coming in: each is deleted by the time the stop
// returns, also when its last delivery was refused by the stopping
// dispatcher (the asan preset's leak checker judges it once the module is
// unloaded).
TEST(LibrarySmoke, EndpointsDestroyedFromCallbacksWhileStoppingAreAllDeleted) {
  vexa_test::CPrivateInstall install;
  ASSERT_TRUE(install.Ok()) << install.Error();
  LoadedModule module;
  ASSERT_TRUE(module.Load()) << dlerror();
  constexpr int kVictims = 4;
  constexpr int kCycles = 20;
  const unsigned char abc[] = {'a', 'b', 'c'};

  // A victim's subscriber destroys its own endpoint once the stop is near.
  class CVictim : public ISubscribeCallback {
   public:
    LoadedModule* pModule = nullptr;
    IVexaPSEndPoint* pEndPoint = nullptr;
    std::atomic<bool>* pbStopping = nullptr;
    std::atomic<bool> bDestroyed{false};
    std::atomic<int> nCalls{0};
    void Callback(const GUID&, unsigned char*, VEXAEP_DWORD, void*) override {
      ++nCalls;
      if (pbStopping->load() && !bDestroyed.exchange(true))
        pModule->DestroyObject(L"VexaPSEndPoint", pEndPoint);
    }
  };

  CQuietStdout quiet;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(VEXAEP_OK, module.InitializeDll(nullptr)) << "cycle " << i;
    std::atomic<bool> bStopping{false};
    std::atomic<bool> bStop{false};
    CVictim victims[kVictims];
    auto* pPub = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
    ASSERT_NE(nullptr, pPub);
    ASSERT_EQ(VEXAEP_OK, pPub->Initialize());
    std::vector<GUID> topics;
    for (int v = 0; v < kVictims; ++v) {
      const GUID topic = {0x5e0c0100u + static_cast<uint32_t>(v), 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
      topics.push_back(topic);
      CVictim& victim = victims[v];
      victim.pModule = &module;
      victim.pbStopping = &bStopping;
      victim.pEndPoint = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
      ASSERT_NE(nullptr, victim.pEndPoint);
      ASSERT_EQ(VEXAEP_OK, victim.pEndPoint->Initialize());
      ASSERT_EQ(VEXAEP_OK, victim.pEndPoint->Subscribe(topic, &victim, nullptr));
    }
    // Publications go on until the stop has refused them.
    std::thread publisher([&] {
      for (uint32_t n = 0; !bStop.load(); ++n)
        if (pPub->Publish(topics[n % kVictims], abc, sizeof abc) != VEXAEP_OK) break;
    });
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (CVictim& victim : victims)
      while (victim.nCalls.load() == 0 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bStopping.store(true);
    module.UninitializeDll();
    bStop.store(true);
    publisher.join();
    // Those no callback destroyed are the host's to destroy, in a start of
    // their own (the module's objects live from a start to its stop).
    ASSERT_EQ(VEXAEP_OK, module.InitializeDll(nullptr)) << "cycle " << i;
    for (CVictim& victim : victims)
      if (!victim.bDestroyed.exchange(true))
        module.DestroyObject(L"VexaPSEndPoint", victim.pEndPoint);
    module.DestroyObject(L"VexaPSEndPoint", pPub);
    module.UninitializeDll();
  }
}

}  // namespace
