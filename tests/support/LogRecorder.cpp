/*
 * Log calls made through g_pLogger reach a private logger object, whose Write hands level,
 * function and text to Add. Add tidies the text and appends it under m_mutex, which Lines and
 * Clear also take. Readers get copies, so other threads may go on logging meanwhile.
 */
#include "LogRecorder.h"

#include "StdoutCapture.h"
#include "diag/LogLibrary.h"
#include "diag/LogWriter.h"

namespace vexa_test {

class CLogRecorder::CRecordingLogger final : public ITraceLogger {
 public:
  explicit CRecordingLogger(CLogRecorder* pOwner) : m_pOwner(pOwner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The count is constant because CLogRecorder owns this object and deletes it itself.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Init(LPCWSTR, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Uninit() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetProperty(LONG, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProperty(LONG, const VARIANT*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Flush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE IsLevelEnabled(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Write(LONG lLevel, LPCSTR, LPCSTR pszFunction, LONG,
                                  LPCSTR pszText) override {
    m_pOwner->Add(lLevel, pszFunction, pszText);
    return S_OK;
  }

 private:
  CLogRecorder* m_pOwner;
};

CLogRecorder::CLogRecorder() : m_pLogger(new CRecordingLogger(this)) {
  // Done in the body, once m_mutex and m_vecLines exist: another thread may call Write as soon as
  // the pointer is swapped in.
  m_pPrevious = g_pLogger.exchange(m_pLogger);
}

CLogRecorder::~CLogRecorder() {
  // The swap back comes before the wait, so that new log calls find the previous logger and cannot
  // reach the object about to be deleted.
  g_pLogger.store(static_cast<ITraceLogger*>(m_pPrevious));
  vexa_diag::WaitForLogWriters();  // no Write still running on our object
  delete m_pLogger;
}

void CLogRecorder::Add(long lLevel, const char* pszFunction, const char* pszText) {
  // Null text is stored as an empty line; "Enter\r\n" is stored as "Enter".
  std::string strText = MaskThreadIds(pszText != nullptr ? pszText : "");
  while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r')) strText.pop_back();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_vecLines.push_back(CLogLine{lLevel, pszFunction != nullptr ? pszFunction : "", strText});
}

std::vector<CLogLine> CLogRecorder::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecLines;
}

std::vector<CLogLine> CLogRecorder::Failures() const {
  std::vector<CLogLine> vecOut;
  // Lines() locks and copies, so m_mutex must not be held here: std::mutex is not recursive.
  for (const CLogLine& line : Lines())
    if (line.lLevel != 0) vecOut.push_back(line);
  return vecOut;
}

void CLogRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_vecLines.clear();
}

}  // namespace vexa_test
