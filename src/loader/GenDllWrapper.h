// TGenDllWrapper<CSignFun, CLoadFun>: one loaded library, checked before it
// is loaded and released when the object goes away.
//
// The constructor copies the path and loads at once: unless the path is
// empty, it asks the trust check CSignFun whether the file may be loaded and,
// only then, loads it with the loading policy CLoadFun. A refused file is
// never opened by the loader. A failed load leaves GetModule() empty and the
// object alive; the thread's last error then tells why (set by the trust
// check or by the load).
//
// Policies are default-constructible function objects:
//   CSignFun: bool operator()(LPCWSTR pwszPath) const; false sets the last error.
//   CLoadFun: HMODULE operator()(LPCWSTR pwszPath) const; null sets the last error.
//
// The destructor releases the library when a handle is held. Addresses taken
// from the library are valid only while the object lives. Not locked: the
// owner serialises construction, lookups and destruction.
#pragma once

#include <string>

#include "compat/win32.h"
#include "genlib/GenNonCopyable.h"

namespace GenLib {

template <class CSignFun, class CLoadFun>
class TGenDllWrapper : public CGenNonCopyable {
 public:
  explicit TGenDllWrapper(LPCWSTR pwszPath)
      : m_hModule(nullptr), m_wsPath(pwszPath != nullptr ? pwszPath : L"") {
    Load();
  }

  ~TGenDllWrapper() override {
    if (m_hModule != nullptr) {
      FreeLibrary(m_hModule);
      m_hModule = nullptr;
    }
    m_wsPath.clear();
  }

  // The module handle, or null when the load did not happen or failed.
  HMODULE GetModule() const { return m_hModule; }
  const std::wstring& GetPath() const { return m_wsPath; }

  // Address of an exported name; null when no module is held, the name is
  // missing, or the library does not export it.
  FARPROC GetFunAddress(LPCSTR pszName) const {
    if (m_hModule == nullptr || pszName == nullptr) return nullptr;
    return GetProcAddress(m_hModule, pszName);
  }

 private:
  void Load() {
    if (m_hModule != nullptr || m_wsPath.empty()) return;
    if (!CSignFun()(m_wsPath.c_str())) return;
    m_hModule = CLoadFun()(m_wsPath.c_str());
  }

  HMODULE m_hModule;
  std::wstring m_wsPath;
};

}  // namespace GenLib
