// CCompFramework<T>: reference-counted start and stop of a component module.
// InitializeDll counts and starts on the move from 0 to 1 (through
// DoInitializeDll); UninitializeDll counts down and, on reaching exactly 0,
// stops (DoUninitializeDll) and destroys the framework instance. Both run
// entirely under s_lockRefCount, so a second caller waits for the first.
// A failed start still counts. The count has no lower bound.
#pragma once

#include "compat/win32.h"
#include "genlib/Singleton.h"

template <class T>
class CCompFramework : public GenLib::CSingleton<T> {
 public:
  virtual void* CreateObject(const WCHAR* pszName) = 0;
  virtual void DestroyObject(const WCHAR* pszName, void* pInterface) = 0;
  virtual int DoInitializeDll(void* pReserved) = 0;
  virtual void DoUninitializeDll() = 0;

  int InitializeDll(void* pReserved) {
    GenLib::TGenLockGuard<GenLib::CGenLock> guard(s_lockRefCount);
    int nRet = 0;
    if (m_lRefCount == 0) nRet = DoInitializeDll(pReserved);
    ++m_lRefCount;
    return nRet;
  }

  // May destroy this instance: the caller must not touch it afterwards.
  void UninitializeDll() {
    GenLib::TGenLockGuard<GenLib::CGenLock> guard(s_lockRefCount);
    --m_lRefCount;
    if (m_lRefCount == 0) {
      DoUninitializeDll();
      GenLib::CSingleton<T>::DestroyInstance();
    }
  }

 protected:
  CCompFramework() : m_lRefCount(0) {}

 private:
  LONG m_lRefCount;
  // Defined explicitly per instantiation, after the instance lock.
  static GenLib::CGenLock s_lockRefCount;
};
