// Raw NATS C client baselines over the same server the module's NATS rows
// use: publish to subscriber (one message in flight, and back to back from
// one thread) and request/reply, with and without send-as-soon-as-possible.
// Publisher, subscriber and responder each have their own connection.
// Messages carry (sequence, send time); the subscriber checks count and
// order and the tables print losses.
//
//   vexa_bench_nats URL [--out FILE] [--quick]
#include <nats/nats.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Common.h"

using namespace vexa_bench;

namespace {

// Stays null unless --out names a file that opens; Figure then writes nothing.
FILE* g_fig = nullptr;

void Figure(const std::string& k, double v) {
  if (g_fig != nullptr) fprintf(g_fig, "%s %.4f\n", k.c_str(), v);
}

// Shared by main and the NATS library thread that runs OnMsg: one resets, waits and reads while
// the other fills it, so the counters and latencies are touched only under the mutex.
struct Receiver {
  std::mutex mutex;
  std::condition_variable cv;
  size_t nReceived = 0, nOrder = 0, nBad = 0;
  uint32_t nNext = 0;
  size_t cbExpected = 0;
  uint64_t nLastNs = 0;
  std::vector<double> vecLatUs;
  // Has to run before a round's first publish, because the sequence restarts at 0 and the expected
  // size may change. A leftover nNext of 2000 would count the new message 0 as out of order.
  void Reset(size_t cb) {
    std::lock_guard<std::mutex> lock(mutex);
    nReceived = nOrder = nBad = 0;
    nNext = 0;
    cbExpected = cb;
    vecLatUs.clear();
  }
  // Returns false if fewer than n messages arrive within 5 seconds. Messages of the wrong size
  // count as well, so a bad one ends the wait instead of letting it time out.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return nReceived >= n; });
  }
};

void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  // Read before taking the lock, so that waiting for the mutex does not add to the latency.
  uint64_t now = NowNs();
  Receiver* r = static_cast<Receiver*>(closure);
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    const char* p = natsMsg_GetData(msg);
    size_t cb = static_cast<size_t>(natsMsg_GetDataLength(msg));
    // A message shorter than the 16 stamped bytes must not reach the memcpy calls, which would
    // read past its end.
    if (cb != r->cbExpected || cb < 16) {
      ++r->nBad;
    } else {
      uint32_t nSeq;
      uint64_t t;
      memcpy(&nSeq, p + 4, 4);
      memcpy(&t, p + 8, 8);
      // Going on from the number that came makes one gap count once: after 0, 1, 3, 4 the 3 raises
      // nOrder to 1, nNext becomes 4 and the 4 matches.
      if (nSeq != r->nNext) ++r->nOrder;
      r->nNext = nSeq + 1;
      r->vecLatUs.push_back(static_cast<double>(now - t) / 1000.0);
      r->nLastNs = now;
    }
    ++r->nReceived;
  }
  r->cv.notify_all();
  natsMsg_Destroy(msg);
}

void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  // The reply subject and the data belong to msg, so it is destroyed after the publish. The
  // payload goes back unchanged, which the memcmp in main relies on.
  if (natsMsg_GetReply(msg) != nullptr)
    natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg),
                           natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

natsConnection* Connect(const char* pszUrl, bool bAsap) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
  natsOptions_SetURL(opts, pszUrl);
  natsOptions_SetSendAsap(opts, bAsap);
  // A failed connect is reported as null, and the options are freed either way. The caller owns
  // the connection it gets.
  if (natsConnection_Connect(&nc, opts) != NATS_OK) nc = nullptr;
  natsOptions_Destroy(opts);
  return nc;
}

// Needs a buffer of at least 16 bytes: zero in bytes 0 to 3, the sequence in 4 to 7, the time in 8
// to 15. OnMsg reads the same offsets, in host byte order since both ends are this process.
void Stamp(std::vector<char>& buf, uint32_t nSeq) {
  uint32_t z = 0;
  uint64_t t = NowNs();
  memcpy(buf.data(), &z, 4);
  memcpy(buf.data() + 4, &nSeq, 4);
  memcpy(buf.data() + 8, &t, 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* pszUrl = argv[1];
  bool bQuick = false;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) g_fig = fopen(argv[++i], "w");
    if (strcmp(argv[i], "--quick") == 0) bQuick = true;
  }
  FILE* out = stdout;
  natsConnection* ncSub = Connect(pszUrl, true);
  natsConnection* ncPubAsap = Connect(pszUrl, true);
  natsConnection* ncPub = Connect(pszUrl, false);
  natsConnection* ncResp = Connect(pszUrl, true);
  if (!ncSub || !ncPubAsap || !ncPub || !ncResp) {
    fprintf(out, "\nvexa_bench_nats: could not connect to %s\n", pszUrl);
    return 1;
  }
  Receiver rcv;
  natsSubscription* sub = nullptr;
  natsSubscription* subReq = nullptr;
  natsConnection_Subscribe(&sub, ncSub, "bench.raw", OnMsg, &rcv);
  // -1 lifts the limits on pending messages. With limits, the library would drop messages once the
  // callback falls behind in the back-to-back test, and they would show as losses.
  natsSubscription_SetPendingLimits(sub, -1, -1);
  natsConnection_Subscribe(&subReq, ncResp, "bench.req", OnRequest, nullptr);
  // The flush waits for the server's answer, so both subscriptions are known there before another
  // connection publishes. Without it the first messages could find no subscriber.
  natsConnection_Flush(ncSub);
  natsConnection_Flush(ncResp);

  fprintf(out,
          "\n### Raw NATS C client baselines\n\n"
          "Same server as the module's NATS rows; own connections for publisher, subscriber "
          "and responder. Losses: lost/out of order/bad.\n\n"
          "| test | payload | messages | per second | p50 µs | p99 µs | CPU µs/msg | vcsw/msg | "
          "losses |\n|---|---|---|---|---|---|---|---|---|\n");
  const size_t sizes[] = {16, 1024, 65536};
  for (size_t cb : sizes) {
    std::vector<char> buf(cb, 0x5A);
    // One in flight.
    size_t n = bQuick ? 300 : 2000;
    rcv.Reset(cb);
    Usage u0 = Usage::Now();
    uint64_t t0 = NowNs();
    for (size_t i = 0; i < n; ++i) {
      Stamp(buf, static_cast<uint32_t>(i));
      natsConnection_Publish(ncPubAsap, "bench.raw", buf.data(), static_cast<int>(cb));
      // One time-out ends the round, and the loss is still taken against the full n: if message 10
      // of 2000 never arrives, 10 were received and 1990 are printed as lost.
      if (!rcv.WaitFor(i + 1)) break;
    }
    Usage du = Usage::Now() - u0;
    double dSec = static_cast<double>(NowNs() - t0) / 1e9;
    {
      // The callback thread may still be adding samples after a time-out, so the results are read
      // under its lock.
      std::lock_guard<std::mutex> lock(rcv.mutex);
      double p50 = Percentile(rcv.vecLatUs, 0.5), p99 = Percentile(rcv.vecLatUs, 0.99);
      Figure("nats_pubsub_p50_us_" + std::to_string(cb), p50);
      SaveSamples("raw-nats-publish-" + std::to_string(cb), rcv.vecLatUs);
      fprintf(out,
              "| pub/sub, one in flight | %s | %zu | %.0f | %.1f | %.1f | %.1f | %.2f | "
              "%zu/%zu/%zu |\n",
              SizeName(cb).c_str(), n, static_cast<double>(rcv.nReceived) / dSec, p50, p99,
              du.dCpuUs / static_cast<double>(n),
              static_cast<double>(du.nVcsw) / static_cast<double>(n),
              n - std::min(n, rcv.nReceived), rcv.nOrder, rcv.nBad);
    }
    // Back to back, one thread, buffered sends.
    n = cb <= 1024 ? (bQuick ? 20000 : 100000) : (bQuick ? 2000 : 10000);
    rcv.Reset(cb);
    u0 = Usage::Now();
    t0 = NowNs();
    for (size_t i = 0; i < n; ++i) {
      Stamp(buf, static_cast<uint32_t>(i));
      natsConnection_Publish(ncPub, "bench.raw", buf.data(), static_cast<int>(cb));
    }
    // Pushes out what is still buffered on this connection, so the tail of the round does not wait
    // for a later send.
    natsConnection_Flush(ncPub);
    rcv.WaitFor(n);
    du = Usage::Now() - u0;
    {
      std::lock_guard<std::mutex> lock(rcv.mutex);
      // The rate runs to the last good arrival, not to the end of WaitFor; otherwise a single lost
      // message would add the 5-second time-out to the divisor.
      double dSec2 = static_cast<double>(rcv.nLastNs - t0) / 1e9;
      double p50 = Percentile(rcv.vecLatUs, 0.5), p99 = Percentile(rcv.vecLatUs, 0.99);
      fprintf(
          out,
          "| pub/sub, back to back | %s | %zu | %.0f | %.1f | %.1f | %.1f | %.2f | %zu/%zu/%zu |\n",
          SizeName(cb).c_str(), n, static_cast<double>(rcv.nReceived) / dSec2, p50, p99,
          du.dCpuUs / static_cast<double>(n),
          static_cast<double>(du.nVcsw) / static_cast<double>(n), n - std::min(n, rcv.nReceived),
          rcv.nOrder, rcv.nBad);
    }
  }
  for (bool bAsap : {true, false}) {
    natsConnection* nc = bAsap ? ncPubAsap : ncPub;
    std::vector<char> buf(16, 0x5A);
    size_t n = bQuick ? 300 : 2000, nFailed = 0;
    std::vector<double> lat;
    Usage u0 = Usage::Now();
    uint64_t t0 = NowNs();
    for (size_t i = 0; i < n; ++i) {
      Stamp(buf, static_cast<uint32_t>(i));
      natsMsg* reply = nullptr;
      uint64_t s = NowNs();
      natsStatus st = natsConnection_Request(&reply, nc, "bench.req", buf.data(), 16, 5000);
      lat.push_back(static_cast<double>(NowNs() - s) / 1000.0);
      // The status is tested first because a failed request leaves no reply to inspect. The
      // comparison covers sequence and time, so an answer to another request counts as failed.
      if (st != NATS_OK || natsMsg_GetDataLength(reply) != 16 ||
          memcmp(natsMsg_GetData(reply), buf.data(), 16) != 0)
        ++nFailed;
      if (reply != nullptr) natsMsg_Destroy(reply);
    }
    Usage du = Usage::Now() - u0;
    double dSec = static_cast<double>(NowNs() - t0) / 1e9;
    double p50 = Percentile(lat, 0.5), p99 = Percentile(lat, 0.99);
    if (bAsap) Figure("nats_req_p50_us", p50);
    if (bAsap) SaveSamples("raw-nats-request-16", lat);
    fprintf(out,
            "| request/reply%s | 16 B | %zu | %.0f | %.1f | %.1f | %.1f | %.2f | %zu failed |\n",
            bAsap ? ", send asap" : ", buffered", n, static_cast<double>(n) / dSec, p50, p99,
            du.dCpuUs / static_cast<double>(n),
            static_cast<double>(du.nVcsw) / static_cast<double>(n), nFailed);
  }
  // Subscriptions go before the connections they belong to, and the library is closed last.
  natsSubscription_Destroy(sub);
  natsSubscription_Destroy(subReq);
  natsConnection_Destroy(ncSub);
  natsConnection_Destroy(ncPubAsap);
  natsConnection_Destroy(ncPub);
  natsConnection_Destroy(ncResp);
  nats_Close();
  if (g_fig != nullptr) fclose(g_fig);
  return 0;
}
