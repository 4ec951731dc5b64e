// vexahost: a command-line host of the vexaep module.
//
//   vexahost [options] demo
//   vexahost [options] publish <topic GUID> <payload|@file>
//   vexahost [options] subscribe <topic GUID>
//   vexahost [options] send <ID GUID> <payload|@file>       one-way message
//   vexahost [options] serve <ID GUID>                       echoes requests
//   vexahost [options] request <ID GUID> <payload|@file>     SyncSend
//   vexahost --help | <command> --help | --version
//
// Options: --module PATH, --module-log FILE|- (the module's trace lines;
// default vexahost-module.log), --count N, --rate MSGS_PER_S, --timeout MS,
// also written --name=value; "--" ends the options.
//
// SIGINT and SIGTERM stop a running command the ordinary way (endpoints,
// then the module), and it exits with 128 + the signal's number.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Host.h"
#include "Stop.h"

namespace {

// One row of the command table. pszArgs is empty or begins with a space, because the help appends
// it directly to the name.
struct Command {
  const char* pszName;
  const char* pszArgs;
  const char* pszSummary;  // for the list of commands
  const char* pszWhat;     // for the command's own help
  int (*pfnRun)(Host&);
};

// The general help lists the commands in this order. A new command needs a row here and its Run
// function declared in Host.h.
const Command kCommands[] = {
    {"demo", "", "publications, requests and messages in one process",
     "Every kind of traffic between endpoints of this process, with a transcript\n"
     "and a summary; exits 0 only when everything arrived.",
     RunDemo},
    {"publish", " TOPIC PAYLOAD", "publishes on a topic",
     "Publishes PAYLOAD on TOPIC --count times, at --rate.", RunPublish},
    {"subscribe", " TOPIC", "prints what is published on a topic",
     "Prints what arrives on TOPIC until --count publications came or --timeout\npassed.",
     RunSubscribe},
    {"send", " ID PAYLOAD", "sends one-way messages to a responder",
     "Sends PAYLOAD as a one-way message to ID --count times, at --rate.", RunSend},
    {"serve", " ID", "answers requests to an ID",
     "Answers requests to ID with \"echo: <request>\" and prints messages, until\n"
     "--count requests and messages came or --timeout passed.",
     RunServe},
    {"request", " ID PAYLOAD", "sends requests and prints the replies",
     "Sends PAYLOAD as a request to ID --count times (SyncSend) and waits up to\n"
     "--timeout for each reply.",
     RunRequest},
    {"watch", " TOPIC", "prints each publication on a topic in hex",
     "Prints each publication on TOPIC as hexadecimal bytes until --count came or\n"
     "--timeout passed.",
     RunWatch},
    {"publish-all", " TOPIC PAYLOAD...", "publishes several payloads in order",
     "Publishes each PAYLOAD on TOPIC once, in the order given.", RunPublishAll},
    {"ask", " ID PAYLOAD", "sends one request and prints its reply (AsynSend)",
     "Sends PAYLOAD as one request to ID (AsynSend) and prints the reply its\n"
     "callback gets, waiting up to --timeout.",
     RunAsk},
};

// The result points into the static table, so it stays valid for the whole run. An unknown or
// empty name gives null.
const Command* FindCommand(const std::string& strName) {
  for (const Command& c : kCommands)
    if (strName == c.pszName) return &c;
  return nullptr;
}

// The defaults and exit codes in this text repeat Options and HostExit in Host.h and have to
// change with them.
const char kOptions[] =
    "options:\n"
    "  --module PATH          the module to load (default: ../lib/libvexaep.so next\n"
    "                         to this program, else the installed libvexaep.so.1)\n"
    "  --module-log FILE|-    where the module's trace lines go (default:\n"
    "                         vexahost-module.log; -: standard output)\n"
    "  --count N              messages to send or to wait for (default 1)\n"
    "  --rate R               messages per second (default: as fast as possible)\n"
    "  --timeout MS           wait for deliveries and replies (default 5000)\n"
    "  -h, --help             this text; vexahost COMMAND --help for one command\n"
    "  --version              the module's file version\n"
    "TOPIC and ID are GUIDs, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}; PAYLOAD is text\n"
    "or @file. SIGINT or SIGTERM stops a command cleanly (exit 130 or 143).\n"
    "Exit: 0 done, 1 bad command line, 2 module not loaded or started, 3 a call\n"
    "failed, 4 not everything arrived in time.\n";

// Prints the help of one command, or the list of commands when pCommand is null; the options
// follow in both cases.
void PrintUsage(FILE* out, const Command* pCommand) {
  if (pCommand != nullptr) {
    fprintf(out, "usage: vexahost [options] %s%s\n%s\n", pCommand->pszName, pCommand->pszArgs,
            pCommand->pszWhat);
  } else {
    fprintf(out, "usage: vexahost [options] COMMAND [ARGUMENTS]\ncommands:\n");
    for (const Command& c : kCommands) {
      std::string strHead = std::string(c.pszName) + c.pszArgs;
      // The width pads but does not cut: "publish TOPIC PAYLOAD" has 21 characters and lines up,
      // while the longer publish-all entry pushes its summary to the right.
      fprintf(out, "  %-22s %s\n", strHead.c_str(), c.pszSummary);
    }
  }
  fputs(kOptions, out);
}

// What main does next: run the command, print help, print the version, or report the error.
enum class Parse { kRun, kHelp, kVersion, kBad };

// Reads the options and positional arguments; on kBad *pstrError says why.
Parse ParseOptions(int argc, char** argv, Options* pOpt, std::string* pstrError) {
  // Options may stand before or after the command, and a repeated option overwrites the earlier
  // value. The first argument that is no option becomes the command, the rest its arguments.
  bool bHelp = false, bVersion = false, bOptionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (bOptionsEnded || a == "--") {
      // After "--" every argument is positional (a payload may begin with '-').
      if (!bOptionsEnded) {
        // Only the first "--" is swallowed; a second one counts as a positional argument.
        bOptionsEnded = true;
      } else if (pOpt->strCommand.empty()) {
        pOpt->strCommand = a;
      } else {
        pOpt->args.push_back(a);
      }
      continue;
    }
    std::string strInline;
    bool bInline = false;
    size_t eq = a.find('=');
    // Only arguments that begin with "--" are split, so a payload such as "a=b" stays whole. The
    // first "=" divides: "--module=/x=y" gives the path "/x=y".
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      strInline = a.substr(eq + 1);
      a.resize(eq);
      bInline = true;
    }
    // Takes the inline value, else the next argument, even one that begins with "-". Advancing i
    // keeps the loop from reading that argument again.
    auto value = [&](std::string* pOut) {
      if (bInline) {
        *pOut = strInline;
        return true;
      }
      if (i + 1 >= argc) return false;
      *pOut = argv[++i];
      return true;
    };
    // An inline value has been cut from a by now, so the message names just the option.
    auto bad = [&](const char* pszWhy) {
      *pstrError = a + ": " + pszWhy;
      return Parse::kBad;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      if (bInline) return bad("takes no value");
      // Help and version are only noted here; parsing goes on, and a later bad option still gives
      // kBad.
      bHelp = true;
    } else if (a == "--version") {
      if (bInline) return bad("takes no value");
      bVersion = true;
    } else if (a == "--module") {
      if (!value(&pOpt->strModule) || pOpt->strModule.empty()) return bad("needs a path");
    } else if (a == "--module-log") {
      if (!value(&pOpt->strModuleLog) || pOpt->strModuleLog.empty())
        return bad("needs a file or -");
    } else if (a == "--count") {
      char* pEnd = nullptr;
      if (!value(&v)) return bad("needs a number");
      long n = strtol(v.c_str(), &pEnd, 10);
      // *pEnd catches trailing text such as "5x". The upper limit keeps n within int, and an
      // overflowing number, which strtol turns into LONG_MAX, is refused by it as well.
      if (v.empty() || *pEnd != '\0' || n <= 0 || n > 1000000000) return bad("needs a number > 0");
      pOpt->nCount = static_cast<int>(n);
    } else if (a == "--rate") {
      char* pEnd = nullptr;
      if (!value(&v)) return bad("needs a number");
      pOpt->dRate = strtod(v.c_str(), &pEnd);
      // Written as a negation so that NaN, for which every comparison is false, is refused too.
      if (v.empty() || *pEnd != '\0' || !(pOpt->dRate >= 0)) return bad("needs a number >= 0");
    } else if (a == "--timeout") {
      char* pEnd = nullptr;
      if (!value(&v)) return bad("needs milliseconds");
      unsigned long ms = strtoul(v.c_str(), &pEnd, 10);
      // strtoul accepts a minus sign and wraps the value around, hence the test of the first
      // character. Where long has 32 bits an overflow returns 0xFFFFFFFF, just above the limit.
      if (v.empty() || v[0] == '-' || *pEnd != '\0' || ms > 0xFFFFFFFEul)
        return bad("needs milliseconds");
      pOpt->dwTimeoutMs = static_cast<uint32_t>(ms);
    } else if (a.size() > 1 && a[0] == '-') {
      return bad("unknown option");
    } else if (pOpt->strCommand.empty()) {
      pOpt->strCommand = a;
    } else {
      pOpt->args.push_back(a);
    }
  }
  // Help wins over version, and neither needs a command.
  if (bHelp) return Parse::kHelp;
  if (bVersion) return Parse::kVersion;
  if (pOpt->strCommand.empty()) {
    *pstrError = "no command";
    return Parse::kBad;
  }
  return Parse::kRun;
}

// vexaep <version> (<file>); exit 2 when the module cannot be loaded or has
// no version information.
int PrintVersion(const Options& opt) {
  // Loaded but never initialized: the version is read from the file. The destructor unloads the
  // library on return.
  Module module;
  std::string strError;
  if (!module.Load(opt.strModule, &strError)) {
    fprintf(stderr, "vexahost: cannot load %s: %s\n", opt.strModule.c_str(), strError.c_str());
    return kExitModule;
  }
  // The path is asked of the system, since opt.strModule may be a bare library name that the
  // loader looked up in its own folders.
  std::string strPath = module.Path();
  std::string strVersion = FileVersionText(strPath);
  if (strVersion.empty()) {
    fprintf(stderr, "vexahost: %s has no file version\n", strPath.c_str());
    return kExitModule;
  }
  printf("vexaep %s (%s)\n", strVersion.c_str(), strPath.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Host host;
  std::string strError;
  Parse parse = ParseOptions(argc, argv, &host.opt, &strError);
  // Looked up before the parse result is examined, so help and error output can show the usage of
  // the command named. After an early parse error the command may not have been read yet, and the
  // general usage appears.
  const Command* pCommand = FindCommand(host.opt.strCommand);
  if (parse == Parse::kHelp) {
    PrintUsage(stdout, pCommand);
    return kExitOk;
  }
  if (parse == Parse::kRun && pCommand == nullptr) {
    strError = host.opt.strCommand + ": unknown command";
    parse = Parse::kBad;
  }
  if (parse == Parse::kBad) {
    fprintf(stderr, "vexahost: %s\n", strError.c_str());
    PrintUsage(stderr, pCommand);
    return kExitUsage;
  }
  // Has to come before the version branch, which loads the same path.
  if (host.opt.strModule.empty()) host.opt.strModule = DefaultModulePath();
  if (parse == Parse::kVersion) return PrintVersion(host.opt);

  // Before the module starts a thread: its threads inherit the blocked signals.
  if (!WatchStopSignals()) fprintf(stderr, "vexahost: SIGINT and SIGTERM are not watched\n");
  // From here on descriptor 1 belongs to the module's trace lines, and the host's own lines must
  // go to host.out.
  host.out = SplitStdout(host.opt.strModuleLog);
  if (host.out == nullptr) {
    fprintf(stderr, "vexahost: cannot open %s\n", host.opt.strModuleLog.c_str());
    // The watcher thread has to be joined before the process exits normally; destroying a
    // std::thread that is still joinable calls std::terminate.
    UnwatchStopSignals();
    return kExitUsage;
  }
  if (host.opt.strModuleLog != "-")
    fprintf(host.out, "module log: %s\n", host.opt.strModuleLog.c_str());

  // pCommand is not null here: an unknown command became kBad above, and help, version and errors
  // have returned.
  int nExit = pCommand->pfnRun(host);
  // What the module wrote: standard output is block-buffered when it is a file.
  fflush(stdout);
  // A stop request overrides the command's own exit code: SIGINT (2) gives 130, SIGTERM (15) gives
  // 143.
  if (StopSignal() != 0) {
    fprintf(host.out, "vexahost: stopped by %s\n", StopSignalName());
    nExit = 128 + StopSignal();
  }
  fclose(host.out);
  // The watch lasts through the command and its last output, so a second signal can still end a
  // shutdown that hangs. The library itself is unloaded afterwards, when host is destroyed.
  UnwatchStopSignals();
  return nExit;
}
