// Names derived from the host executable's path, and the exact slot order
// of ITraceLogger as a caller in another binary sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/LogSettings.h"
#include "diag/TraceLogger.h"

namespace {

// Checks how the log's names are picked from an executable path, and that the operations of
// ITraceLogger keep their places in its virtual table. The two name functions differ in their
// fallback and in how they take a path without a separator. For the interface, CallSlot calls by
// number and RecordingLogger notes the method that was reached, so a moved or inserted method
// changes the recorded list.
TEST(LogSettings, BaseNameIsTheExecutablesNameOnlyAfterAClearPathRead) {
  struct Case {
    const wchar_t* pwszPath;
    // Length without the terminator, such as 36 for the first path.
    DWORD cchRead;
    // Any error rules the path out, even a complete one: the third and fourth rows repeat the
    // first path and still expect the default.
    DWORD dwLastError;
    const wchar_t* pwszExpected;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\Tavro\\tavrohost.exe", 36, 0, L"tavrohost.exe"},
      {L"/opt/tavro/bin/vexahost", 23, 0, L"vexahost"},
      {L"C:\\Program Files\\Tavro\\tavrohost.exe", 36, ERROR_INSUFFICIENT_BUFFER, L"tavroscan.exe"},
      {L"C:\\Program Files\\Tavro\\tavrohost.exe", 36, ERROR_ACCESS_DENIED, L"tavroscan.exe"},
      {L"", 0, 0, L"tavroscan.exe"},
      {L"tavrohost.exe", 13, 0, L"tavroscan.exe"},  // no separator
      {L"C:\\Tavro\\", 9, 0, L"tavroscan.exe"},     // nothing after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dwLastError << " " << c.cchRead);
    EXPECT_EQ(std::wstring(vexa_diag::PickLogBaseName(c.pwszPath, c.cchRead, c.dwLastError)),
              c.pwszExpected);
  }
  // A null path falls back too, even with a length that claims five characters.
  EXPECT_EQ(std::wstring(vexa_diag::PickLogBaseName(nullptr, 5, 0)), L"tavroscan.exe");
}

TEST(LogSettings, LogNameIsTheFileNameOrTheFixedDefault) {
  EXPECT_EQ(std::wstring(vexa_diag::PickLogName(L"C:\\Tavro\\tavrohost.exe", 22)),
            L"tavrohost.exe");
  // Without a separator the whole text counts as the name here, while PickLogBaseName turns the
  // same input down.
  EXPECT_EQ(std::wstring(vexa_diag::PickLogName(L"tavrohost.exe", 13)), L"tavrohost.exe");
  EXPECT_EQ(std::wstring(vexa_diag::PickLogName(L"", 0)), L"vexaep");
  EXPECT_EQ(std::wstring(vexa_diag::PickLogName(L"C:\\Tavro\\", 9)), L"vexaep");
}

// Records which operation each call reached.
class RecordingLogger final : public ITraceLogger {
 public:
  std::vector<std::string> calls;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override {
    return Note("QueryInterface");
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Note("AddRef"); }
  ULONG STDMETHODCALLTYPE Release() override { return Note("Release"); }
  HRESULT STDMETHODCALLTYPE Init(LPCWSTR, LPCWSTR) override { return Note("Init"); }
  HRESULT STDMETHODCALLTYPE Uninit() override { return Note("Uninit"); }
  HRESULT STDMETHODCALLTYPE GetProperty(LONG, VARIANT*) override { return Note("GetProperty"); }
  HRESULT STDMETHODCALLTYPE SetProperty(LONG, const VARIANT*) override {
    return Note("SetProperty");
  }
  HRESULT STDMETHODCALLTYPE Flush() override { return Note("Flush"); }
  HRESULT STDMETHODCALLTYPE IsLevelEnabled(LONG) override { return Note("IsLevelEnabled"); }
  HRESULT STDMETHODCALLTYPE Write(LONG, LPCSTR, LPCSTR, LONG, LPCSTR) override {
    return Note("Write");
  }

 private:
  // The 0 serves as S_OK and as a reference count alike. Nothing is counted or freed, so the
  // logger can live on the test's stack.
  int Note(const char* psz) {
    calls.push_back(psz);
    return 0;
  }
};

// Calls slot n of the object's table as code that knows only slot numbers does.
template <class... Args>
HRESULT CallSlot(ITraceLogger* p, size_t nSlot, Args... args) {
  using Fn = HRESULT(STDMETHODCALLTYPE*)(ITraceLogger*, Args...);
  // Relies on the object starting with the pointer to its table, as COM callers do.
  void** vtable = *reinterpret_cast<void***>(p);
  // The cast checks nothing, so the argument types deduced from the call must match the method's
  // own; callers therefore write LONG{1} and cast their pointers.
  return reinterpret_cast<Fn>(vtable[nSlot])(p, args...);
}

TEST(TraceLoggerInterface, SlotsSitAtTheirNumbers) {
  RecordingLogger logger;
  VARIANT value{};
  // REFIID is a reference, which travels as an address, so the id is passed by pointer.
  CallSlot(&logger, 0, &IID_ITraceLogger, static_cast<void**>(nullptr));
  CallSlot(&logger, 1);
  CallSlot(&logger, 2);
  CallSlot(&logger, 3, L"", L"");
  CallSlot(&logger, 4);
  CallSlot(&logger, 5, LONG{1}, &value);
  CallSlot(&logger, 6, LONG{1}, static_cast<const VARIANT*>(&value));
  CallSlot(&logger, 7);
  CallSlot(&logger, 8, LONG{1});
  CallSlot(&logger, 9, LONG{3}, "file", "function", LONG{1}, "text");
  const std::vector<std::string> expected = {
      "QueryInterface", "AddRef",      "Release", "Init",           "Uninit",
      "GetProperty",    "SetProperty", "Flush",   "IsLevelEnabled", "Write"};
  // Slots were called from 0 to 9 in turn, so the position of a name in the list is its slot
  // number.
  EXPECT_EQ(logger.calls, expected);
}

}  // namespace
