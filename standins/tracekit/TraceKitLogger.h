// The stand-in's logging object: ITraceLogger over spdlog's rotating file
// sink. Settings are taken before Init and fixed afterwards.
//
// Files: "<folder>/<base name without extension>.<extension>", rotated at
// the maximum size into ".1", ".2", ... so that at most the maximum file
// count exists. Lines below the minimum level are dropped; with the prefix
// on each line starts with time, log name and level; with source info on
// it ends with "(file:line function)". Lines above the buffer level are
// flushed at once, the others every "buffer seconds" (0: at once). With
// "stop if the disk is full" a write that fails for lack of space, or a
// full disk seen at a periodic flush, ends all writing of the object.
//
// Write is safe from many threads; the other calls come from one thread at
// a time. The object deletes itself when its last reference is released.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "diag/TraceLogger.h"
#include "genlib/Mutex.h"

namespace spdlog {
class logger;
}

namespace tracekit {

struct CSettings {
  LONG lMinLevel = 0;
  bool bPrefix = true;
  bool bSourceInfo = false;
  LONG lBufLevel = 0;
  ULONG ulBufSeconds = 3;
  std::wstring wsExtension = L"log";
  ULONG ulMaxFileSizeMiB = 10;
  bool bStopIfFull = true;
  ULONG ulMaxFileCount = 10;
  std::wstring wsBaseName = L"tracekit";
};

class CTraceKitLogger final : public ITraceLogger {
 public:
  CTraceKitLogger();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Init(LPCWSTR pwszFolder, LPCWSTR pwszName) override;
  HRESULT STDMETHODCALLTYPE Uninit() override;
  HRESULT STDMETHODCALLTYPE GetProperty(LONG lId, VARIANT* pValue) override;
  HRESULT STDMETHODCALLTYPE SetProperty(LONG lId, const VARIANT* pValue) override;
  HRESULT STDMETHODCALLTYPE Flush() override;
  HRESULT STDMETHODCALLTYPE IsLevelEnabled(LONG lLevel) override;
  HRESULT STDMETHODCALLTYPE Write(LONG lLevel, LPCSTR pszFile, LPCSTR pszFunction, LONG lLine,
                                  LPCSTR pszText) override;

 private:
  enum State { kNew, kOpen, kClosed };

  ~CTraceKitLogger();
  HRESULT ApplySetting(LONG lId, const VARIANT& value);
  void Close();
  void RunFlusher();
  void OnWriteError(const std::string& strMessage);
  void StopWriting();

  std::atomic<ULONG> m_ulRef{1};
  std::atomic<int> m_nState{kNew};
  std::atomic<bool> m_bStopped{false};
  CSettings m_settings;
  std::string m_strFolder;
  std::shared_ptr<spdlog::logger> m_logger;

  std::thread m_flusher;
  GenLib::CMutex m_mutexFlusher;
  GenLib::CCondVar m_cvFlusher;
  bool m_bQuitFlusher GUARDED_BY(m_mutexFlusher) = false;
};

}  // namespace tracekit
