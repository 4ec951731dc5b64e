// Fuzzes the wire client's parser of the server's protocol
// (NatsWireParser.h): any bytes as a server's stream, parsed once whole and
// once cut into pieces of sizes the input chooses. Both must give the same
// operations and end the same way (more wanted, or the same error), since
// how the network cuts a stream must not change what it means; no payload
// exceeds the maximum, and every error text is printable ASCII.
//
// Input: byte 0 picks the maximum payload, byte 1 the cuts, the rest is
// the stream.
#include <stdlib.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "NatsWireParser.h"

namespace {

using tavrovexac::CNatsWireParser;
using tavrovexac::ENatsParse;
using tavrovexac::NatsOp;

struct Outcome {
  std::vector<std::string> ops;
  ENatsParse eEnd = ENatsParse::kMore;
  std::string strWhy;
};

// Takes every operation the parser has; false once it failed.
bool Drain(CNatsWireParser* pParser, Outcome* pOut) {
  for (;;) {
    NatsOp op;
    std::string strWhy;
    ENatsParse e = pParser->Next(&op, &strWhy);
    if (e == ENatsParse::kMore) return true;
    if (e == ENatsParse::kError) {
      for (char c : strWhy)
        if (c < 0x20 || c > 0x7E) abort();
      pOut->eEnd = e;
      pOut->strWhy = strWhy;
      return false;
    }
    if (op.cbData > pParser->MaxPayload()) abort();
    std::string item = std::to_string(static_cast<int>(op.eOp)) + "|" + op.strText + "|" +
                       op.strSubject + "|" + op.strReply + "|" + std::to_string(op.nSid) + "|" +
                       std::string(op.pData != nullptr ? op.pData : "", op.cbData);
    pOut->ops.push_back(item);
  }
}

Outcome Parse(const uint8_t* p, size_t cb, int64_t cbMax, uint8_t nCuts) {
  CNatsWireParser parser;
  parser.SetMaxPayload(cbMax);
  Outcome out;
  size_t i = 0;
  unsigned nState = nCuts;
  while (i < cb) {
    size_t n = cb - i;
    if (nCuts != 0) {
      nState = nState * 1103515245u + 12345u;
      n = 1 + (nState >> 16) % 97;
      if (n > cb - i) n = cb - i;
    }
    if (!parser.Feed(reinterpret_cast<const char*>(p + i), n)) abort();
    i += n;
    if (!Drain(&parser, &out)) return out;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cb) {
  if (cb < 2 || cb > 1u << 16) return 0;
  static const int64_t kMaxima[] = {0, 1, 16, 1024, 1 << 20, int64_t(1) << 40};
  int64_t cbMax = kMaxima[pData[0] % (sizeof kMaxima / sizeof kMaxima[0])];
  Outcome whole = Parse(pData + 2, cb - 2, cbMax, 0);
  Outcome cut = Parse(pData + 2, cb - 2, cbMax, static_cast<uint8_t>(pData[1] | 1));
  if (whole.ops != cut.ops || whole.eEnd != cut.eEnd || whole.strWhy != cut.strWhy) abort();
  return 0;
}
