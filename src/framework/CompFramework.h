// CCompFramework<T>: reference-counted start and stop of a component module.
// InitializeDll counts and starts on the move from 0 to 1 (through
// DoInitializeDll); UninitializeDll counts down and, on reaching exactly 0,
// stops (DoUninitializeDll) and destroys the framework instance. Both run
// entirely under s_lockRefCount, so a second caller waits for the first.
// A failed start still counts, and every further start while it is counted
// returns its failure again (no new attempt): a start that returns 0 always
// has a running module. A stop with no start open changes nothing: the count
// never goes below 0.
//
// The exports enter through StartModule and StopModule, which take
// s_lockRefCount before they fetch the instance: a caller that fetched it
// first could be holding an instance that another thread's last stop is
// deleting. Lock order: s_lockRefCount, then an instance lock.
#pragma once

#include "compat/win32.h"
#include "genlib/GenLock.h"
#include "genlib/Singleton.h"
#include "genlib/ThreadAnnotations.h"

template <class T>
class CCompFramework : public GenLib::CSingleton<T> {
 public:
  virtual void* CreateObject(const WCHAR* pszName) = 0;
  virtual void DestroyObject(const WCHAR* pszName, void* pInterface) = 0;
  virtual int DoInitializeDll(void* pReserved) = 0;
  virtual void DoUninitializeDll() = 0;

  // InitializeDll on the instance, created if there is none. False when it
  // cannot be created (no memory): then nothing was counted or started.
  static bool StartModule(void* pReserved, int* pnRet) {
    GenLib::CLockGuard guard(s_lockRefCount);
    T* pInstance = GenLib::CSingleton<T>::GetInstance();
    if (pInstance == nullptr) return false;
    *pnRet = pInstance->InitializeDll(pReserved);
    return true;
  }

  // UninitializeDll on the instance, if there is one. False when no start
  // was open (an unbalanced stop): nothing changed.
  static bool StopModule() {
    GenLib::CLockGuard guard(s_lockRefCount);
    T* pInstance = GenLib::CSingleton<T>::PeekInstance();
    return pInstance != nullptr && pInstance->UninitializeDll();
  }

  int InitializeDll(void* pReserved) {
    GenLib::CLockGuard guard(s_lockRefCount);
    if (m_lRefCount == 0) m_nStartResult = DoInitializeDll(pReserved);
    ++m_lRefCount;
    return m_nStartResult;
  }

  // May destroy this instance: the caller must not touch it afterwards.
  // False, and nothing changes, when no start is open.
  bool UninitializeDll() {
    GenLib::CLockGuard guard(s_lockRefCount);
    if (m_lRefCount <= 0) return false;
    --m_lRefCount;
    if (m_lRefCount == 0) {
      DoUninitializeDll();
      GenLib::CSingleton<T>::DestroyInstance();
    }
    return true;
  }

 protected:
  CCompFramework() : m_lRefCount(0), m_nStartResult(0) {}

 private:
  LONG m_lRefCount GUARDED_BY(s_lockRefCount);
  // What the start that opened the count returned.
  int m_nStartResult GUARDED_BY(s_lockRefCount);
  // Defined explicitly per instantiation, after the instance lock.
  static GenLib::CGenLock s_lockRefCount;
};
