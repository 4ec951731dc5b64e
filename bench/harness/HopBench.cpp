// Where the time of one message goes, hop by hop: one message in flight
// (publish to subscriber, SyncSend round trip) with the module's trace lines
// clocked as they are written (LineClock.h). Each message's lines are cut
// into runs, a run being what one thread did without waiting; between runs
// are the hand-offs. The table gives, per run, when it starts after the
// host's call, how long it lasts, and how long its thread took to start
// after the last line of another thread (the hand-off, next to the floor's
// price of one condition-variable hand-off).
//
//   vexa_bench_hops [--transport NAME] [--floor FILE] [--nats FILE]
//                   [--quick] SECTION...
//   SECTION: publish sync
//   vexa_bench_hops responder FILE   (echo responder for another process;
//                                     writes its clocked lines to FILE when
//                                     its stdin closes)
//
// Messages are 16 B, one at a time with 1 ms between them so that each
// message's lines are its own. The same loop runs first with the lines
// dropped as they come: its p50 is the path without the clock, beside the
// one with it.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Common.h"
#include "Host.h"
#include "LineClock.h"

using namespace vexa_bench;

namespace {

const GUID kTopic = {0xB1000001u, 0x1, 0x2, {8, 7, 6, 5, 4, 3, 2, 1}};
const GUID kService = {0xB1000003u, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr size_t kPayload = 16;
// Two lines of one thread further apart than this, with another thread's
// line between them, belong to two runs: the thread waited in between.
constexpr uint64_t kSplitNs = 3000;

// Receives the tables and messages. main sets it before the clock takes over stdout, so figures
// and trace lines never share a stream. The responder process leaves it null and uses a local
// stream instead.
FILE* g_out = nullptr;
// Static, so it outlives the CHost in main and RunResponder: stdout's cookie points at this
// object, and lines written while the module shuts down still reach it.
CLineClock g_clock;
CHost* g_pHost = nullptr;

struct Options {
  std::string strTransport = "in-process";
  Figures floor, nats;
  bool bQuick = false;
  // Passed to execl, which does no PATH search, so the bench has to be started by a path that
  // still resolves when the sync section forks.
  std::string strSelf;
  std::vector<std::string> vecSections;
} g_opt;

// Every transport name except "in-process" counts as NATS here, which also puts the SyncSend
// responder in a child process.
bool IsNats() { return g_opt.strTransport != "in-process"; }

void Pause(long nUs) {
  // tv_nsec has to stay below 1,000,000,000, so nUs must be under 1,000,000. The loops pass 1000,
  // giving 1,000,000 ns or 1 ms.
  timespec ts{0, nUs * 1000};
  nanosleep(&ts, nullptr);
}

// One delivery or reply at a time: the host thread waits for it.
class CArrival {
 public:
  void Arrived() {
    {
      // The count changes under the mutex so that a waiter cannot test it, miss the increment and
      // then sleep through the notify. The notify comes after the unlock, so the woken thread does
      // not run straight into a held mutex.
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_n;
    }
    m_cv.notify_all();
  }
  // n is a running total since construction, not a number of further arrivals; the count never
  // goes down. Returns at once if the total is already reached, and false after five seconds
  // without it.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_n >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_n;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  size_t m_n = 0;
};

class CSub : public ISubscribeCallback {
 public:
  void Callback(const GUID&, unsigned char*, uint32_t dwDataLen, void*) override {
    // Marked before Arrived wakes the host, so the mark's time is no later than the tEnd the host
    // then takes. EndAtCallback relies on that order.
    g_clock.Mark("@host callback");
    // A delivery of the wrong size still counts as an arrival, so the loop goes on; SectionPublish
    // reports the total at the end.
    if (dwDataLen != kPayload) ++nBad;
    arrival.Arrived();
  }
  CArrival arrival;
  std::atomic<size_t> nBad{0};
};

class CEcho : public IReceiveCallback {
 public:
  // Must be set before Receive is called with this object, because a request may reach Callback as
  // soon as the service is registered.
  IVexaMREndPoint* pEndPoint = nullptr;
  void Callback(const GUID&, const unsigned char* pData, uint32_t dwDataLen, void* pReplyCtx,
                void*) override {
    // Sends the payload back unchanged with code 0, which is what SyncLoop checks for. Without a
    // reply context there is nothing to answer.
    if (pReplyCtx != nullptr) pEndPoint->Reply(0, pData, dwDataLen, pReplyCtx);
  }
};

// One message of the loop: the host's call, and when the path ended for
// the host (the callback, or SyncSend's return).
struct Message {
  // Nanoseconds from NowNs. Report uses the pair as the time window that picks out this message's
  // lines, so both ends must enclose the marks that belong to it.
  uint64_t tCall = 0, tEnd = 0;
  bool bOk = false;
};

// ---- the analysis ----

std::string Normalized(const char* psz) {
  // "[Class][Op] text" -> "Class::Op text", digits as '#', at most 60 characters.
  std::string s;
  // Lines that differ only in their numbers must come out equal, since Report groups messages by
  // this text. "[CVexaEPProxy][DoPublish] seq 1234" gives "CVexaEPProxy::DoPublish seq #", and so
  // does "seq 7". Text without two bracketed parts at its start is taken from its first character.
  const char* p = psz;
  if (*p == '[') {
    const char* pEnd = strchr(p, ']');
    if (pEnd != nullptr && pEnd[1] == '[') {
      const char* pEnd2 = strchr(pEnd + 1, ']');
      if (pEnd2 != nullptr) {
        s.assign(p + 1, pEnd);
        s += "::";
        s.append(pEnd + 2, pEnd2);
        p = pEnd2 + 1;
      }
    }
  }
  for (; *p != 0; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Each byte of a multi-byte UTF-8 character has its top bit set, so dropping such bytes one at
    // a time leaves no half characters, even where the record's text was cut in the middle of one.
    if (c >= 0x80) continue;  // a full-width colon in some lines
    if (isdigit(c)) {
      if (s.empty() || s.back() != '#') s += '#';
      if (p[0] == '0' && p[1] == 'x') ++p;
      continue;
    }
    if (c == ' ' && !s.empty() && s.back() == ' ') continue;
    s += static_cast<char>(c);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == ':')) s.pop_back();
  if (s.size() > 60) s.resize(60);
  return s;
}

struct Run {
  uint32_t tid = 0;
  std::string strFirst, strLast;
  size_t nLines = 0;
  uint64_t tStart = 0, tEnd = 0;
  uint64_t tOtherBefore = 0;  // the last line of another thread before it
  std::vector<std::pair<std::string, uint64_t>> lines;
};

// What a thread is, from everything it wrote.
std::map<uint32_t, std::string> Roles(const std::vector<LineRecord>& records,
                                      const std::set<uint32_t>& setOther) {
  std::map<uint32_t, std::string> roles;
  // The lowest kKeys index seen so far for each thread; a lower index is the stronger evidence.
  std::map<uint32_t, int> rank;
  static const struct {
    const char* pszKey;
    const char* pszRole;
  } kKeys[] = {
      {"[CParallelPCQueue][TransferThreadRoutine]", "dispatcher transfer thread"},
      {"[CParallelPCQueue][WorkThreadRoutine]", "dispatcher worker"},
      {"[CVexaWrapper][VexaCallback]", "bus library delivery thread"},
      {"[CVexaEPProxy][DoPublish]", "proxy worker"},
      {"[CVexaEPProxy][Do", "proxy worker"},
      {"@host return", "host thread"},  // callbacks mark too, on dispatcher workers
  };
  for (const LineRecord& r : records) {
    for (int k = 0; k < static_cast<int>(sizeof(kKeys) / sizeof(kKeys[0])); ++k) {
      if (strncmp(r.text, kKeys[k].pszKey, strlen(kKeys[k].pszKey)) != 0) continue;
      auto it = rank.find(r.tid);
      // The order of kKeys is a priority, whatever order the lines came in. A thread that first
      // matches "@host return" (5) and later the WorkThreadRoutine key (1) ends up as a dispatcher
      // worker.
      if (it == rank.end() || k < it->second) {
        rank[r.tid] = k;
        roles[r.tid] = kKeys[k].pszRole;
      }
    }
  }
  // Prefixed only after the ranking is settled, and before the fallback below, whose names already
  // say whose thread it is.
  for (auto& kv : roles)
    if (setOther.count(kv.first)) kv.second = "responder's " + kv.second;
  // Gives a role to threads that matched no key, so each tid in records has an entry and Report's
  // roles.at cannot throw.
  for (const LineRecord& r : records)
    if (!roles.count(r.tid))
      roles[r.tid] = setOther.count(r.tid) ? "responder's thread" : "host thread";
  return roles;
}

// Cuts records [iBegin, iEnd), which must be sorted by time, into runs listed by their first line.
// A line joins its thread's latest run unless another thread wrote the line just before it and the
// gap exceeds kSplitNs. With A at 0, B at 1000 and A at 2500 ns, A keeps one run; with A's second
// line at 9000 it gets two. A long gap with no other thread's line in it stays inside the run.
std::vector<Run> Runs(const std::vector<LineRecord>& records, size_t iBegin, size_t iEnd) {
  std::vector<Run> runs;
  std::map<uint32_t, size_t> current;  // tid -> index in runs
  uint64_t tLastAny = 0;
  uint32_t tidLastAny = 0;
  for (size_t i = iBegin; i < iEnd; ++i) {
    const LineRecord& r = records[i];
    auto it = current.find(r.tid);
    bool bNew = it == current.end();
    if (!bNew) {
      Run& run = runs[it->second];
      bool bOtherBetween = tidLastAny != r.tid;
      if (bOtherBetween && r.ns - run.tEnd > kSplitNs) bNew = true;
    }
    if (bNew) {
      Run run;
      run.tid = r.tid;
      run.strFirst = Normalized(r.text);
      run.tStart = r.ns;
      run.tOtherBefore = tidLastAny != r.tid ? tLastAny : 0;
      // The latest line of another thread before this one.
      for (size_t j = i; j-- > iBegin;) {
        // The search stops at iBegin, so lines of an earlier message never count as the source of
        // a hand-off. The message's first run keeps 0, which Report reads as no hand-off.
        if (records[j].tid != r.tid) {
          run.tOtherBefore = records[j].ns;
          break;
        }
      }
      // Kept as an index because push_back may move the runs. Overwriting the entry closes the
      // thread's previous run: later lines go to the new one.
      current[r.tid] = runs.size();
      runs.push_back(run);
    }
    Run& run = runs[current[r.tid]];
    run.strLast = Normalized(r.text);
    run.lines.emplace_back(run.strLast, r.ns);
    run.tEnd = r.ns;
    ++run.nLines;
    tLastAny = r.ns;
    tidLastAny = r.tid;
  }
  return runs;
}

// The samples of one table row, one value per message of the usual shape, from which the p50s are
// taken.
struct RowStats {
  std::vector<double> start, span, handoff, lines;
};

double P50(std::vector<double> v) { return Percentile(v, 0.5); }

std::string F1(double v) {
  // One decimal below 100 and none from there on: 12.34 prints as 12.3, 123.4 as 123.
  char sz[32];
  snprintf(sz, sizeof(sz), v >= 100 ? "%.0f" : "%.1f", v);
  return sz;
}

// Prints the table of one path.
void Report(const char* pszPath, const std::vector<Message>& msgs, std::vector<LineRecord> records,
            const std::set<uint32_t>& setOther, double dP50Plain) {
  // The binary searches and Runs below need time order. Records arrive in the order their slots
  // were claimed, with the responder process's lines appended after them.
  std::sort(records.begin(), records.end(),
            [](const LineRecord& a, const LineRecord& b) { return a.ns < b.ns; });
  const std::map<uint32_t, std::string> roles = Roles(records, setOther);
  // The floor figure covers a chain of hand-offs, so it is divided to get the price of one: a
  // figure of 20 µs gives 5 µs, and a hand-off is then in bold above 7.5 µs.
  const double dHop = g_opt.floor.Get("handoff5_p50_us") / 4.0;
  const double dLineNs = g_opt.floor.Get("log_ns_null_1");

  // Each message's runs, and its shape (the sequence of roles and first lines).
  std::map<std::string, std::vector<std::vector<Run>>> byShape;
  // Covers every completed message whatever its shape, while the rows and sums below use the usual
  // shape alone.
  std::vector<double> e2e;
  for (const Message& m : msgs) {
    if (!m.bOk) continue;
    e2e.push_back(static_cast<double>(m.tEnd - m.tCall) / 1000.0);
    auto lo = std::lower_bound(records.begin(), records.end(), m.tCall,
                               [](const LineRecord& r, uint64_t t) { return r.ns < t; });
    // Both ends of the window are inclusive. In the publish path tEnd is the time of the callback
    // mark itself, so an exclusive end would lose that line.
    auto hi = std::upper_bound(records.begin(), records.end(), m.tEnd,
                               [](uint64_t t, const LineRecord& r) { return t < r.ns; });
    std::vector<Run> runs = Runs(records, static_cast<size_t>(lo - records.begin()),
                                 static_cast<size_t>(hi - records.begin()));
    std::string strShape;
    // The key uses roles, not thread ids, so messages served by different workers of one pool
    // still match. Equal keys mean equally many runs, which is what lets row i be compared across
    // messages; line counts and last lines may still differ.
    for (const Run& r : runs) strShape += roles.at(r.tid) + "|" + r.strFirst + "\n";
    byShape[strShape].push_back(runs);
  }
  size_t nMost = 0;
  const std::vector<std::vector<Run>>* pModal = nullptr;
  for (const auto& kv : byShape) {
    // On a tie the shape that sorts first by its key wins. The pointer stays valid because byShape
    // is not changed after this.
    if (kv.second.size() > nMost) {
      nMost = kv.second.size();
      pModal = &kv.second;
    }
  }
  fprintf(g_out, "\n#### %s (%s bus, 16 B)\n\n", pszPath, g_opt.strTransport.c_str());
  if (pModal == nullptr) {
    fprintf(g_out, "No message completed.\n");
    return;
  }
  // The row labels and line counts come from the first message of the shape; the times are p50s
  // over all its messages.
  const std::vector<Run>& first = pModal->front();
  std::vector<RowStats> rows(first.size());
  std::vector<double> vecLines, vecHops, vecSpans, vecE2eModal;
  for (const std::vector<Run>& runs : *pModal) {
    double dLines = 0, dHops = 0, dSpans = 0;
    // Times count from the message's first line rather than from Message::tCall, so the first row
    // starts at 0.
    const uint64_t tCall = runs.front().tStart;
    for (size_t i = 0; i < runs.size(); ++i) {
      const Run& r = runs[i];
      rows[i].start.push_back(static_cast<double>(r.tStart - tCall) / 1000.0);
      rows[i].span.push_back(static_cast<double>(r.tEnd - r.tStart) / 1000.0);
      double dIn = r.tOtherBefore ? static_cast<double>(r.tStart - r.tOtherBefore) / 1000.0 : 0;
      rows[i].handoff.push_back(dIn);
      dLines += static_cast<double>(r.nLines);
      // Runs of different threads can overlap in time, so runs and hand-offs together need not add
      // up to the end-to-end time.
      dSpans += static_cast<double>(r.tEnd - r.tStart) / 1000.0;
      if (i > 0) dHops += dIn;
    }
    vecLines.push_back(dLines);
    vecHops.push_back(dHops);
    vecSpans.push_back(dSpans);
    vecE2eModal.push_back(static_cast<double>(runs.back().tEnd - tCall) / 1000.0);
  }
  if (e2e.size() != msgs.size())
    fprintf(g_out, "%zu of %zu messages failed or did not arrive.\n\n", msgs.size() - e2e.size(),
            msgs.size());
  fprintf(g_out,
          "%zu messages, %zu of them in the usual shape (the rows below). End to end p50: %s µs "
          "with the line clock, %s µs with the lines dropped unclocked. Hand-off floor: %s µs per "
          "hand-off (condition-variable chain, this run).\n\n",
          e2e.size(), nMost, F1(P50(e2e)).c_str(), F1(dP50Plain).c_str(), F1(dHop).c_str());
  fprintf(g_out,
          "| # | thread | run (first line → last line) | lines | starts at µs | run µs | hand-off "
          "µs | hand-off / floor |\n|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < first.size(); ++i) {
    const Run& r = first[i];
    double dIn = P50(rows[i].handoff);
    std::string strRatio = "-";
    // The ratio stays "-" for the first run, which nothing handed over to, and when there is no
    // positive floor figure to divide by. With a floor of 5 µs, a hand-off of 12.5 µs is 2.5 times
    // the floor and in bold.
    if (i > 0 && dHop > 0) {
      strRatio = Ratio(dIn, dHop);
      if (dIn > 1.5 * dHop) strRatio = "**" + strRatio + "**";
    }
    std::string strRun = r.strFirst == r.strLast ? r.strFirst : r.strFirst + " → " + r.strLast;
    fprintf(g_out, "| %zu | %s | %s | %zu | %s | %s | %s | %s |\n", i + 1, roles.at(r.tid).c_str(),
            strRun.c_str(), r.nLines, F1(P50(rows[i].start)).c_str(), F1(P50(rows[i].span)).c_str(),
            i > 0 ? F1(dIn).c_str() : "-", strRatio.c_str());
  }
  // Inside the runs: the steps between two lines of one thread that take
  // over 2 µs (unlogged work: codec, bus library calls, signalling).
  fprintf(g_out,
          "\nSteps inside the runs over 2 µs (p50), between two consecutive lines of one "
          "thread:\n\n| # | from line | to line | µs |\n|---|---|---|---|\n");
  for (size_t i = 0; i < first.size(); ++i) {
    for (size_t k = 1; k < first[i].lines.size(); ++k) {
      std::vector<double> v;
      // A shared shape fixes only the first line of each run, so a run with another line count is
      // left out: its line k could be a different step. The first message always qualifies, so v
      // is never empty.
      for (const std::vector<Run>& runs : *pModal)
        if (runs[i].lines.size() == first[i].lines.size())
          v.push_back(static_cast<double>(runs[i].lines[k].second - runs[i].lines[k - 1].second) /
                      1000.0);
      double d = P50(v);
      if (d <= 2.0) continue;
      fprintf(g_out, "| %zu | %s | %s | %s |\n", i + 1, first[i].lines[k - 1].first.c_str(),
              first[i].lines[k].first.c_str(), F1(d).c_str());
    }
  }
  if (IsNats() && g_opt.nats.Has("nats_req_p50_us"))
    fprintf(g_out,
            "\nRaw NATS C client, same server: publish to subscriber p50 %s µs, request/reply "
            "p50 %s µs.\n",
            F1(g_opt.nats.Get("nats_pubsub_p50_us_16")).c_str(),
            F1(g_opt.nats.Get("nats_req_p50_us")).c_str());
  // An estimate of what the logging itself costs: 30 lines at 500 ns each would be 15 µs of the
  // run time.
  double dLines = P50(vecLines);
  fprintf(g_out,
          "\nSum (p50 of the per-message sums): runs %s µs, hand-offs %s µs, %s lines "
          "(about %s µs of it at %s ns a line); last line at %s µs.\n",
          F1(P50(vecSpans)).c_str(), F1(P50(vecHops)).c_str(), F1(dLines).c_str(),
          F1(dLines * dLineNs / 1000.0).c_str(), F1(dLineNs).c_str(), F1(P50(vecE2eModal)).c_str());
}

// ---- the paths ----

void UseClock(bool bOn) { g_clock.SetRecording(bOn); }

size_t Count() { return g_opt.bQuick ? 100 : 400; }

std::vector<Message> PublishLoop(IVexaPSEndPoint* pPub, CSub& sub, size_t n) {
  std::vector<Message> msgs(n);
  std::vector<unsigned char> payload(kPayload, 0x5A);
  // The subscriber's count carries over from earlier loops, so message i waits for nBase + i + 1.
  // After a warm-up of 50 deliveries, the first message here waits for the 51st.
  size_t nBase = sub.arrival.Count();
  for (size_t i = 0; i < n; ++i) {
    Message& m = msgs[i];
    // Taken before the mark, so that "@host call" falls inside the message's window and becomes
    // its first line.
    m.tCall = NowNs();
    g_clock.Mark("@host call");
    int32_t nRet = pPub->Publish(kTopic, payload.data(), kPayload);
    g_clock.Mark("@host return");
    // A failed Publish skips the wait, since no delivery is to be expected and the wait would cost
    // five seconds.
    m.bOk = nRet == VEXAEP_OK && sub.arrival.WaitFor(nBase + i + 1);
    m.tEnd = NowNs();
    Pause(1000);
  }
  return msgs;
}

// The host's arrival is its callback's mark; the host's own wake-up after
// it is not part of the path.
void EndAtCallback(std::vector<Message>& msgs, const std::vector<LineRecord>& records) {
  std::vector<uint64_t> marks;
  for (const LineRecord& r : records)
    if (strcmp(r.text, "@host callback") == 0) marks.push_back(r.ns);
  // Threads claim their slots after reading the clock, so records are not certain to be in time
  // order, which lower_bound needs.
  std::sort(marks.begin(), marks.end());
  for (Message& m : msgs) {
    // Takes the first callback mark at or after the call, if it is not past the message's end.
    // With tCall 1000, tEnd 61000 and marks at 900 and 41000 ns, the end moves to 41000, which
    // makes 40 µs. With no such mark the end stays as it was.
    auto it = std::lower_bound(marks.begin(), marks.end(), m.tCall);
    if (it != marks.end() && *it <= m.tEnd) m.tEnd = *it;
  }
}

void SectionPublish() {
  IVexaPSEndPoint* pPub = g_pHost->NewPS();
  IVexaPSEndPoint* pSubEp = g_pHost->NewPS();
  CSub sub;
  if (pPub == nullptr || pSubEp == nullptr ||
      pSubEp->Subscribe(kTopic, &sub, nullptr) != VEXAEP_OK) {
    fprintf(g_out, "\nPublish: could not set up the endpoints.\n");
    return;
  }
  PublishLoop(pPub, sub, 50);  // warm-up
  std::vector<Message> plain = PublishLoop(pPub, sub, Count());
  std::vector<double> vecPlain;
  // These messages do not go through EndAtCallback, so their end is the moment the host woke from
  // WaitFor.
  for (const Message& m : plain)
    if (m.bOk) vecPlain.push_back(static_cast<double>(m.tEnd - m.tCall) / 1000.0);
  UseClock(true);
  std::vector<Message> msgs = PublishLoop(pPub, sub, Count());
  UseClock(false);
  std::vector<LineRecord> records = g_clock.Snapshot();
  // Has to come before Report, which cuts each message's window at tEnd.
  EndAtCallback(msgs, records);
  Report("Publish to subscriber", msgs, records, {}, P50(vecPlain));
  if (sub.nBad.load() != 0)
    fprintf(g_out, "\n%zu deliveries had the wrong size.\n", sub.nBad.load());
  // Unsubscribes while sub still exists, because the module holds a pointer to it as the callback.
  g_pHost->FreePS(pSubEp);
  g_pHost->FreePS(pPub);
}

// The responder: in this process, or in a child process for the NATS bus
// (whose lines come back in a file when it ends).
class CResponder {
 public:
  bool Start(bool bChild) {
    if (!bChild) {
      m_pEndPoint = g_pHost->NewMR();
      if (m_pEndPoint == nullptr) return false;
      m_echo.pEndPoint = m_pEndPoint;
      return m_pEndPoint->Receive(kService, &m_echo, nullptr) == VEXAEP_OK;
    }
    // mkstemp writes the final name into this array. The descriptor is closed straight away
    // because the child opens the file again by name when it saves its lines.
    char szTemplate[] = "/tmp/vexa-hops-XXXXXX";
    int fd = mkstemp(szTemplate);
    if (fd < 0) return false;
    close(fd);
    m_strLines = szTemplate;
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0) return false;
    if (pipe(fromChild) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
      // After fork only the calling thread exists in the child, and locks held by the module's
      // other threads stay held, so the child makes nothing but plain system calls until exec
      // starts a fresh program.
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // If the child kept this write end, its own stdin would never reach end of file and Stop
      // would wait for it without end.
      close(toChild[1]);
      close(fromChild[0]);
      execl(g_opt.strSelf.c_str(), g_opt.strSelf.c_str(), "responder", m_strLines.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit leaves the stdio buffers copied from the parent
      // unflushed, and the parent's read then sees the pipe close, so Start returns false.
      _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy closed, the read below returns 0 if the child dies before it is
    // ready, instead of blocking.
    close(fromChild[1]);
    m_fdToChild = toChild[1];
    if (m_pid < 0) {
      close(fromChild[0]);
      return false;
    }
    char sz[16] = {0};
    ssize_t n = read(fromChild[0], sz, sizeof(sz) - 1);
    close(fromChild[0]);
    return n > 0 && strncmp(sz, "ready", 5) == 0;
  }
  // Ends the child and returns its lines.
  std::vector<LineRecord> Stop() {
    std::vector<LineRecord> v;
    if (m_pid > 0) {
      // Closing the pipe is the signal to finish: the child's read returns 0, it saves its lines
      // and exits. Waiting for the exit before Load ensures the file is complete.
      close(m_fdToChild);
      int status = 0;
      waitpid(m_pid, &status, 0);
      // Makes a second call, such as the destructor's, return an empty list. A responder in this
      // process also gives an empty list, as its lines are already in g_clock.
      m_pid = -1;
      v = CLineClock::Load(m_strLines);
    }
    return v;
  }
  ~CResponder() {
    // Before the unlink, because a child still running would create the file again when it saves.
    Stop();
    if (!m_strLines.empty()) unlink(m_strLines.c_str());
    if (m_pEndPoint != nullptr) g_pHost->FreeMR(m_pEndPoint);
  }

 private:
  IVexaMREndPoint* m_pEndPoint = nullptr;
  CEcho m_echo;
  pid_t m_pid = -1;
  int m_fdToChild = -1;
  std::string m_strLines;
};

std::vector<Message> SyncLoop(IVexaMREndPoint* pReq, size_t n) {
  std::vector<Message> msgs(n);
  std::vector<unsigned char> payload(kPayload, 0x5A);
  for (size_t i = 0; i < n; ++i) {
    Message& m = msgs[i];
    int32_t nReplyRet = -1;
    unsigned char* pReply = nullptr;
    uint32_t dwReplyLen = 0;
    m.tCall = NowNs();
    g_clock.Mark("@host call");
    int32_t nRet =
        pReq->SyncSend(kService, payload.data(), kPayload, &nReplyRet, &pReply, &dwReplyLen, 10000);
    g_clock.Mark("@host return");
    // Taken after the mark, so that "@host return" lies inside the window and closes the path.
    m.tEnd = NowNs();
    m.bOk = nRet == VEXAEP_OK && nReplyRet == 0 && dwReplyLen == kPayload;
    // The reply buffer goes back to the endpoint that returned it, after tEnd so that the release
    // is not timed.
    if (nRet == VEXAEP_OK && pReply != nullptr) pReq->Release(pReply);
    Pause(1000);
  }
  return msgs;
}

void SectionSync() {
  CResponder responder;
  IVexaMREndPoint* pReq = g_pHost->NewMR();
  // The responder has to be receiving before the first SyncSend, so Start returns true only once
  // its Receive has succeeded, in either process.
  if (pReq == nullptr || !responder.Start(IsNats())) {
    fprintf(g_out, "\nSyncSend: the responder did not start.\n");
    if (pReq != nullptr) g_pHost->FreeMR(pReq);
    return;
  }
  SyncLoop(pReq, 50);  // warm-up
  std::vector<Message> plain = SyncLoop(pReq, Count());
  std::vector<double> vecPlain;
  for (const Message& m : plain)
    if (m.bOk) vecPlain.push_back(static_cast<double>(m.tEnd - m.tCall) / 1000.0);
  UseClock(true);
  std::vector<Message> msgs = SyncLoop(pReq, Count());
  UseClock(false);
  std::vector<LineRecord> records = g_clock.Snapshot();
  std::set<uint32_t> setOther;
  // The child's lines exist only once it has ended, so they are merged after the last message.
  // Thread ids are unique across the machine's running processes, so setOther can tell the two
  // sides apart by tid.
  for (const LineRecord& r : responder.Stop()) {
    setOther.insert(r.tid);
    records.push_back(r);
  }
  Report("SyncSend round trip", msgs, records, setOther, P50(vecPlain));
  g_pHost->FreeMR(pReq);
}

int RunResponder(const char* pszLines) {
  // Has to come before Install, which replaces stdout; the returned stream is the one the parent
  // reads "ready" from.
  FILE* out = FiguresToStdoutLinesToNull();
  // Recording is on from the start and stays on, as the child cannot tell warm-up from measured
  // messages. The parent's time windows select the lines that matter.
  if (!g_clock.Install(200000)) return 1;
  CHost host;
  g_pHost = &host;
  if (!host.Start()) return 1;
  IVexaMREndPoint* p = host.NewMR();
  CEcho echo;
  echo.pEndPoint = p;
  if (p == nullptr || p->Receive(kService, &echo, nullptr) != VEXAEP_OK) return 1;
  fprintf(out, "ready\n");
  // Without the flush the word could stay in the stream's buffer while both processes wait for
  // each other.
  fflush(out);
  char c;
  // Blocks until the parent closes its end of the pipe, which also happens if the parent dies. The
  // bytes themselves are ignored.
  while (read(0, &c, 1) > 0) {
  }
  // Saved before the endpoint is freed, so lines written during shutdown are not in the file.
  g_clock.Save(pszLines);
  host.FreeMR(p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe or socket whose other end has closed now fails with an error instead of
  // ending the process. The setting is inherited by the responder through exec.
  signal(SIGPIPE, SIG_IGN);
  if (argc > 2 && strcmp(argv[1], "responder") == 0) return RunResponder(argv[2]);
  g_opt.strSelf = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--transport" && i + 1 < argc)
      g_opt.strTransport = argv[++i];
    else if (a == "--floor" && i + 1 < argc)
      g_opt.floor.Load(argv[++i]);
    else if (a == "--nats" && i + 1 < argc)
      g_opt.nats.Load(argv[++i]);
    else if (a == "--quick")
      g_opt.bQuick = true;
    else
      g_opt.vecSections.push_back(a);
  }
  if (g_opt.vecSections.empty()) g_opt.vecSections = {"publish", "sync"};
  g_out = FiguresToStdoutLinesToNull();
  // The slots serve the whole run and are not reused between sections. Lines past the limit are
  // counted, not stored.
  if (!g_clock.Install(400000)) return 1;
  // Off before the module starts, so that its startup lines take no slots.
  UseClock(false);
  CHost host;
  g_pHost = &host;
  if (!host.Start()) {
    fprintf(g_out, "\nvexa_bench_hops: could not start the module on the %s bus\n",
            g_opt.strTransport.c_str());
    return 1;
  }
  fprintf(g_out,
          "\n### Hop by hop, one message in flight (%s bus)\n\n"
          "The module's trace lines clocked as each thread writes them, and the host's own "
          "marks (call, return, callback). A run is what one thread did without waiting; the "
          "hand-off is the time from the last line of another thread to this run's first line "
          "(the wake-up, and whatever the thread did unlogged before its first line). Runs "
          "are listed by their p50 start; ratios over 1.5x the hand-off floor are in bold. "
          "16 B, 1 ms between messages%s.\n",
          g_opt.strTransport.c_str(),
          IsNats() ? "; the SyncSend responder runs in another process, its lines merged on the "
                     "shared monotonic clock"
                   : "");
  // Sections run in the order given, and a name given twice runs twice. Any other word runs
  // nothing.
  for (const std::string& s : g_opt.vecSections) {
    if (s == "publish") SectionPublish();
    if (s == "sync") SectionSync();
  }
  if (g_clock.Dropped() > 0)
    fprintf(g_out, "\n(%zu lines past the clock's room were not kept.)\n", g_clock.Dropped());
  // Puts the figures out before host's destructor shuts the module down on return.
  fflush(g_out);
  return 0;
}
