// What the stress run remembers so that it can judge the module: every
// publication, one-way message and request the host made, what each call
// returned, and what every subscriber, handler and reply callback received.
// The checks are the run's invariants:
// - per-topic order: at every subscriber, the publications of one host
//   thread arrive in the order that thread made them, each at most once;
// - nothing reaches a subscriber or handler after its Unsubscribe or
//   Unreceive returned;
// - every accepted publication (Publish returned 0) reaches each subscriber
//   that was subscribed for the whole run exactly once, and likewise every
//   accepted one-way message and request its registered handler, and every
//   accepted AsynSend request its reply callback;
// - every SyncSend ends with its own reply, a time-out or a failure code.
//
// Payloads carry their own identity and a checksum of their padding, so a
// corrupted or misrouted delivery is seen at once. Threads: any; the
// counters are atomics, the per-subscriber state has its own mutex.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexaep/vexaep.h"

namespace vexa_stress {

constexpr uint32_t kMagic = 0x53545253;  // "STRS"
constexpr int kHostThreads = 8;
constexpr int kTopics = 6;
constexpr uint32_t kMaxIds = 1u << 20;  // bound on publications and messages per run

// The head of every payload the run sends; padding follows.
struct Head {
  uint32_t nMagic;
  uint32_t nId;       // publication or message id, unique in the run
  uint32_t nThread;   // host thread that sent it
  uint32_t nSeq;      // per thread and topic (publications)
  uint32_t nTopic;    // topic index (publications)
  uint32_t nPadding;  // bytes of padding behind the head
  uint32_t nSum;      // checksum of the padding
};

std::vector<unsigned char> MakePayload(uint32_t nId, uint32_t nThread, uint32_t nSeq,
                                       uint32_t nTopic, uint32_t nPadding);
// False when the bytes are no payload of this run or are corrupted.
bool ReadPayload(const unsigned char* pData, uint32_t dwDataLen, Head* pHead);

GUID TopicGuid(int nTopic);
GUID ResponderGuid(int nIndex, bool bStable);

// A flag per id: how often it arrived (saturates at 255).
class CArrivals {
 public:
  CArrivals() : m_count(new std::atomic<uint8_t>[kMaxIds]) {
    for (uint32_t i = 0; i < kMaxIds; ++i) m_count[i].store(0);
  }
  // Returns the count before this arrival.
  uint8_t Add(uint32_t nId) {
    uint8_t n = m_count[nId].load();
    while (n < 255 && !m_count[nId].compare_exchange_weak(n, static_cast<uint8_t>(n + 1))) {
    }
    return n;
  }
  uint8_t Get(uint32_t nId) const { return m_count[nId].load(); }

 private:
  std::unique_ptr<std::atomic<uint8_t>[]> m_count;
};

// Failures seen, by what they were.
struct Violations {
  std::atomic<uint64_t> nCorrupt{0};      // payload that is no payload of the run
  std::atomic<uint64_t> nMisrouted{0};    // wrong topic, handler or context
  std::atomic<uint64_t> nOutOfOrder{0};   // order or duplicate at a subscriber
  std::atomic<uint64_t> nAfterCancel{0};  // delivery after Unsubscribe/Unreceive returned
  std::atomic<uint64_t> nDuplicate{0};    // message, request or reply twice
  std::atomic<uint64_t> nWrongReply{0};   // SyncSend/AsynSend reply not its own
  std::atomic<uint64_t> nBadResult{0};    // a call's result outside its documented set
  std::atomic<uint64_t> nOverlap{0};      // two callbacks of one endpoint running at once
  std::string Describe() const;
  uint64_t Total() const;
};

}  // namespace vexa_stress
