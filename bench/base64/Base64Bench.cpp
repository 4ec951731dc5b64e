// Throughput of one encode plus one two-call decode through Base64EncodeW /
// Base64DecodeW, next to the raw mbed TLS calls on the same bytes and to a
// memcpy of them, for 64 B, 4 KiB and 1 MiB payloads. Prints one table.
//
//   bench_base64 [seconds per measurement, default 0.5]
#include <mbedtls/base64.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "genlib/Base64.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile size_t g_nSink = 0;  // keeps the work from being optimised away

// Runs fnOnce repeatedly for about dSeconds; returns MiB of payload per second.
template <class F>
double Measure(size_t cbPayload, double dSeconds, F fnOnce) {
  for (int i = 0; i < 3; ++i) fnOnce();  // warm up
  size_t nIter = 0;
  const auto tStart = Clock::now();
  double dElapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) fnOnce();
    nIter += 16;
    dElapsed = std::chrono::duration<double>(Clock::now() - tStart).count();
  } while (dElapsed < dSeconds);
  return static_cast<double>(cbPayload) * static_cast<double>(nIter) / dElapsed / (1024.0 * 1024.0);
}

struct Row {
  size_t cb;
  const char* pszLabel;
};

}  // namespace

int main(int argc, char** argv) {
  const double dSeconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const Row rows[] = {{64, "64 B"}, {4096, "4 KiB"}, {1024 * 1024, "1 MiB"}};

  std::printf("Base64 encode + decode round trip, MiB of payload per second (%.2f s each)\n",
              dSeconds);
  std::printf("%-8s %14s %14s %14s %12s %12s\n", "payload", "EncodeW+DecW", "mbedtls raw", "memcpy",
              "W/raw", "W/memcpy");

  std::mt19937 rng(1);
  for (const Row& row : rows) {
    std::vector<BYTE> vecSrc(row.cb);
    for (auto& b : vecSrc) b = static_cast<BYTE>(rng());
    std::vector<BYTE> vecOut(row.cb + 1);
    std::vector<unsigned char> vecText(4 * ((row.cb + 2) / 3) + 1);
    std::vector<BYTE> vecCopy(row.cb);
    bool bOk = true;

    const double dWrapped = Measure(row.cb, dSeconds, [&] {
      std::wstring wstrText;
      if (GenLib::Base64EncodeW(vecSrc.data(), static_cast<DWORD>(row.cb), wstrText) != 0) {
        bOk = false;
      }
      BYTE* pNone = nullptr;
      DWORD dwLen = 0;
      GenLib::Base64DecodeW(wstrText, &pNone, &dwLen);
      BYTE* pOut = vecOut.data();
      if (GenLib::Base64DecodeW(wstrText, &pOut, &dwLen) != 0 || dwLen != row.cb) bOk = false;
      g_nSink += vecOut[0];
    });

    const double dRaw = Measure(row.cb, dSeconds, [&] {
      size_t cbText = 0, cbDecoded = 0;
      mbedtls_base64_encode(nullptr, 0, &cbText, vecSrc.data(), row.cb);
      if (mbedtls_base64_encode(vecText.data(), vecText.size(), &cbText, vecSrc.data(), row.cb) !=
          0) {
        bOk = false;
      }
      mbedtls_base64_decode(nullptr, 0, &cbDecoded, vecText.data(), cbText);
      if (mbedtls_base64_decode(vecOut.data(), vecOut.size(), &cbDecoded, vecText.data(), cbText) !=
          0) {
        bOk = false;
      }
      g_nSink += vecOut[0];
    });

    const double dCopy = Measure(row.cb, dSeconds, [&] {
      std::memcpy(vecCopy.data(), vecSrc.data(), row.cb);
      g_nSink += vecCopy[row.cb - 1];
    });

    if (!bOk || std::memcmp(vecOut.data(), vecSrc.data(), row.cb) != 0) {
      std::fprintf(stderr, "round trip failed for %s\n", row.pszLabel);
      return 1;
    }
    std::printf("%-8s %14.1f %14.1f %14.1f %12.3f %12.5f\n", row.pszLabel, dWrapped, dRaw, dCopy,
                dWrapped / dRaw, dWrapped / dCopy);
  }
  return 0;
}
