// What every vexahost command shares: its options, the loaded and started
// module, the host's own output stream, and waiting on counters.
#pragma once

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "Module.h"

// Exit codes.
enum HostExit {
  kExitOk = 0,
  kExitUsage = 1,      // bad command line, bad GUID text, missing @file
  kExitModule = 2,     // the module could not be loaded or started
  kExitCall = 3,       // a module call returned a failure code
  kExitIncomplete = 4  // not everything arrived before the time-out
};

struct Options {
  std::string strCommand;
  std::vector<std::string> args;  // positional arguments after the command
  std::string strModule;          // path of libvexaep.so
  std::string strModuleLog = "vexahost-module.log";
  int nCount = 1;
  double dRate = 0;  // messages per second; 0: as fast as possible
  uint32_t dwTimeoutMs = 5000;
};

struct Host {
  Options opt;
  Module module;
  FILE* out = stdout;
  bool bStarted = false;

  // Loads and starts the module; prints why on failure.
  int Start();
  void Stop();
  void* Create(const wchar_t* pwszName);
  void Destroy(const wchar_t* pwszName, void* p);
};

// Payload from "text" or "@file"; false when the file cannot be read.
bool ReadPayload(const std::string& strArg, std::string* pstrPayload);

// Waits until counter reaches nTarget, the time-out passes or a stop is
// asked for; true in the first case.
bool WaitForCount(const std::atomic<int>& counter, int nTarget, uint32_t dwTimeoutMs);

// Spaces messages to the requested rate; returns at once on a stop request.
void Pace(double dRate, int nIndex, std::chrono::steady_clock::time_point start);

// "0xE0010007"
std::string ResultText(int32_t nRet);

// Prints "<what> N of M, stopped by SIGTERM" when a stop was asked for;
// true then.
bool ReportStop(Host& host, const char* pszWhat, int nDone, int nOf);

int RunDemo(Host& host);
int RunPublish(Host& host);
int RunSubscribe(Host& host);
int RunSend(Host& host);
int RunServe(Host& host);
int RunRequest(Host& host);
// Exchange.cpp
int RunWatch(Host& host);
int RunPublishAll(Host& host);
int RunAsk(Host& host);
