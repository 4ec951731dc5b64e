// Internal to the POSIX layer's registry: the .reg text file parsed into
// keys and values of HKEY_LOCAL_MACHINE.
//
// Accepted text (what regedit exports, UTF-8, optional byte order mark):
//   Windows Registry Editor Version 5.00
//   ; comment
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]      a key (its parents exist too)
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]        removes a key and its subkeys
//   "Name"="text"                             REG_SZ; \\ and \" escapes
//   @="text"                                  the key's default value
//   "Count"=dword:0000000a                    REG_DWORD
//   "Blob"=hex:01,02,ff                       REG_BINARY
//   "Path"=hex(2):25,00,41,00,00,00           REG_EXPAND_SZ as UTF-16LE bytes;
//                                             hex(n) gives type n in general
//   "Gone"=-                                  removes a value
// Hex lists may continue on the next line after a trailing backslash.
// Sections of other roots are checked and skipped. Anything else, a missing
// header or text that is not UTF-8 makes the whole file malformed.
//
// Key paths and value names are stored folded (ASCII letters in lower case)
// so that lookups ignore case. String data is stored as WCHAR text including
// its terminator, as RegQueryValueExW hands it out.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compat/posix/types.h"

struct CompatRegValue {
  DWORD dwType = 0;
  std::vector<BYTE> vecData;
};

typedef std::map<std::wstring, CompatRegValue> CompatRegValues;  // folded name -> value

// Keys by folded path relative to HKEY_LOCAL_MACHINE ("" is the root),
// components joined by a single backslash.
struct CompatRegistry {
  std::map<std::wstring, CompatRegValues> mapKeys;
};

// The file named by VEXAEP_REGISTRY, or /etc/vexaep/registry.reg when the
// variable is unset or empty.
std::string CompatRegistryFilePath();

// Parses the text of a .reg file. ERROR_SUCCESS, ERROR_BADDB for malformed
// text, ERROR_NOT_ENOUGH_MEMORY. *pReg is filled only on success.
LONG CompatParseRegistryText(const std::string& strText, CompatRegistry* pReg);

// Reads and parses a file: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when
// missing, ERROR_CANTREAD when it cannot be read (a directory, too large),
// ERROR_BADDB when malformed. ERROR_ACCESS_DENIED when the file fails the
// trust rule of compat/posix/trust.h (a relative path included): anyone who
// could write it could choose the install folder. *pstrRefusal, when given,
// then says which file and why.
LONG CompatLoadRegistryFile(const std::string& strPath, CompatRegistry* pReg,
                            std::string* pstrRefusal = nullptr);

// Folds a key path or value name for lookups.
std::wstring CompatRegFold(const std::wstring& wstrText);

// Folds and normalises a relative key path: trailing backslashes are
// dropped; false for an empty component ("a\\\\b", a leading backslash).
bool CompatRegNormalisePath(const std::wstring& wstrPath, std::wstring* pwstrOut);

// True when the folded path names a key of the file or a parent of one.
bool CompatRegKeyExists(const CompatRegistry& reg, const std::wstring& wstrFoldedPath);
