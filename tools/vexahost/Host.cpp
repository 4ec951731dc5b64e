/*
 * Starts and stops the module for the commands and gives them payload reading, waiting and pacing.
 * Both waits go through SleepUntil, so a stop request cuts them short.
 */
#include "Host.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Stop.h"

int Host::Start() {
  std::string strError;
  if (!module.Load(opt.strModule, &strError)) {
    fprintf(out, "vexahost: cannot load %s: %s\n", opt.strModule.c_str(), strError.c_str());
    return kExitModule;
  }
  int32_t nRet = module.InitializeDll(nullptr);
  bStarted = true;  // a failed start still counts and needs its stop
  if (nRet != VEXAEP_OK) {
    fprintf(out, "vexahost: InitializeDll failed: %s\n", ResultText(nRet).c_str());
    return kExitModule;
  }
  return kExitOk;
}

void Host::Stop() {
  // The flag makes a second Stop, or one without a Start, do nothing.
  if (bStarted) module.UninitializeDll();
  bStarted = false;
}

void* Host::Create(const wchar_t* pwszName) {
  void* p = module.CreateObject(pwszName);
  if (p == nullptr) fprintf(out, "vexahost: CreateObject(%ls) failed\n", pwszName);
  return p;
}

void Host::Destroy(const wchar_t* pwszName, void* p) {
  if (p != nullptr) module.DestroyObject(pwszName, p);
}

bool ReadPayload(const std::string& strArg, std::string* pstrPayload) {
  if (strArg.empty() || strArg[0] != '@') {
    *pstrPayload = strArg;
    return true;
  }
  // Binary mode keeps the file's bytes as they are, without newline translation on Windows. An
  // empty file gives an empty payload and still succeeds.
  std::ifstream in(strArg.substr(1), std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *pstrPayload = all.str();
  return true;
}

bool WaitForCount(const std::atomic<int>& counter, int nTarget, uint32_t dwTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
  // The counter has no wake-up of its own, so it is polled about every millisecond. It is tested
  // before the deadline: a target already reached succeeds even with a time-out of 0.
  while (counter.load() < nTarget) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || StopSignal() != 0) return false;
    if (!SleepUntil(std::min(deadline, now + std::chrono::milliseconds(1)))) return false;
  }
  return true;
}

void Pace(double dRate, int nIndex, std::chrono::steady_clock::time_point start) {
  if (dRate <= 0) return;
  // Due times count from start, not from the previous message, so delays do not add up: at 50 per
  // second, index 3 is due after 60 ms.
  auto due = start + std::chrono::microseconds(static_cast<int64_t>(nIndex * 1e6 / dRate));
  SleepUntil(due);
}

std::string ResultText(int32_t nRet) {
  char text[16];
  // The cast makes a negative code print as its eight-digit bit pattern.
  snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(nRet));
  return text;
}

bool ReportStop(Host& host, const char* pszWhat, int nDone, int nOf) {
  if (StopSignal() == 0) return false;
  fprintf(host.out, "%s %d of %d, stopped by %s\n", pszWhat, nDone, nOf, StopSignalName());
  return true;
}
