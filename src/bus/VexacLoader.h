// Loading of the bus client library tavrovexac.dll: one process-wide library
// wrapper, g_pDllWrapperEx, behind three free functions.
//
// LoadVexacDll(path): 0 when the library is loaded; E_FAIL when the path
//   is missing or empty (nothing created), when the wrapper cannot be
//   allocated (g_pDllWrapperEx stays empty), or when the trust check refuses
//   the file or the load fails (the empty wrapper stays in g_pDllWrapperEx
//   until FreeVexacDll). A wrapper left from an earlier call is released
//   first, so a repeated call leaks nothing.
// GetVexaFunAddr(name): the exported function's address, or null. Addresses
//   are valid only until FreeVexacDll.
// FreeVexacDll(): releases the wrapper and with it the library.
//
// Every call writes "Enter" and "Leave" lines at level 0 and its failures at
// level 3 ("g_pDllWrapperEx Is NULL Failed" at level 2). Not locked: all
// three are called on the bus proxy's worker thread only.
#pragma once

#include "compat/win32.h"
#include "loader/GenDllWrapper.h"
#include "loader/LoadPolicy.h"
#include "loader/TrustCheck.h"

typedef GenLib::TGenDllWrapper<GenLib::CTrustCheck, GenLib::CSafeLoad> CVexacDllWrapper;

extern CVexacDllWrapper* g_pDllWrapperEx;

HRESULT LoadVexacDll(LPCWSTR pwszDllPath);
FARPROC GetVexaFunAddr(LPCSTR pszName);
void FreeVexacDll();
