#include "genlib/RegistrySource.h"

namespace GenLib {

bool DescribeRegistryRefusal(std::wstring& /*wstrText*/) { return false; }

}  // namespace GenLib
