/*
 * Captures standard output for the dispatcher tests, polls conditions, holds callbacks at a gate
 * and builds records. MakeItem encodes bytes as Base64 and has MakeTextItem build the record
 * around that text. A callback is recorded before it blocks on its gate, so a test can wait for it
 * to arrive and then act while it is still running. Polling and gate waits give up after kDeadline
 * and return false.
 */
#include "DispatchTestSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "dispatch/DeliveryTracker.h"
#include "genlib/Base64.h"

namespace dispatch_test {

CStdoutCapture::CStdoutCapture() {
  char szPath[] = "/tmp/vexa_dispatch_XXXXXX";
  m_fdFile = mkstemp(szPath);
  unlink(szPath);
  fflush(stdout);
  m_fdSaved = dup(1);
  dup2(m_fdFile, 1);
}

CStdoutCapture::~CStdoutCapture() {
  // Read before the file is closed, but printed only once descriptor 1 is the real output again.
  std::string strForeign = ForeignLines();
  fflush(stdout);
  dup2(m_fdSaved, 1);
  close(m_fdSaved);
  close(m_fdFile);
  // Test failure messages printed while capturing are shown after all.
  if (!strForeign.empty()) fputs(strForeign.c_str(), stdout);
}

// Reads with pread and its own offset because m_fdFile and descriptor 1 share one file position; a
// plain read would move the place where the next output is written.
std::string CStdoutCapture::Text() const {
  fflush(stdout);
  std::string strText;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(m_fdFile, buf, sizeof(buf), off);
    if (n <= 0) break;
    strText.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return strText;
}

size_t CStdoutCapture::Count(const std::string& strNeedle) const {
  const std::string strText = Text();
  size_t n = 0;
  for (size_t pos = strText.find(strNeedle); pos != std::string::npos;
       pos = strText.find(strNeedle, pos + strNeedle.size()))
    ++n;
  return n;
}

bool CStdoutCapture::WaitFor(const std::string& strNeedle, size_t nTimes) const {
  return WaitUntil([&] { return Count(strNeedle) >= nTimes; });
}

std::string CStdoutCapture::ForeignLines() const {
  std::istringstream in(Text());
  std::string strLine, strOut;
  while (std::getline(in, strLine))
    if (!strLine.empty() && strLine.rfind("[TID:", 0) != 0) strOut += strLine + "\n";
  return strOut;
}

bool WaitUntil(const std::function<bool()>& pred) {
  const auto tEnd = Clock::now() + kDeadline;
  while (!pred()) {
    if (Clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void CGate::Open() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bOpen = true;
  m_cv.notify_all();
}

bool CGate::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, kDeadline, [this] { return m_bOpen; });
}

// Waits here, while the members that a running callback uses still exist.
CRecorder::~CRecorder() { CDeliveryTracker::WaitForDeliveries(this); }

// The order matters: fnInside runs before the gate, and the throw comes after it, so a held
// callback fails only once released. A call that throws leaves bLastReturned as it was.
void CRecorder::Callback(const GUID& guid, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                         void* pContext) {
  const size_t nCall = Record(guid, pData, dwDataLen, pContext);
  if (fnInside) fnInside();
  if (pGate != nullptr) pGate->Wait();
  if (static_cast<int>(nCall) == nThrowOnCall.load())
    throw std::runtime_error("subscriber failure");
  bLastReturned.store(true);
}

_VEXA_CALLBACK_ITEM MakeTextItem(DWORD hSink, ISubscribeCallback* pSubscriber,
                                 const std::wstring& wstrText) {
  _VEXA_CALLBACK_ITEM item;
  item.hVexaSink = hSink;
  item.pSubscribeCallback = pSubscriber;
  // The trailing parentheses zero the buffer, so the extra byte ends the text; uiLength leaves it
  // out. The single byte 1 becomes "AQ==", with five bytes allocated and a length of 4.
  item.guid = GUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  // As the proxy keeps a delivered text: one byte per character.
  item.pData = TSharedText(new char[wstrText.size() + 1]());
  GenLib::Base64BytesFromWide(wstrText.data(), wstrText.size(), item.pData.get());
  item.uiLength = static_cast<DWORD>(wstrText.size());
  return item;
}

_VEXA_CALLBACK_ITEM MakeItem(DWORD hSink, ISubscribeCallback* pSubscriber,
                             const std::vector<BYTE>& vecBytes, void* pContext) {
  std::wstring wstrText;
  GenLib::Base64EncodeW(vecBytes.data(), static_cast<DWORD>(vecBytes.size()), wstrText);
  _VEXA_CALLBACK_ITEM item = MakeTextItem(hSink, pSubscriber, wstrText);
  item.pContext = pContext;
  return item;
}

}  // namespace dispatch_test
