// The POSIX registry over a .reg file, and ReadRegistryValue on top of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "RegistryFixture.h"
#include "StdoutCapture.h"
#include "compat/posix/registry_file.h"
#include "compat/win32.h"
#include "genlib/RegistryValue.h"

namespace {

using ::testing::ElementsAre;

// Drives the registry calls against .reg text written to a temporary file, from valid values
// through absent keys and malformed files to refused ones, and then the ReadRegistryValue layer
// above them. The fixture points VEXAEP_REGISTRY at its file and restores the variable afterwards,
// so a test writes its text first and opens keys second. Many tests share this sample, whose
// sections cover each value type used, a removed value, a removed key and a second root; changing
// a line here can change the expectations of several tables below.
const char kSample[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App "
    "Paths\\tavromain.exe]\r\n"
    "@=\"C:\\\\Tavro\\\\tavromain.exe\"\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Tavro\\\\\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\r\n"
    "; a comment line\r\n"
    "\"Text\"=\"say \\\"hi\\\" \\\\ caf\xC3\xA9\"\r\n"
    "\"Count\"=dword:0000000a\r\n"
    "\"Blob\"=hex:01,02,ff\r\n"
    "\"Empty\"=hex:\r\n"
    "\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,\\\r\n"
    "  74,00,25,00,5c,00,78,00,00,00\r\n"
    "\"Gone\"=\"soon\"\r\n"
    "\"Gone\"=-\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Sub\\Deeper]\r\n"
    "\"Level\"=dword:ffffffff\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Elsewhere]\r\n"
    "\"Skipped\"=\"yes\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old\\Child]\r\n"
    "\"X\"=dword:1\r\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n";

// Gives the bytes a string value is expected to have, terminator included: the 23 characters of
// the install path become 24 WCHARs. Reading one element past size() is allowed because c_str()
// ends in a null.
std::vector<BYTE> Wide(const std::wstring& wstr) {
  const BYTE* p = reinterpret_cast<const BYTE*>(wstr.c_str());
  return std::vector<BYTE>(p, p + (wstr.size() + 1) * sizeof(WCHAR));
}
// Uses the machine's own byte order, as a caller reading straight into a DWORD would.
std::vector<BYTE> Dword(DWORD dw) {
  const BYTE* p = reinterpret_cast<const BYTE*>(&dw);
  return std::vector<BYTE>(p, p + sizeof(dw));
}

// Opens a key, or fails the test.
class Key {
 public:
  explicit Key(const wchar_t* pwszPath, HKEY hBase = HKEY_LOCAL_MACHINE) {
    // The result is kept rather than checked, so a test can assert success or compare a particular
    // error. A base other than the default root makes the path relative to that open key.
    m_lOpen = RegOpenKeyExW(hBase, pwszPath, 0, KEY_READ, &m_hKey);
  }
  ~Key() {
    // Only a key that was opened is closed: a failed open leaves the handle null, and closing null
    // is an error of its own.
    if (m_hKey != nullptr) RegCloseKey(m_hKey);
  }
  LONG Open() const { return m_lOpen; }
  HKEY Get() const { return m_hKey; }

 private:
  HKEY m_hKey = nullptr;
  LONG m_lOpen;
};

struct ValueCase {
  // Becomes part of the test's name, so it has to be unique within its table and made of letters,
  // digits or underscores.
  const char* pszName;
  const wchar_t* pwszKey;
  const wchar_t* pwszValue;  // null: the default value
  DWORD dwType;
  std::vector<BYTE> vecData;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class RegistryValues : public RegistryFileTest, public ::testing::WithParamInterface<ValueCase> {};

// Each value through the size query, a short buffer and the read.
TEST_P(RegistryValues, SizeQueryThenRead) {
  Write(kSample);
  const ValueCase& c = GetParam();
  Key key(c.pwszKey);
  ASSERT_EQ(key.Open(), ERROR_SUCCESS);

  // A type that no case expects, so the comparison passes only if the query really wrote one.
  DWORD dwType = 0xDEAD;
  DWORD cbData = 0;
  // A null buffer with a size pointer asks for the size alone and succeeds; it is not treated as a
  // buffer that is too small.
  ASSERT_EQ(RegQueryValueExW(key.Get(), c.pwszValue, nullptr, &dwType, nullptr, &cbData),
            ERROR_SUCCESS);
  EXPECT_EQ(dwType, c.dwType);
  ASSERT_EQ(cbData, c.vecData.size());

  // An empty value has no shorter buffer: cbData - 1 would wrap round to the largest DWORD.
  if (cbData > 0) {
    std::vector<BYTE> vecShort(cbData - 1, 0xEE);
    DWORD cbShort = cbData - 1;
    EXPECT_EQ(RegQueryValueExW(key.Get(), c.pwszValue, nullptr, &dwType, vecShort.data(), &cbShort),
              ERROR_MORE_DATA);
    // The call reports the size needed, not the size offered. A DWORD value tried with 3 bytes
    // gives 4, and the three filler bytes stay as they were, so no partial value is delivered.
    EXPECT_EQ(cbShort, cbData);
    EXPECT_EQ(vecShort, std::vector<BYTE>(cbData - 1, 0xEE));
  }

  // The 8 spare bytes show that the returned size is the value's and not the buffer's. They also
  // keep data() non-null for the empty value, which would otherwise risk becoming a size query
  // again.
  std::vector<BYTE> vecData(cbData + 8, 0xEE);
  DWORD cbRead = static_cast<DWORD>(vecData.size());
  ASSERT_EQ(RegQueryValueExW(key.Get(), c.pwszValue, nullptr, &dwType, vecData.data(), &cbRead),
            ERROR_SUCCESS);
  EXPECT_EQ(cbRead, cbData);
  vecData.resize(cbRead);
  EXPECT_EQ(vecData, c.vecData);
}

// Expected data is what a caller receives, not what the file spells: doubled backslashes and
// escaped quotes are resolved, UTF-8 becomes wide text, and dword:0000000a is 10. The @ line
// answers to both a null and an empty value name. ExpandContinued spans two lines joined by a
// trailing backslash; the file gives two bytes for each character, while the expectation is
// counted in WCHARs, whatever their width. Keys and value names match without regard to case, and
// one trailing backslash on a key is accepted.
INSTANTIATE_TEST_SUITE_P(
    Sample, RegistryValues,
    ::testing::Values(
        ValueCase{"InstallPath",
                  L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe",
                  L"Path", REG_SZ, Wide(L"C:\\Program Files\\Tavro\\")},
        ValueCase{"DefaultValue",
                  L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe",
                  nullptr, REG_SZ, Wide(L"C:\\Tavro\\tavromain.exe")},
        ValueCase{"DefaultValueByEmptyName",
                  L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe", L"",
                  REG_SZ, Wide(L"C:\\Tavro\\tavromain.exe")},
        ValueCase{"EscapesAndUtf8", L"SOFTWARE\\Vendor", L"Text", REG_SZ,
                  Wide(L"say \"hi\" \\ caf\u00e9")},
        ValueCase{"Dword", L"SOFTWARE\\Vendor", L"Count", REG_DWORD, Dword(10)},
        ValueCase{"Binary", L"SOFTWARE\\Vendor", L"Blob", REG_BINARY, {0x01, 0x02, 0xFF}},
        ValueCase{"EmptyBinary", L"SOFTWARE\\Vendor", L"Empty", REG_BINARY, {}},
        ValueCase{"ExpandContinued", L"SOFTWARE\\Vendor", L"Expand", REG_EXPAND_SZ,
                  Wide(L"%SystemRoot%\\x")},
        ValueCase{"KeyAndNameIgnoreCase", L"software\\VENDOR", L"cOUNT", REG_DWORD, Dword(10)},
        ValueCase{"TrailingBackslashOnKey", L"SOFTWARE\\Vendor\\", L"Count", REG_DWORD, Dword(10)},
        ValueCase{"DeepKey", L"SOFTWARE\\Vendor\\Sub\\Deeper", L"Level", REG_DWORD,
                  Dword(0xFFFFFFFFu)}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.pszName; });

struct MissingCase {
  const char* pszName;
  const wchar_t* pwszKey;
  const wchar_t* pwszValue;  // null: the key itself is missing
};

class RegistryMissing : public RegistryFileTest,
                        public ::testing::WithParamInterface<MissingCase> {};

TEST_P(RegistryMissing, GivesFileNotFound) {
  Write(kSample);
  const MissingCase& c = GetParam();
  // Starts non-null so that the check below proves a failed open resets the handle instead of
  // leaving it alone.
  HKEY hKey = reinterpret_cast<HKEY>(0x1);
  const LONG lOpen = RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.pwszKey, 0, KEY_READ, &hKey);
  if (c.pwszValue == nullptr) {
    EXPECT_EQ(lOpen, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(hKey, nullptr);
    return;
  }
  ASSERT_EQ(lOpen, ERROR_SUCCESS);
  DWORD cbData = 0;
  EXPECT_EQ(RegQueryValueExW(hKey, c.pwszValue, nullptr, nullptr, nullptr, &cbData),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(hKey), ERROR_SUCCESS);
}

// Names are compared by whole components, so Vend does not match Vendor, and an empty component
// matches nothing. Elsewhere exists only under HKEY_CURRENT_USER. The section with a leading minus
// removes Old together with its Child, although Child was defined before it. Level belongs to a
// deeper key and must not be found from Vendor, which also has no @ line to serve as default
// value.
INSTANTIATE_TEST_SUITE_P(
    Sample, RegistryMissing,
    ::testing::Values(MissingCase{"Key", L"SOFTWARE\\Nobody", nullptr},
                      MissingCase{"KeyOfOtherRoot", L"Software\\Elsewhere", nullptr},
                      MissingCase{"RemovedKey", L"SOFTWARE\\Old", nullptr},
                      MissingCase{"ChildOfRemovedKey", L"SOFTWARE\\Old\\Child", nullptr},
                      MissingCase{"EmptyComponent", L"SOFTWARE\\\\Vendor", nullptr},
                      MissingCase{"PrefixOfAName", L"SOFTWARE\\Vend", nullptr},
                      MissingCase{"Value", L"SOFTWARE\\Vendor", L"Nothing"},
                      MissingCase{"RemovedValue", L"SOFTWARE\\Vendor", L"Gone"},
                      MissingCase{"NoDefaultValue", L"SOFTWARE\\Vendor", L""},
                      MissingCase{"ValueOfSubkey", L"SOFTWARE\\Vendor", L"Level"}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return info.param.pszName; });

TEST_F(RegistryFileTest, ParentOfAKeyExistsAndSubkeysOpenRelative) {
  Write(kSample);
  // Sub has no section of its own; it exists only because Sub\Deeper is listed.
  Key parent(L"SOFTWARE\\Vendor\\Sub");
  ASSERT_EQ(parent.Open(), ERROR_SUCCESS);
  Key child(L"deeper", parent.Get());
  ASSERT_EQ(child.Open(), ERROR_SUCCESS);
  DWORD dw = 0;
  DWORD cb = sizeof(dw);
  EXPECT_EQ(
      RegQueryValueExW(child.Get(), L"Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&dw), &cb),
      ERROR_SUCCESS);
  EXPECT_EQ(dw, 0xFFFFFFFFu);
}

TEST_F(RegistryFileTest, FileIsReadAfreshOnEveryOpen) {
  Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\"Count\"=dword:1\n");
  Key first(L"SOFTWARE\\Vendor");
  ASSERT_EQ(first.Open(), ERROR_SUCCESS);
  // Rewrites the file while the first key is still open. That key must go on answering 1 and the
  // second must answer 2, so an open key cannot depend on the file's present content.
  Write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor]\n\"Count\"=dword:2\n");
  Key second(L"SOFTWARE\\Vendor");
  ASSERT_EQ(second.Open(), ERROR_SUCCESS);
  for (auto [hKey, dwExpected] : {std::pair<HKEY, DWORD>{first.Get(), 1}, {second.Get(), 2}}) {
    DWORD dw = 0;
    // Set anew on each pass because the call uses it both ways: buffer size in, value size out.
    DWORD cb = sizeof(dw);
    ASSERT_EQ(RegQueryValueExW(hKey, L"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&dw), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(dw, dwExpected);  // an open key keeps what it saw
  }
}

TEST_F(RegistryFileTest, LfLinesByteOrderMarkAndBlanksAroundEquals) {
  // The header is part of this text and Write adds none, since the byte order mark has to be the
  // very first thing in the file. The escape \xBF ends before the W because W is not a hex digit;
  // a letter from A to F there would be taken into it.
  Write(
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n"
      "\"N\" = dword:7\n",
      false);
  Key key(L"a");
  ASSERT_EQ(key.Open(), ERROR_SUCCESS);
  DWORD dw = 0;
  DWORD cb = sizeof(dw);
  EXPECT_EQ(RegQueryValueExW(key.Get(), L"n", nullptr, nullptr, reinterpret_cast<BYTE*>(&dw), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(dw, 7u);
}

TEST_F(RegistryFileTest, HandlesAreCheckedAndOwned) {
  Write(kSample);
  // Closing a predefined root succeeds and changes nothing: the open that follows still works from
  // it.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  HKEY hKey = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", 0, KEY_READ, &hKey),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(hKey), ERROR_SUCCESS);
  // A closed handle must be recognised as such by close and query alike. These checks run before
  // the next key is opened, because a new key could be given the same handle value.
  EXPECT_EQ(RegCloseKey(hKey), ERROR_INVALID_HANDLE);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(hKey, L"Count", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  Key key(L"SOFTWARE\\Vendor");
  BYTE ab[4];
  DWORD dwReserved = 0;
  // Parameter errors are tried on a key that is open, so the handle cannot be the cause. The
  // reserved pointer must be null, and a buffer without a size pointer is refused because its
  // length would be unknown.
  EXPECT_EQ(RegQueryValueExW(key.Get(), L"Count", &dwReserved, nullptr, ab, &cb),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key.Get(), L"Count", nullptr, nullptr, ab, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryFileTest, MissingFileAndDirectoryFailTheOpen) {
  HKEY hKey = nullptr;
  // Nothing was written in this test, so the variable names a file that does not exist.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &hKey),
            ERROR_FILE_NOT_FOUND);
  // A directory exists but cannot be read as a file, which gives a different error from a file
  // that is absent. The fixture's TearDown puts the variable back.
  setenv("VEXAEP_REGISTRY", m_strDir.c_str(), 1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &hKey), ERROR_CANTREAD);
  EXPECT_EQ(hKey, nullptr);
}

TEST_F(RegistryFileTest, FileVariableAndItsDefault) {
  EXPECT_EQ(CompatRegistryFilePath(), m_strFile);
  // Set but empty counts the same as unset; both fall back to the default path.
  setenv("VEXAEP_REGISTRY", "", 1);
  EXPECT_EQ(CompatRegistryFilePath(), "/etc/vexaep/registry.reg");
  unsetenv("VEXAEP_REGISTRY");
  EXPECT_EQ(CompatRegistryFilePath(), "/etc/vexaep/registry.reg");
}

// The file stands for HKEY_LOCAL_MACHINE, which only administrators may
// change: one that someone else could have written or swapped is refused,
// with the file and the reason in the failure line, and the fixture's own
// file (0644 in a 0700 folder under /tmp) is read.
TEST_F(RegistryFileTest, FilesOthersCouldHaveWrittenAreRefusedWithTheirReason) {
  // The lambdas below must capture nothing, or they would not convert to the plain function
  // pointer in Case. They can still use this name because it is a constant with a constant
  // initialiser. The number is repeated as text in the expected reasons, so both have to change
  // together.
  const uid_t kStranger = 54321;
  struct Case {
    const char* pszName;
    // Spoils one property of the file or its folder and returns 0 on success.
    int (*pfnBreak)(const std::string& strDir, const std::string& strFile);
    std::string strWhy;
  } cases[] = {
      {"group-writable file",
       [](const std::string&, const std::string& f) { return chmod(f.c_str(), 0664); },
       m_strFile + " is writable by group or others"},
      {"other-writable file",
       [](const std::string&, const std::string& f) { return chmod(f.c_str(), 0646); },
       m_strFile + " is writable by group or others"},
      {"file of another owner",
       [](const std::string&, const std::string& f) { return chown(f.c_str(), kStranger, 0); },
       m_strFile + " is owned by uid 54321, neither root nor the effective user"},
      {"symbolic link to a proper file",
       [](const std::string& d, const std::string& f) {
         // The clean-up at the end of the loop removes this file by the same name.
         std::string strReal = d + "/real.reg";
         return rename(f.c_str(), strReal.c_str()) | symlink(strReal.c_str(), f.c_str());
       },
       m_strFile + " is a symbolic link"},
      {"group-writable folder",
       [](const std::string& d, const std::string&) { return chmod(d.c_str(), 0770); },
       m_strDir + " is writable by group or others"},
      {"folder of another owner",
       [](const std::string& d, const std::string&) { return chown(d.c_str(), kStranger, 0); },
       m_strDir + " is owned by uid 54321, neither root nor the effective user"},
  };
  const std::wstring wstrKey = L"SOFTWARE\\Vendor";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Write(kSample);
    ASSERT_EQ(Key(wstrKey.c_str()).Open(), ERROR_SUCCESS);
    // A successful open leaves no refusal text. From the second case on, this also shows that the
    // previous case's reason has been cleared.
    EXPECT_STREQ("", CompatRegistryRefusal());
    // Giving a file or folder to another user takes the right to chown, so this test has to run
    // with it, normally as root.
    ASSERT_EQ(0, c.pfnBreak(m_strDir, m_strFile));

    EXPECT_EQ(Key(wstrKey.c_str()).Open(), ERROR_ACCESS_DENIED);
    // The message starts with the registry file even when its folder is at fault; the folder then
    // appears only in the reason.
    const std::string strRefusal = "registry file " + m_strFile + " refused: " + c.strWhy;
    EXPECT_EQ(strRefusal, CompatRegistryRefusal());
    // The read hands the reason to its caller, whose failure line gives it,
    // and writes no trace itself.
    vexa_test::CStdoutCapture capture;
    GenLib::RegistryValue value;
    // Count is present in the sample, so the refusal is the only reason for the read to fail.
    value.wstrName = L"Count";
    std::wstring wstrRefused;
    EXPECT_FALSE(GenLib::ReadRegistryValue(wstrKey, value, &wstrRefused));
    // Narrowing character by character is enough because the message is plain ASCII.
    EXPECT_EQ(strRefusal, std::string(wstrRefused.begin(), wstrRefused.end()));
    EXPECT_THAT(capture.Lines(), ElementsAre());

    // Back to the fixture's proper file and folder.
    EXPECT_EQ(0, chown(m_strDir.c_str(), 0, 0));
    EXPECT_EQ(0, chmod(m_strDir.c_str(), 0700));
    // Unlinking removes a symbolic link itself and not its target, hence the second call for
    // real.reg, whose failure in the other cases is ignored. A link left behind would send the
    // next Write through to its target, and a leftover file would keep TearDown from removing the
    // folder.
    unlink(m_strFile.c_str());
    unlink((m_strDir + "/real.reg").c_str());
  }

  // A relative name could mean any file.
  setenv("VEXAEP_REGISTRY", "registry.reg", 1);
  EXPECT_EQ(Key(wstrKey.c_str()).Open(), ERROR_ACCESS_DENIED);
  // The name appears twice: first as configured, then in quotes inside the reason.
  EXPECT_STREQ("registry file registry.reg refused: \"registry.reg\" is not an absolute path",
               CompatRegistryRefusal());
}

struct MalformedCase {
  const char* pszName;
  const char* pszBody;
  // False when the text brings its own first line or is meant to lack a valid one.
  bool bHeader;
};

class RegistryMalformed : public RegistryFileTest,
                          public ::testing::WithParamInterface<MalformedCase> {};

// A broken file fails every open with ERROR_BADDB, whatever key is asked for.
TEST_P(RegistryMalformed, FailsTheOpen) {
  Write(GetParam().pszBody, GetParam().bHeader);
  HKEY hKey = reinterpret_cast<HKEY>(0x1);
  // Many of the texts do define A, so ERROR_BADDB rather than success shows that one bad line
  // spoils the whole file, even when it comes after the section asked for.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"A", 0, KEY_READ, &hKey), ERROR_BADDB);
  EXPECT_EQ(hKey, nullptr);
}

// Each text breaks one rule. A dword takes one to eight hex digits, so nine fail and none fail.
// The hex(2) text needs whole two-byte units, so three bytes are refused, and hex(4) has to supply
// four. A continuation needs a following line. UTF-8 is checked strictly in names, keys and text:
// the four-byte case would be 0x110000, one above the last code point. In the last case the bad
// line stands under a root whose values are not served, so skipped sections are parsed all the
// same.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistryMalformed,
    ::testing::Values(
        MalformedCase{"Empty", "", false},
        MalformedCase{"NoHeader", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=dword:1\n", false},
        MalformedCase{"OldHeader", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n", false},
        MalformedCase{"ValueBeforeSection", "\"N\"=dword:1\n[HKEY_LOCAL_MACHINE\\A]\n", true},
        MalformedCase{"UnclosedSection", "[HKEY_LOCAL_MACHINE\\A\n", true},
        MalformedCase{"UnknownRoot", "[HKLM\\A]\n", true},
        MalformedCase{"UnclosedName", "[HKEY_LOCAL_MACHINE\\A]\n\"N=dword:1\n", true},
        MalformedCase{"NoEquals", "[HKEY_LOCAL_MACHINE\\A]\n\"N\" dword:1\n", true},
        MalformedCase{"UnknownEscape", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"a\\nb\"\n", true},
        MalformedCase{"UnclosedText", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"abc\n", true},
        MalformedCase{"TextThenJunk", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"abc\"x\n", true},
        MalformedCase{"DwordTooLong", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=dword:000000001\n", true},
        MalformedCase{"DwordNotHex", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=dword:0000000g\n", true},
        MalformedCase{"DwordEmpty", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=dword:\n", true},
        MalformedCase{"HexByteTooLong", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex:012\n", true},
        MalformedCase{"HexNotHex", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex:0g\n", true},
        MalformedCase{"HexTrailingComma", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex:01,\n", true},
        MalformedCase{"HexContinuedPastEnd", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex:01,\\\n", true},
        MalformedCase{"ExpandOddBytes", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex(2):41,00,42\n", true},
        MalformedCase{"DwordOfWrongSize", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=hex(4):01,02\n", true},
        MalformedCase{"UnknownValueKind", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=qword:1\n", true},
        MalformedCase{"BareWord", "[HKEY_LOCAL_MACHINE\\A]\nN=dword:1\n", true},
        MalformedCase{"InvalidUtf8", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"\xC3\x28\"\n", true},
        MalformedCase{"Utf8CutShort", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"\xE2\x82", true},
        MalformedCase{"Utf8Overlong", "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"\xC0\xAF\"\n", true},
        MalformedCase{"Utf8Surrogate", "[HKEY_LOCAL_MACHINE\\A\xED\xA0\x80]\n", true},
        MalformedCase{"Utf8PastLastCodePoint",
                      "[HKEY_LOCAL_MACHINE\\A]\n\"\xF4\x90\x80\x80\"=dword:1\n", true},
        MalformedCase{"EmptyKeyComponent", "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", true},
        MalformedCase{"BrokenLineInSkippedRoot",
                      "[HKEY_LOCAL_MACHINE\\A]\n[HKEY_CURRENT_USER\\B]\n\"N\"=bad\n", true}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.pszName; });

// ReadRegistryValue and friends on top of the registry.
TEST_F(RegistryFileTest, ReadsInstallPathAsString) {
  Write(kSample);
  GenLib::RegistryValue value;
  // The record works in both directions: the caller puts the value's name in, and the read fills
  // type, size and data beside it.
  value.wstrName = L"Path";
  ASSERT_TRUE(GenLib::ReadRegistryValue(
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe", value));
  EXPECT_EQ(value.dwType, REG_SZ);
  // The size counts the terminator, 24 WCHARs here, while the string made from it below has 23
  // characters.
  EXPECT_EQ(value.cbData, Wide(L"C:\\Program Files\\Tavro\\").size());
  std::wstring wstrPath;
  ASSERT_TRUE(GenLib::RegistryValueToString(value, wstrPath));
  EXPECT_EQ(wstrPath, L"C:\\Program Files\\Tavro\\");

  // A failed read keeps the record; a second read replaces its data.
  value.wstrName = L"Nothing";
  // After this failure the record holds the new name with the old data, so a caller must go by the
  // return value and not by the presence of data.
  EXPECT_FALSE(GenLib::ReadRegistryValue(L"SOFTWARE\\Vendor", value));
  ASSERT_TRUE(GenLib::RegistryValueToString(value, wstrPath));
  EXPECT_EQ(wstrPath, L"C:\\Program Files\\Tavro\\");
  value.wstrName = L"Text";
  ASSERT_TRUE(GenLib::ReadRegistryValue(L"SOFTWARE\\Vendor", value));
  ASSERT_TRUE(GenLib::RegistryValueToString(value, wstrPath));
  EXPECT_EQ(wstrPath, L"say \"hi\" \\ caf\u00e9");

  // Clears the name as well as the data, so the record needs a new name before it can be read into
  // again. With no data left, the conversion fails.
  GenLib::ClearRegistryValue(value);
  EXPECT_EQ(value.pbData, nullptr);
  EXPECT_EQ(value.cbData, 0u);
  EXPECT_TRUE(value.wstrName.empty());
  EXPECT_FALSE(GenLib::RegistryValueToString(value, wstrPath));
}

struct ReadFailCase {
  const char* pszName;
  const wchar_t* pwszKey;
  const wchar_t* pwszValue;
};

class ReadRegistryValueFails : public RegistryFileTest,
                               public ::testing::WithParamInterface<ReadFailCase> {};

TEST_P(ReadRegistryValueFails, LeavesRecordUnchanged) {
  Write(kSample);
  GenLib::RegistryValue value;
  value.wstrName = GetParam().pwszValue;
  // The type, the two bytes and the size are markers no read of the sample would produce together,
  // so a partial update would show.
  value.dwType = 77;
  // Allocated with new[] and left to the record: the test does not delete it.
  value.pbData = new BYTE[2]{1, 2};
  value.cbData = 2;
  // Comparing the address, not the content, also catches a buffer that was replaced by an equal
  // one.
  BYTE* pbBefore = value.pbData;
  EXPECT_FALSE(GenLib::ReadRegistryValue(GetParam().pwszKey, value));
  EXPECT_EQ(value.dwType, 77u);
  EXPECT_EQ(value.pbData, pbBefore);
  EXPECT_EQ(value.cbData, 2u);
}

// The first two cases have an empty argument, the other two a name that is not found. Path does
// exist in the sample, but under the App Paths key and not under Vendor.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRegistryValueFails,
    ::testing::Values(ReadFailCase{"EmptyPath", L"", L"Path"},
                      ReadFailCase{"EmptyName", L"SOFTWARE\\Vendor", L""},
                      ReadFailCase{"MissingKey", L"SOFTWARE\\Nobody", L"Path"},
                      ReadFailCase{"MissingValue", L"SOFTWARE\\Vendor", L"Path"}),
    [](const ::testing::TestParamInfo<ReadFailCase>& info) { return info.param.pszName; });

struct ToStringCase {
  const char* pszName;
  const wchar_t* pwszValue;
  bool bReads;
};

class RegistryValueToStringTypes : public RegistryFileTest,
                                   public ::testing::WithParamInterface<ToStringCase> {};

// Only REG_SZ reads as a string: not REG_EXPAND_SZ even when its text is readable.
TEST_P(RegistryValueToStringTypes, AcceptsOnlyPlainStrings) {
  Write(kSample);
  GenLib::RegistryValue value;
  value.wstrName = GetParam().pwszValue;
  // The read must succeed for every type; it is the conversion that tells them apart.
  ASSERT_TRUE(GenLib::ReadRegistryValue(L"SOFTWARE\\Vendor", value));
  // A marker text, so a refused conversion that cleared or partly filled the output would be
  // noticed.
  std::wstring wstrOut = L"unchanged";
  EXPECT_EQ(GenLib::RegistryValueToString(value, wstrOut), GetParam().bReads);
  if (!GetParam().bReads) {
    EXPECT_EQ(wstrOut, L"unchanged");
  }
}

INSTANTIATE_TEST_SUITE_P(Types, RegistryValueToStringTypes,
                         ::testing::Values(ToStringCase{"String", L"Text", true},
                                           ToStringCase{"Expand", L"Expand", false},
                                           ToStringCase{"Dword", L"Count", false},
                                           ToStringCase{"Binary", L"Blob", false}),
                         [](const ::testing::TestParamInfo<ToStringCase>& info) {
                           return info.param.pszName;
                         });

TEST(RegistryValueToString, ReadsTheSameWithOrWithoutTerminator) {
  for (bool bTerminated : {true, false}) {
    const std::wstring wstrText = L"C:\\Tavro";
    GenLib::RegistryValue value;
    value.dwType = REG_SZ;
    // The text has 8 characters, so the record holds 9 WCHARs in the first pass and 8 in the
    // second. The copy below may take the ninth because c_str() supplies the terminator.
    value.cbData = static_cast<DWORD>((wstrText.size() + (bTerminated ? 1 : 0)) * sizeof(WCHAR));
    value.pbData = new BYTE[value.cbData];
    std::memcpy(value.pbData, wstrText.c_str(), value.cbData);
    std::wstring wstrOut;
    ASSERT_TRUE(GenLib::RegistryValueToString(value, wstrOut));
    // The comparison includes the length, so a terminator kept as a ninth character would fail it;
    // so would a last letter dropped when there is no terminator to strip.
    EXPECT_EQ(wstrOut, wstrText);
  }
}

}  // namespace
