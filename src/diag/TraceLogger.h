// ITraceLogger: the logging object of the product's logging library
// (tracekit.dll), shared by the module and by our stand-in of that library.
//
// A COM-style interface: plain virtual functions in the COM calling
// convention and no virtual destructor, so each function's slot number is
// exactly its position below on every compiler:
//   0 QueryInterface  1 AddRef  2 Release  3 Init  4 Uninit  5 GetProperty
//   6 SetProperty  7 Flush  8 IsLevelEnabled  9 Write
// The module calls only Release, Init, Uninit, SetProperty and Write.
//
// The library exports "CreateComObject" (PFN_TRACEKIT_CREATE): given the
// interface id below it stores a new object with one reference in *ppObject
// and returns a non-negative result; on failure *ppObject is null.
//
// Write may be called from many threads at once; the other operations are
// called by one thread at a time and never while a Write runs.
#pragma once

#include "compat/win32.h"

// {3998253D-8881-40D9-A033-CCB3CA2D3297}
constexpr IID IID_ITraceLogger = {
    0x3998253D, 0x8881, 0x40D9, {0xA0, 0x33, 0xCC, 0xB3, 0xCA, 0x2D, 0x32, 0x97}};

#define TRACEKIT_CREATE_NAME "CreateComObject"

// Property ids for SetProperty / GetProperty, with the value types the
// module sends (VARIANT type codes).
enum TraceLoggerProperty : LONG {
  PROPERTY_MIN_LOG_LEVEL = 1,              // VT_INT: lower levels are not written
  PROPERTY_LOG_PREFIX = 2,                 // VT_INT: non-zero puts time and level before each line
  PROPERTY_LOG_SOURCE_INFO = 3,            // VT_INT: non-zero appends file, line and function
  PROPERTY_LOG_BUFLEVEL = 4,               // VT_I4: lines above this level are flushed at once
  PROPERTY_LOG_BUFSECONDS = 5,             // VT_UINT: buffered lines are flushed this often
  PROPERTY_LOG_FILE_EXT = 6,               // VT_BSTR: extension of the log files
  PROPERTY_MAX_FILE_SIZE = 7,              // VT_UINT: MiB per file before it rotates
  PROPERTY_STOP_LOGGING_IF_FULL_DISK = 8,  // VT_INT: non-zero stops writing when the disk is full
  PROPERTY_MAX_FILE_COUNT = 9,             // VT_UINT: files kept, the current one included
  PROPERTY_LOG_FILE_BASENAME = 10,         // VT_BSTR: file name the log files are named after
};

struct ITraceLogger {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  // Opens the log: pwszFolder is created when missing ("" means the current
  // folder); pwszName names the log inside the files.
  virtual HRESULT STDMETHODCALLTYPE Init(LPCWSTR pwszFolder, LPCWSTR pwszName) = 0;
  // Flushes and closes the log; Write does nothing afterwards.
  virtual HRESULT STDMETHODCALLTYPE Uninit() = 0;
  // The value last set for an integer property; E_NOTIMPL for text ones.
  virtual HRESULT STDMETHODCALLTYPE GetProperty(LONG lId, VARIANT* pValue) = 0;
  // Takes a copy of the value; the caller keeps ownership of *pValue.
  virtual HRESULT STDMETHODCALLTYPE SetProperty(LONG lId, const VARIANT* pValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE Flush() = 0;
  // S_OK when a line of that level would be written, S_FALSE otherwise.
  virtual HRESULT STDMETHODCALLTYPE IsLevelEnabled(LONG lLevel) = 0;
  // One line: pszText is UTF-8 without a trailing line break. The result
  // tells whether the line was taken; callers may ignore it.
  virtual HRESULT STDMETHODCALLTYPE Write(LONG lLevel, LPCSTR pszFile, LPCSTR pszFunction,
                                          LONG lLine, LPCSTR pszText) = 0;
};

typedef HRESULT(WINAPI* PFN_TRACEKIT_CREATE)(const IID* piid, void** ppObject);
