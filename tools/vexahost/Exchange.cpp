// Commands for checking a conversation byte for byte between hosts, such as
// a Linux and a Windows host on one bus:
//   watch TOPIC                 prints each publication as "payload <n> <hex>"
//   publish-all TOPIC PAYLOAD…  publishes each payload once, in order
//   ask ID PAYLOAD              AsynSend with a reply callback; prints the reply
#include <atomic>
#include <string>
#include <vector>

#include "Guid.h"
#include "Host.h"
#include "genlib/Mutex.h"

namespace {

// Writes two digits per byte, high nibble first, so the bytes 0x0A 0xFF give "0aff". With n = 0
// the result is empty and p is not read.
std::string Hex(const unsigned char* p, uint32_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The count is widened before it is doubled, so where size_t has 64 bits a large n cannot wrap.
  out.reserve(2 * static_cast<size_t>(n));
  for (uint32_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Prints each publication as one hex line and counts it. RunWatch polls the counter from its own
// thread, which is why it is atomic.
class HexSubscriber : public ISubscribeCallback {
 public:
  explicit HexSubscriber(FILE* out) : m_out(out) {}
  void Callback(const GUID&, unsigned char* pData, VEXAEP_DWORD dwLen, void*) override {
    // The text is built before the lock is taken, so concurrent callbacks wait only for each
    // other's output.
    std::string hex = Hex(pData, dwLen);
    {
      GenLib::CMutexLock guard(m_lock);
      fprintf(m_out, "payload %u %s\n", static_cast<unsigned>(dwLen), hex.c_str());
      fflush(m_out);
    }
    // Counted after the flush: once WaitForCount sees the target, the lines of the counted
    // publications have already been written.
    ++received;
  }
  std::atomic<int> received{0};

 private:
  GenLib::CMutex m_lock;
  FILE* m_out GUARDED_BY(m_lock);
};

// Prints the outcome of one AsynSend. The counter is what RunAsk waits on, and it rises for any
// result code; the code itself appears only in the printed line.
class ReplyPrinter : public IAsynSendCallback {
 public:
  explicit ReplyPrinter(FILE* out) : m_out(out) {}
  void Callback(VEXAEP_RESULT nRet, const unsigned char* pData, VEXAEP_DWORD dwLen,
                void*) override {
    // The precision bounds the read to dwLen bytes, so the reply needs no terminating zero.
    fprintf(m_out, "async reply %s %u bytes: %.*s\n", ResultText(nRet).c_str(),
            static_cast<unsigned>(dwLen), static_cast<int>(dwLen),
            reinterpret_cast<const char*>(pData));
    fflush(m_out);
    ++received;
  }
  std::atomic<int> received{0};

 private:
  FILE* m_out;
};

// The GUID and at least nMinPayloads payloads of the command line.
bool ParseArgs(Host& host, size_t nMinPayloads, GUID* pGuid, std::vector<std::string>* pPayloads) {
  const std::vector<std::string>& args = host.opt.args;
  // The size test comes first, so args[0] exists when it is parsed. With nMinPayloads = 1 at least
  // two arguments are needed, the GUID and one payload.
  if (args.size() < 1 + nMinPayloads || !ParseGuid(args[0], pGuid)) {
    fprintf(host.out, "vexahost %s: expected <GUID>%s\n", host.opt.strCommand.c_str(),
            nMinPayloads > 0 ? " <payload|@file>..." : "");
    return false;
  }
  // Surplus arguments are read as payloads too; a caller with an upper limit checks the vector's
  // size itself.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string payload;
    if (!ReadPayload(args[i], &payload)) {
      fprintf(host.out, "vexahost: cannot read %s\n", args[i].c_str());
      return false;
    }
    pPayloads->push_back(payload);
  }
  return true;
}

template <class I, class Body>
int With(Host& host, const wchar_t* pwszName, Body body) {
  int nExit = host.Start();
  if (nExit != kExitOk) return nExit;
  I* p = static_cast<I*>(host.Create(pwszName));
  // An endpoint whose Initialize failed skips body and Uninitialize but is still destroyed below.
  if (p == nullptr || p->Initialize() != VEXAEP_OK) {
    fprintf(host.out, "vexahost: no %ls endpoint\n", pwszName);
    nExit = kExitModule;
  } else {
    nExit = body(p);
    p->Uninitialize();
  }
  // The object goes back to the module before Stop uninitializes it.
  if (p != nullptr) host.Destroy(pwszName, p);
  host.Stop();
  return nExit;
}

}  // namespace

int RunWatch(Host& host) {
  GUID topic;
  std::vector<std::string> none;
  // With a minimum of 0 ParseArgs lets extra arguments through, and the non-empty vector then
  // reveals them.
  if (!ParseArgs(host, 0, &topic, &none) || !none.empty()) return kExitUsage;
  // Declared outside With, so it outlives the endpoint that holds its address.
  HexSubscriber subscriber(host.out);
  return With<IVexaPSEndPoint>(host, L"VexaPSEndPoint", [&](IVexaPSEndPoint* p) {
    int32_t nRet = p->Subscribe(topic, &subscriber, nullptr);
    if (nRet != VEXAEP_OK) {
      fprintf(host.out, "subscribe failed: %s\n", ResultText(nRet).c_str());
      return static_cast<int>(kExitCall);
    }
    fprintf(host.out, "subscribed to %s\n", FormatGuid(topic).c_str());
    // Flushed before the wait, so a reader of the output learns at once that the subscription was
    // accepted.
    fflush(host.out);
    bool bAll = WaitForCount(subscriber.received, host.opt.nCount, host.opt.dwTimeoutMs);
    p->Unsubscribe(topic);
    // Both returns of the lambda are cast to int because its return type is deduced and must be
    // the same in each.
    return static_cast<int>(bAll ? kExitOk : kExitIncomplete);
  });
}

int RunPublishAll(Host& host) {
  GUID topic;
  std::vector<std::string> payloads;
  if (!ParseArgs(host, 1, &topic, &payloads)) return kExitUsage;
  return With<IVexaPSEndPoint>(host, L"VexaPSEndPoint", [&](IVexaPSEndPoint* p) {
    // The first failure ends the loop and later payloads are not published. Numbers in the message
    // start at 1, so a failure at i = 2 prints "publish 3 failed".
    for (size_t i = 0; i < payloads.size(); ++i) {
      const std::string& s = payloads[i];
      int32_t nRet = p->Publish(topic, reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<uint32_t>(s.size()));
      if (nRet != VEXAEP_OK) {
        fprintf(host.out, "publish %u failed: %s\n", static_cast<unsigned>(i + 1),
                ResultText(nRet).c_str());
        return static_cast<int>(kExitCall);
      }
    }
    fprintf(host.out, "published %u\n", static_cast<unsigned>(payloads.size()));
    return static_cast<int>(kExitOk);
  });
}

int RunAsk(Host& host) {
  GUID id;
  std::vector<std::string> payloads;
  // ParseArgs enforces the lower limit of one payload, the size test the upper one.
  if (!ParseArgs(host, 1, &id, &payloads) || payloads.size() != 1) return kExitUsage;
  ReplyPrinter printer(host.out);
  return With<IVexaMREndPoint>(host, L"VexaMREndPoint", [&](IVexaMREndPoint* p) {
    const std::string& s = payloads[0];
    int32_t nRet = p->AsynSend(id, reinterpret_cast<const unsigned char*>(s.data()),
                               static_cast<uint32_t>(s.size()), &printer, nullptr);
    if (nRet != VEXAEP_OK) {
      fprintf(host.out, "ask failed: %s\n", ResultText(nRet).c_str());
      return static_cast<int>(kExitCall);
    }
    // False on a time-out as well as on a stop request; in the second case main replaces the exit
    // code.
    bool bGot = WaitForCount(printer.received, 1, host.opt.dwTimeoutMs);
    return static_cast<int>(bGot ? kExitOk : kExitIncomplete);
  });
}
