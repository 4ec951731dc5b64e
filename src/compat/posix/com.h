// The COM run time as far as the module uses it: the per-thread apartment
// count, GUID creation and text, task memory, and automation values.
#pragma once

#include "compat/posix/types.h"

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u

// S_OK on the first call of a thread, S_FALSE on later ones of the same
// model, RPC_E_CHANGED_MODE for another model (which does not count).
HRESULT CoInitializeEx(LPVOID pReserved, DWORD dwCoInit);
void CoUninitialize(void);

// A random version-4 GUID from the kernel's random source.
HRESULT CoCreateGuid(GUID* pGuid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in CoTaskMemAlloc memory.
HRESULT StringFromCLSID(REFCLSID rclsid, LPWSTR* ppwsz);
int StringFromGUID2(REFGUID rguid, LPWSTR pwsz, int cchMax);
LPVOID CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// Automation values.
typedef WCHAR* BSTR;
typedef uint16_t VARTYPE;
enum VARENUM_ {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_UI4 = 19,
};
typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    LONGLONG llVal;
    ULONGLONG ullVal;
    int16_t boolVal;
    BSTR bstrVal;
    void* byref;
  };
} VARIANT;
BSTR SysAllocString(LPCWSTR pwsz);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
void VariantInit(VARIANT* pvar);
HRESULT VariantClear(VARIANT* pvar);
