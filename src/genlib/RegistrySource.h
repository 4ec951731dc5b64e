// What the platform can say about a registry read that was refused, beyond
// the result code. On POSIX HKEY_LOCAL_MACHINE is a file, held to the trust
// rule of the product's libraries: the text names the file and the rule it
// broke. The real registry of Windows has nothing to add.
#pragma once

#include <string>

namespace GenLib {

// True, with the text in wstrText, when this thread's last registry read was
// refused for a reason worth a failure line; false (wstrText unchanged)
// otherwise.
bool DescribeRegistryRefusal(std::wstring& wstrText);

}  // namespace GenLib
