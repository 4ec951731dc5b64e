// On POSIX our LoadLibraryExW honours LOAD_LIBRARY_SEARCH_SYSTEM32, and there
// is no native loader beneath it to call.
#include "loader/LoadPolicy.h"

namespace GenLib {

CLoaderCaps ResolveLoaderCaps() {
  CLoaderCaps caps = {};
  caps.bRestrictedSearch = true;
  return caps;
}

}  // namespace GenLib
