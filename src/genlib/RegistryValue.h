// Reading one value under HKEY_LOCAL_MACHINE into a record that owns a copy
// of the value's bytes. Reentrant; any thread (one record per thread).
#pragma once

#include <string>

#include "compat/win32.h"
#include "genlib/GenNonCopyable.h"

namespace GenLib {

// The holder sets wstrName, reads, and calls ClearRegistryValue when done
// (the destructor does it too, so no path leaks pbData). Not copyable: the
// record is the only owner of pbData.
struct RegistryValue {
  DWORD dwType = REG_NONE;  // as the registry reports it (REG_SZ is 1)
  std::wstring wstrName;    // the value to read; set before reading
  BYTE* pbData = nullptr;   // owned copy of the value's bytes, or null
  DWORD cbData = 0;         // bytes in pbData

  RegistryValue() = default;
  ~RegistryValue();
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;
};

// Opens wstrKeyPath under HKEY_LOCAL_MACHINE (KEY_READ, the build's own
// registry view) and reads the value named value.wstrName. On success the
// record holds the type, the size and its own copy of the bytes (its previous
// data released). False when an argument is empty, the key or the value is
// missing, the read fails or memory is short; the record is then unchanged.
// When the registry itself refused the key (on POSIX a registry file that
// others could have written) and pwstrRefused is given, it receives the
// platform's text naming the file and the rule it broke, for the caller's
// failure line; it is left as it was otherwise. Writes no trace itself.
bool ReadRegistryValue(const std::wstring& wstrKeyPath, RegistryValue& value,
                       std::wstring* pwstrRefused = nullptr);

// The text of a REG_SZ record, whether or not the stored bytes carry the
// terminator, up to the first zero character. False (wstrOut unchanged) for
// any other type (REG_EXPAND_SZ included) or a record without data.
bool RegistryValueToString(const RegistryValue& value, std::wstring& wstrOut);

// Releases pbData and empties the record's name and size.
void ClearRegistryValue(RegistryValue& value);

}  // namespace GenLib
