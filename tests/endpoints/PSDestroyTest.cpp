// Destroying an endpoint while the dispatcher still holds hundreds of its
// deliveries: the destructor waits for them, so none of them touches freed
// memory (the asan build reports it otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "PSTestSupport.h"
#include "bus/VexaEPProxy.h"
#include "dispatch/DeliveryTracker.h"
#include "dispatch/ParallelPCQueue.h"
#include "endpoints/VexaPSEndPointImpl.h"
#include "genlib/Base64.h"

namespace {

using namespace pubsub_test;

TEST(PSEndPointDestroy, WaitsForQueuedDeliveries) {
  constexpr int kDeliveries = 500;
  // Declared first: it outlives the dispatcher, whose stop waits for the
  // callback that a failed ASSERT leaves held in it.
  GateSubscriber gate;
  CParallelPCQueue dispatcher;
  ASSERT_EQ(0, dispatcher.Initialize());

  IVexaPSEndPoint* pEndPoint = new CVexaPSEndPointImpl();
  ISubscribeCallback* pSelf =
      static_cast<ISubscribeCallback*>(static_cast<CVexaPSEndPointImpl*>(pEndPoint));
  // The proxy is not running: it refuses, the endpoint keeps the entry.
  ASSERT_EQ(VEXAEP_E_NOTRUNNING, pEndPoint->Subscribe(Topic(1), &gate, nullptr));

  const Bytes msg = PublishMsg(B("queued payload"));
  std::wstring wstrText;
  ASSERT_EQ(0, GenLib::Base64EncodeW(msg.data(), static_cast<DWORD>(msg.size()), wstrText));
  TSharedText spText(new char[wstrText.size() + 1]());
  std::copy(wstrText.begin(), wstrText.end(), spText.get());
  for (int i = 0; i < kDeliveries; ++i) {
    _VEXA_CALLBACK_ITEM item;
    item.hVexaSink = 7;
    item.pSubscribeCallback = pSelf;
    item.guid = Topic(1);
    item.pData = spText;
    item.uiLength = static_cast<DWORD>(wstrText.size());
    ASSERT_EQ(0, dispatcher.Dispatch(item));
  }
  // One delivery runs (held by the gate, under the endpoint's lock); the
  // others of the same sink wait behind it.
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_GT(CDeliveryTracker::GetPendingDeliveries(pSelf), kDeliveries / 2);

  std::atomic<bool> bDeleting{false};
  std::thread destroyer([&] {
    bDeleting = true;
    delete pEndPoint;  // as DestroyObject does, without Uninitialize
  });
  while (!bDeleting) std::this_thread::yield();
  gate.Open();
  destroyer.join();

  // The destructor returned only after the last delivery left the dispatcher.
  EXPECT_EQ(0, CDeliveryTracker::GetPendingDeliveries(pSelf));
  dispatcher.Uninitialize();
  GenLib::CSingleton<CVexaEPProxy>::DestroyInstance();
}

}  // namespace
