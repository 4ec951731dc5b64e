// File versions on Windows: the VERSIONINFO resource that vexa_file_version()
// compiles in, read through the system's version API. This platform's cases
// of the shared tests: the system fixes no last error for a file without a
// resource, nor what a failed read leaves in the caller's buffer.
#include <string>
#include <vector>

#include "FileVersionTest.h"
#include "compat/win32.h"

namespace file_version_test {

const bool kFailureLeavesBuffer = false;
const bool kHasStringFileInfo = true;

std::vector<FailureCase> FailureCases() {
  return {
      {"LibraryWithoutResource", nullptr, nullptr, nullptr, kAnyError},
      {"MissingFile", "missing.dll", nullptr, nullptr, kAnyError},
      {"TextFile", "text.dll", "text.dll", "hello\n", kAnyError},
  };
}

}  // namespace file_version_test
