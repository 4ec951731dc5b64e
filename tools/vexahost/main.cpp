// vexahost: a command-line host of the vexaep module.
//
//   vexahost [options] demo
//   vexahost [options] publish <topic GUID> <payload|@file>
//   vexahost [options] subscribe <topic GUID>
//   vexahost [options] send <ID GUID> <payload|@file>       one-way message
//   vexahost [options] serve <ID GUID>                       echoes requests
//   vexahost [options] request <ID GUID> <payload|@file>     SyncSend
//
// Options: --module PATH (default: ../lib/libvexaep.so next to this program),
// --module-log FILE|- (the module's trace lines; default vexahost-module.log),
// --count N, --rate MSGS_PER_S, --timeout MS.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Host.h"

static int Usage(FILE* out) {
  fprintf(out,
          "usage: vexahost [--module PATH] [--module-log FILE|-] [--count N] [--rate R]\n"
          "                [--timeout MS] demo | publish TOPIC PAYLOAD | subscribe TOPIC |\n"
          "                send ID PAYLOAD | serve ID | request ID PAYLOAD\n"
          "                | watch TOPIC | publish-all TOPIC PAYLOAD... | ask ID PAYLOAD\n"
          "PAYLOAD is text or @file; GUIDs as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}\n");
  return kExitUsage;
}

static bool ParseOptions(int argc, char** argv, Options* pOpt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* pOut) {
      if (i + 1 >= argc) return false;
      *pOut = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--module") {
      if (!value(&pOpt->strModule)) return false;
    } else if (a == "--module-log") {
      if (!value(&pOpt->strModuleLog)) return false;
    } else if (a == "--count") {
      if (!value(&v) || (pOpt->nCount = atoi(v.c_str())) <= 0) return false;
    } else if (a == "--rate") {
      if (!value(&v) || (pOpt->dRate = atof(v.c_str())) < 0) return false;
    } else if (a == "--timeout") {
      if (!value(&v)) return false;
      pOpt->dwTimeoutMs = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 10));
    } else if (a.rfind("--", 0) == 0) {
      return false;
    } else if (pOpt->strCommand.empty()) {
      pOpt->strCommand = a;
    } else {
      pOpt->args.push_back(a);
    }
  }
  return !pOpt->strCommand.empty();
}

int main(int argc, char** argv) {
  Host host;
  if (!ParseOptions(argc, argv, &host.opt)) return Usage(stderr);
  if (host.opt.strModule.empty()) host.opt.strModule = DefaultModulePath();

  host.out = SplitStdout(host.opt.strModuleLog);
  if (host.out == nullptr) {
    fprintf(stderr, "vexahost: cannot open %s\n", host.opt.strModuleLog.c_str());
    return kExitUsage;
  }
  if (host.opt.strModuleLog != "-")
    fprintf(host.out, "module log: %s\n", host.opt.strModuleLog.c_str());

  const std::string& c = host.opt.strCommand;
  int nExit;
  if (c == "demo")
    nExit = RunDemo(host);
  else if (c == "publish")
    nExit = RunPublish(host);
  else if (c == "subscribe")
    nExit = RunSubscribe(host);
  else if (c == "send")
    nExit = RunSend(host);
  else if (c == "serve")
    nExit = RunServe(host);
  else if (c == "request")
    nExit = RunRequest(host);
  else if (c == "watch")
    nExit = RunWatch(host);
  else if (c == "publish-all")
    nExit = RunPublishAll(host);
  else if (c == "ask")
    nExit = RunAsk(host);
  else
    nExit = Usage(host.out);
  fflush(stdout);
  fclose(host.out);
  return nExit;
}
