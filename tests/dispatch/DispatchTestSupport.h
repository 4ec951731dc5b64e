// Helpers of the dispatcher tests: standard-output capture, a gate that
// subscribers block on, a recording subscriber and record builders.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingSubscriber.h"
#include "compat/win32.h"
#include "dispatch/IVexaDispatch.h"

namespace dispatch_test {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDeadline{20};

// Redirects file descriptor 1 into a temporary file for the object's life.
// Text() reads everything written so far (module lines are narrow UTF-8).
class CStdoutCapture {
 public:
  CStdoutCapture();
  ~CStdoutCapture();
  std::string Text() const;
  size_t Count(const std::string& strNeedle) const;
  // Polls the captured text until it holds strNeedle at least nTimes times.
  bool WaitFor(const std::string& strNeedle, size_t nTimes = 1) const;
  // Output that is not a module log line (e.g. test failure messages).
  std::string ForeignLines() const;

 private:
  int m_fdSaved = -1;
  int m_fdFile = -1;
};

// Polls pred until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& pred);

// Closed until Open; Wait blocks until then (bounded by the deadline).
class CGate {
 public:
  void Open();
  bool Wait();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

using Delivery = vexa_test::CDelivery;

// The recording subscriber as the dispatcher calls it (it owns and frees the
// buffer), which then optionally blocks on a gate or throws.
class CRecorder : public vexa_test::CRecordingSubscriber {
 public:
  CRecorder() : CRecordingSubscriber(EBuffer::kOwned) {}
  // Like an endpoint: no delivery may reach a destroyed recorder.
  ~CRecorder() override;
  void Callback(const GUID& guid, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override;

  bool WaitForCount(size_t n) { return WaitFor(n, kDeadline); }

  CGate* pGate = nullptr;                  // blocks the callback when set
  std::atomic<int> nThrowOnCall{-1};       // 0-based index of the call that throws
  std::function<void()> fnInside;          // runs inside the callback
  std::atomic<bool> bLastReturned{false};  // set just before a callback returns
};

// A complete record carrying the Base64 text of vecBytes.
_VEXA_CALLBACK_ITEM MakeItem(DWORD hSink, ISubscribeCallback* pSubscriber,
                             const std::vector<BYTE>& vecBytes, void* pContext = nullptr);
// A complete record carrying wstrText as the proxy keeps a delivered text.
_VEXA_CALLBACK_ITEM MakeTextItem(DWORD hSink, ISubscribeCallback* pSubscriber,
                                 const std::wstring& wstrText);

}  // namespace dispatch_test
