// The host side of the stress run: the module loaded through dlopen and its
// public header, a private install of the stand-in bus, the stand-in's test
// control, and a switch that sends the module's log lines to /dev/null while
// the load runs (a minute of traffic writes gigabytes of trace lines).
//
// One CStressHost per test, created and destroyed on the test's main thread.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ModuleLoader.h"
#include "PrivateInstall.h"
#include "VexacControl.h"
#include "vexaep/vexaep.h"

namespace vexa_stress {

// Standard output goes to /dev/null between construction and destruction.
class CQuietStdout {
 public:
  CQuietStdout() {
    fflush(stdout);
    m_fdSaved = dup(1);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      close(fd);
    }
  }
  ~CQuietStdout() {
    fflush(stdout);
    if (m_fdSaved >= 0) {
      dup2(m_fdSaved, 1);
      close(m_fdSaved);
    }
  }
  CQuietStdout(const CQuietStdout&) = delete;
  CQuietStdout& operator=(const CQuietStdout&) = delete;

 private:
  int m_fdSaved = -1;
};

class CStressHost {
 public:
  // Loads and starts the module; Ok() tells whether every step worked.
  CStressHost() {
    if (!m_install.Ok() || !m_module.Load()) return;
    CQuietStdout quiet;
    if (m_module.InitializeDll(nullptr) != VEXAEP_OK) return;
    m_bStarted = true;
    m_pControl.reset(new vexa_test::CVexacControl(m_install.LibraryPath()));
  }
  ~CStressHost() {
    if (m_pControl) m_pControl->Reset();
    m_pControl.reset();
    if (m_bStarted) {
      CQuietStdout quiet;
      m_module.UninitializeDll();
    }
  }
  CStressHost(const CStressHost&) = delete;
  CStressHost& operator=(const CStressHost&) = delete;

  bool Ok() const { return m_bStarted && m_pControl && m_pControl->Ok(); }
  LoadedModule& Module() { return m_module; }
  const vexa_test::CPrivateInstall& Install() const { return m_install; }
  vexa_test::CVexacControl& Control() { return *m_pControl; }

  IVexaPSEndPoint* CreatePS() {
    return static_cast<IVexaPSEndPoint*>(m_module.CreateObject(L"VexaPSEndPoint"));
  }
  IVexaMREndPoint* CreateMR() {
    return static_cast<IVexaMREndPoint*>(m_module.CreateObject(L"VexaMREndPoint"));
  }
  void Destroy(IVexaPSEndPoint* p) { m_module.DestroyObject(L"VexaPSEndPoint", p); }
  void Destroy(IVexaMREndPoint* p) { m_module.DestroyObject(L"VexaMREndPoint", p); }

 private:
  vexa_test::CPrivateInstall m_install;
  LoadedModule m_module;
  bool m_bStarted = false;
  std::unique_ptr<vexa_test::CVexacControl> m_pControl;
};

}  // namespace vexa_stress
