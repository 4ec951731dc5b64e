// The POSIX trust check: this platform's cases of the shared tests (owners,
// mode bits, symbolic links, special files) and the root-owned sticky folder
// that passes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TrustCheckTest.h"

namespace trust_check_test {

// Supplies the POSIX half of the shared trust-check tests: the separators, an empty list of extra
// bad paths, and a table of changes that must each get a proper install refused. The shared test
// makes a new install for each row, confirms that it passes, applies the change and checks again,
// so the refusal can only come from that change. A last test shows a sticky, world-writable folder
// that is still accepted.
const char kSeparator = '/';
const char kOtherSeparator = '\\';

std::vector<PathCase> PlatformBadPaths(const Paths&) { return {}; }

namespace {

// Giving a file to another user needs root rights. Without them chown fails, the row's function
// returns false and the shared test stops there as failed.
const uid_t kStranger = 54321;

}  // namespace

std::vector<UnsafeCase> UnsafeInstalls() {
  const DWORD kDenied = ERROR_ACCESS_DENIED;
  return {
      {"group-writable file", [](const Paths& p) { return chmod(p.strLibrary.c_str(), 0775) == 0; },
       kDenied},
      {"other-writable file", [](const Paths& p) { return chmod(p.strLibrary.c_str(), 0757) == 0; },
       kDenied},
      {"group-writable folder",
       [](const Paths& p) { return chmod(p.strSentinel.c_str(), 0775) == 0; }, kDenied},
      {"other-writable folder without sticky bit",
       [](const Paths& p) { return chmod(p.strSentinel.c_str(), 0777) == 0; }, kDenied},
      {"group-writable folder higher up",
       [](const Paths& p) { return chmod(p.strRoot.c_str(), 0770) == 0; }, kDenied},
      {"file of another owner",
       [](const Paths& p) { return chown(p.strLibrary.c_str(), kStranger, 0) == 0; }, kDenied},
      {"folder of another owner",
       [](const Paths& p) { return chown(p.strSentinel.c_str(), kStranger, 0) == 0; }, kDenied},
      {"sticky folder of another owner",
       [](const Paths& p) {
         // The single | runs both calls, and a -1 from either makes the result nonzero, so a
         // half-made change is reported as not made.
         return (chmod(p.strSentinel.c_str(), 01777) |
                 chown(p.strSentinel.c_str(), kStranger, 0)) == 0;
       },
       kDenied},
      {"file is a symbolic link",
       [](const Paths& p) {
         // The real file stays in the same folder with its owner and mode unchanged, so the link
         // itself is the only thing left to refuse.
         std::string strReal = p.strSentinel + "/real.dll";
         return (rename(p.strLibrary.c_str(), strReal.c_str()) |
                 symlink(strReal.c_str(), p.strLibrary.c_str())) == 0;
       },
       kDenied},
      {"folder is a symbolic link",
       [](const Paths& p) {
         std::string strReal = p.strRoot + "/real";
         return (rename(p.strSentinel.c_str(), strReal.c_str()) |
                 symlink(strReal.c_str(), p.strSentinel.c_str())) == 0;
       },
       kDenied},
      {"file is a fifo",
       [](const Paths& p) {
         // Mode 0600 gives group and others no rights, so the refusal has to come from the file
         // type.
         return (unlink(p.strLibrary.c_str()) | mkfifo(p.strLibrary.c_str(), 0600)) == 0;
       },
       kDenied},
  };
}

namespace {

TEST_F(TrustCheck, AcceptsRootOwnedStickyFolder) {
  // The same mode as the refused sticky row above; only the folder's owner differs.
  ASSERT_EQ(0, chmod(Sentinel().c_str(), 01777));
  EXPECT_EQ(0u, Check(Library()));
}

}  // namespace
}  // namespace trust_check_test
