// POSIX trust check: walks the path one component at a time with
// openat(O_PATH | O_NOFOLLOW), so that each step is judged on the object it
// actually reached and no symbolic link is ever followed, then checks owner,
// type and write bits of every folder and of the file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bus/TrustCheck.h"

namespace GenLib {

namespace {

// Closes a descriptor on every path out of a scope.
class CFd {
 public:
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

bool OwnerTrusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool FolderSafe(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || !OwnerTrusted(st)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // A shared folder such as /tmp: others may write, but the sticky bit keeps
  // them from removing or renaming what they do not own.
  return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

bool FileSafe(const struct stat& st) {
  return S_ISREG(st.st_mode) && OwnerTrusted(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool Refuse(DWORD dwError) {
  SetLastError(dwError);
  return false;
}

}  // namespace

bool IsTrustedLibraryFile(LPCWSTR pwszPath) {
  std::string strPath;
  if (pwszPath == nullptr || pwszPath[0] == L'\0' || !CompatNativePath(pwszPath, &strPath) ||
      strPath.empty() || strPath[0] != '/')
    return Refuse(ERROR_INVALID_PARAMETER);

  CFd fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) return Refuse(CompatErrnoToWin32(errno));
  if (!FolderSafe(st)) return Refuse(ERROR_ACCESS_DENIED);

  size_t nPos = 1;
  bool bLast = false;
  while (!bLast) {
    size_t nEnd = strPath.find('/', nPos);
    if (nEnd == std::string::npos) nEnd = strPath.size();
    std::string strName = strPath.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    bLast = strPath.find_first_not_of('/', nEnd) == std::string::npos;
    if (strName.empty()) continue;  // doubled separator
    if (strName == "." || strName == "..") return Refuse(ERROR_INVALID_PARAMETER);

    int nNext = openat(fd.Get(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (nNext < 0) {
      if (errno == ENOENT) return Refuse(bLast ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
      return Refuse(CompatErrnoToWin32(errno));
    }
    fd.Reset(nNext);
    if (fstat(fd.Get(), &st) != 0) return Refuse(CompatErrnoToWin32(errno));
    if (S_ISLNK(st.st_mode)) return Refuse(ERROR_ACCESS_DENIED);
    if (bLast ? !FileSafe(st) : !FolderSafe(st)) return Refuse(ERROR_ACCESS_DENIED);
  }
  return true;
}

}  // namespace GenLib
