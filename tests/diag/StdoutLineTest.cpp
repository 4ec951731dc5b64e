// The standard-output writer's own UTF-8 encoding gives exactly the bytes of
// the platform layer's conversion, including its replacement of surrogates
// and of values past U+10FFFF.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RawStdout.h"
#include "compat/win32.h"
#include "diag/LogQueue.h"
#include "diag/StdoutLine.h"

namespace {

std::string Converted(const std::wstring& w) {
  int cb = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                               nullptr, nullptr);
  std::string s(static_cast<size_t>(cb), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], cb, nullptr,
                      nullptr);
  return s;
}

TEST(StdoutLine, BytesAreThoseOfThePlatformConversion) {
  const std::wstring cases[] = {
      L"[TID:1][ORSK_LOG]plain ASCII\n",
      L"hVexaSink\xFF1A 3\n",                           // full-width colon
      std::wstring(L"e\x00E9 \x07FF \x0800 \xFFFF\n"),  // two- and three-byte forms
      std::wstring(1, static_cast<wchar_t>(0x1F600)) + L"\n",
      std::wstring(1, static_cast<wchar_t>(0x10FFFF)) + L"\n",
      std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x" +
          std::wstring(1, static_cast<wchar_t>(0xDFFF)) + L"\n",  // surrogates
      std::wstring(1, static_cast<wchar_t>(0x110000)) + L"\n",    // past the range
      std::wstring(600, static_cast<wchar_t>(0xFF1A)) + L"\n",    // beyond the stack buffer
  };
  for (const std::wstring& w : cases) {
    RawStdout out;
    vexa_diag::WriteStdoutLine(w.c_str(), w.size());
    EXPECT_EQ(Converted(w), out.Bytes());
  }
}

TEST(StdoutLine, EmptyLineWritesNothing) {
  RawStdout out;
  vexa_diag::WriteStdoutLine(L"", 0);
  EXPECT_EQ("", out.Bytes());
}

// Threads writing at once, more of them than usually share the turn, with
// some lines flushed and the host's own stdio writes in between: every line
// comes out whole and exactly once, and each thread's lines in the order it
// wrote them. A writer left asleep with the turn free would hang here.
TEST(StdoutLine, ContendedWritersKeepLinesWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::string bytes;
  {
    RawStdout out;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          std::wstring w = L"[TID:" + std::to_wstring(t) + L"][ORSK_LOG]line " +
                           std::to_wstring(i) + L" of writer " + std::to_wstring(t) + L"\n";
          vexa_diag::WriteStdoutLine(w.c_str(), w.size(), i % 97 == 0);
        }
      });
    }
    threads.emplace_back([] {
      for (int i = 0; i < kLines; ++i) printf("host %d\n", i);
    });
    for (auto& th : threads) th.join();
    vexa_diag::FlushStdout();
    bytes = out.Bytes();
  }
  std::vector<int> next(kThreads, 0);
  int nHost = 0;
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) {
    int t = -1;
    int i = -1;
    int t2 = -1;
    if (sscanf(line.c_str(), "host %d", &i) == 1 && line == "host " + std::to_string(i)) {
      EXPECT_EQ(nHost, i);
      nHost = i + 1;
      continue;
    }
    ASSERT_EQ(3, sscanf(line.c_str(), "[TID:%d][ORSK_LOG]line %d of writer %d", &t, &i, &t2))
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && t == t2) << line;
    ASSERT_EQ("[TID:" + std::to_string(t) + "][ORSK_LOG]line " + std::to_string(i) + " of writer " +
                  std::to_string(t),
              line);
    EXPECT_EQ(next[static_cast<size_t>(t)], i) << line;
    next[static_cast<size_t>(t)] = i + 1;
  }
  EXPECT_EQ(kLines, nHost);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, next[static_cast<size_t>(t)]) << t;
}

// With the writer running, threads come and go in waves of more threads than
// the queue has lanes (the later waves take lanes the ended threads left),
// some lines written out at once and one longer than a lane takes. Every
// line comes out once and whole, in its thread's order, and every line of a
// wave after every line of the wave before it, which ended before it began.
TEST(StdoutLine, WavesOfThreadsKeepEveryLineAndTheirOrder) {
  constexpr int kWaves = 4;
  constexpr int kThreads = static_cast<int>(vexa_diag::kLogLanes) + 8;
  constexpr int kLines = 100;
  const std::wstring wLong(vexa_diag::kLogLaneBytes, L'x');
  std::string bytes;
  {
    RawStdout out;
    vexa_diag::StartLogWriter();
    for (int w = 0; w < kWaves; ++w) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([w, t, &wLong] {
          for (int i = 0; i < kLines; ++i) {
            std::wstring line = L"wave " + std::to_wstring(w) + L" thread " + std::to_wstring(t) +
                                L" line " + std::to_wstring(i) + L" ";
            if (t == 0 && i == kLines / 2) line += wLong;
            line += L"\n";
            vexa_diag::WriteStdoutLine(line.c_str(), line.size(), i % 31 == 0);
          }
        });
      }
      for (auto& th : threads) th.join();
    }
    vexa_diag::StopLogWriter();
    bytes = out.Bytes();
  }
  const std::string sLong(vexa_diag::kLogLaneBytes, 'x');
  std::vector<int> next(static_cast<size_t>(kWaves * kThreads), 0);
  int nWave = 0;
  int nInWave = 0;
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) {
    int w = -1, t = -1, i = -1;
    ASSERT_EQ(3, sscanf(line.c_str(), "wave %d thread %d line %d ", &w, &t, &i))
        << line.substr(0, 80);
    ASSERT_TRUE(w >= 0 && w < kWaves && t >= 0 && t < kThreads) << line.substr(0, 80);
    std::string expected = "wave " + std::to_string(w) + " thread " + std::to_string(t) + " line " +
                           std::to_string(i) + " ";
    if (t == 0 && i == kLines / 2) expected += sLong;
    ASSERT_EQ(expected, line) << line.substr(0, 80);
    if (w != nWave) {
      ASSERT_EQ(nWave + 1, w) << "a wave's line before the wave before it ended";
      ASSERT_EQ(kThreads * kLines, nInWave) << w;
      nWave = w;
      nInWave = 0;
    }
    ++nInWave;
    int& n = next[static_cast<size_t>(w * kThreads + t)];
    EXPECT_EQ(n, i) << line.substr(0, 80);
    n = i + 1;
  }
  EXPECT_EQ(kWaves - 1, nWave);
  EXPECT_EQ(kThreads * kLines, nInWave);
}

}  // namespace
