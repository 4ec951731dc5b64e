// The few system calls the scenario hosts make, declared here so that a host
// needs nothing but the module's public header and the system's kernel32
// import library (an MSVC-ABI host of these tests has no C or C++ library).
#pragma once

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryW(const wchar_t* pwszPath);
__declspec(dllimport) void* __stdcall GetProcAddress(void* hModule, const char* pszName);
__declspec(dllimport) int __stdcall FreeLibrary(void* hModule);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long dwWhich);
__declspec(dllimport) int __stdcall WriteFile(void* hFile, const void* pBuffer, unsigned long dwLen,
                                              unsigned long* pdwWritten, void* pOverlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableW(const wchar_t* pwszName,
                                                                      wchar_t* pwszValue,
                                                                      unsigned long dwSize);
__declspec(dllimport) void __stdcall Sleep(unsigned long dwMilliseconds);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);
__declspec(dllimport) void* __stdcall GetProcessHeap(void);
__declspec(dllimport) void* __stdcall HeapAlloc(void* hHeap, unsigned long dwFlags,
                                                unsigned long dwBytes);
__declspec(dllimport) int __stdcall HeapFree(void* hHeap, unsigned long dwFlags, void* pMemory);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int uExitCode);
}
