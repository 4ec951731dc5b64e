// The NATS transport of the Linux build (over the NATS C client), driven
// through the transport interface against a nats-server of the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NatsServer.h"
#include "NatsTransport.h"
#include "TextRecorder.h"

namespace {

using namespace tavrovexac;
using vexa_transport_test::CRecorder;

const GUID kHeldTopic = {
    0x3C4D5E6Fu, 0x7081, 0x4192, {0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09, 0x1A}};
const GUID kOtherTopic = {
    0x3C4D5E70u, 0x7081, 0x4192, {0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09, 0x1B}};

// Holds the thread that hands on its first text until Release.
class CHoldingReceiver : public ITransportReceiver {
 public:
  HRESULT OnText(const GUID&, std::shared_ptr<const std::wstring>) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bEntered = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_bReleased; });
    return S_OK;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_bEntered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bReleased = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bEntered = false;
  bool m_bReleased = false;
};

// A transport whose Close gave up waiting for a subscription's completion
// (the client's delivery thread was held in a hand-on) is gone when that
// completion comes: it must find nothing freed (the sanitizers check it).
TEST(NatsTransport, ACompletionAfterCloseGaveUpFindsNothingFreed) {
  vexa_e2e::CNatsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  setenv("TAVROVEXAC_URL", server.Url().c_str(), 1);
  // Keeps the client library, and its one delivery thread, past the other
  // transport's Close.
  CRecorder recorder;
  std::unique_ptr<ITransport> spKeeper = CreateNatsTransport(&recorder);
  ASSERT_NE(nullptr, spKeeper);
  ASSERT_EQ(S_OK, spKeeper->Open());

  CHoldingReceiver holding;
  std::unique_ptr<ITransport> spHeld = CreateNatsTransport(&holding);
  ASSERT_NE(nullptr, spHeld);
  ASSERT_EQ(S_OK, spHeld->Open());
  ASSERT_EQ(S_OK, spHeld->Watch(kHeldTopic));
  ASSERT_EQ(S_OK, spKeeper->Publish(kHeldTopic, std::make_shared<std::wstring>(L"held")));
  ASSERT_TRUE(holding.WaitEntered());
  // The subscription's completion queues behind the held text: Close waits
  // its full limit for it, gives up, and the transport is freed.
  spHeld.reset();
  holding.Release();

  // The delivery thread runs that completion before it hands on this text.
  ASSERT_EQ(S_OK, spKeeper->Watch(kOtherTopic));
  ASSERT_EQ(S_OK, spKeeper->Publish(kOtherTopic, std::make_shared<std::wstring>(L"after")));
  EXPECT_EQ(std::vector<std::wstring>{L"after"}, recorder.WaitFor(1));
  spKeeper->Close();
  unsetenv("TAVROVEXAC_URL");
}

}  // namespace
