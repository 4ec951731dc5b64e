// The trust rule: openat(O_PATH | O_NOFOLLOW) from "/" one component at a
// time, so that no symbolic link is ever followed and every check is made on
// the object actually reached; the file read afterwards is opened from the
// folder that was judged and must be the same file (device and inode).
#include "compat/posix/trust.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/posix/errors.h"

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
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

bool OwnerTrusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool Refuse(CompatTrustVerdict* pVerdict, DWORD dwError, const std::string& strWhy) {
  pVerdict->dwError = dwError;
  pVerdict->strWhy = strWhy;
  return false;
}

// The folder rule; strName names it in the reason.
bool FolderSafe(const struct stat& st, const std::string& strName, CompatTrustVerdict* pVerdict) {
  if (!S_ISDIR(st.st_mode))
    return Refuse(pVerdict, ERROR_ACCESS_DENIED, strName + " is not a folder");
  if (!OwnerTrusted(st)) {
    return Refuse(pVerdict, ERROR_ACCESS_DENIED,
                  strName + " is owned by uid " + std::to_string(st.st_uid) +
                      ", neither root nor the effective user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // A shared folder such as /tmp: others may write, but the sticky bit keeps
  // them from removing or renaming what they do not own.
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return true;
  return Refuse(pVerdict, ERROR_ACCESS_DENIED, strName + " is writable by group or others");
}

bool FileSafe(const struct stat& st, const std::string& strName, CompatTrustVerdict* pVerdict) {
  if (!S_ISREG(st.st_mode)) {
    pVerdict->bNotRegularFile = true;
    return Refuse(pVerdict, ERROR_ACCESS_DENIED, strName + " is not a regular file");
  }
  if (!OwnerTrusted(st)) {
    return Refuse(pVerdict, ERROR_ACCESS_DENIED,
                  strName + " is owned by uid " + std::to_string(st.st_uid) +
                      ", neither root nor the effective user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Refuse(pVerdict, ERROR_ACCESS_DENIED, strName + " is writable by group or others");
  return true;
}

// The walk; on success *pFile is the file's O_PATH descriptor and *pFolder
// that of the folder holding it, strLeaf the file's name there.
bool Walk(const std::string& strPath, CFd* pFolder, CFd* pFile, std::string* pstrLeaf,
          struct stat* pst, CompatTrustVerdict* pVerdict) {
  if (strPath.empty() || strPath[0] != '/')
    return Refuse(pVerdict, ERROR_INVALID_PARAMETER, "\"" + strPath + "\" is not an absolute path");

  pFile->Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (pFile->Get() < 0 || fstat(pFile->Get(), pst) != 0)
    return Refuse(pVerdict, CompatErrnoToWin32(errno), "/ cannot be examined");
  if (!FolderSafe(*pst, "/", pVerdict)) return false;

  size_t nPos = 1;
  bool bLast = false;
  while (!bLast) {
    size_t nEnd = strPath.find('/', nPos);
    if (nEnd == std::string::npos) nEnd = strPath.size();
    std::string strName = strPath.substr(nPos, nEnd - nPos);
    const std::string strSoFar = strPath.substr(0, nEnd);
    nPos = nEnd + 1;
    bLast = strPath.find_first_not_of('/', nEnd) == std::string::npos;
    if (strName.empty()) continue;  // doubled separator
    if (strName == "." || strName == "..") {
      return Refuse(pVerdict, ERROR_INVALID_PARAMETER,
                    "\"" + strPath + "\" has a \".\" or \"..\" component");
    }

    int nNext = openat(pFile->Get(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (nNext < 0) {
      if (errno == ENOENT) {
        return Refuse(pVerdict, bLast ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND,
                      strSoFar + " is missing");
      }
      return Refuse(pVerdict, CompatErrnoToWin32(errno), strSoFar + " cannot be opened");
    }
    pFolder->Reset(pFile->Release());
    pFile->Reset(nNext);
    *pstrLeaf = strName;
    if (fstat(pFile->Get(), pst) != 0)
      return Refuse(pVerdict, CompatErrnoToWin32(errno), strSoFar + " cannot be examined");
    if (S_ISLNK(pst->st_mode))
      return Refuse(pVerdict, ERROR_ACCESS_DENIED, strSoFar + " is a symbolic link");
    if (bLast ? !FileSafe(*pst, strSoFar, pVerdict) : !FolderSafe(*pst, strSoFar, pVerdict))
      return false;
  }
  return true;
}

}  // namespace

int CompatOpenTrustedFile(const std::string& strPath, bool bOpenForReading,
                          CompatTrustVerdict* pVerdict) {
  *pVerdict = CompatTrustVerdict();
  CFd folder(-1), file(-1);
  std::string strLeaf;
  struct stat st;
  if (!Walk(strPath, &folder, &file, &strLeaf, &st, pVerdict)) return -1;
  if (!bOpenForReading) return 0;

  // Opened again from the judged folder, never through a link; O_NONBLOCK
  // so that a fifo put there meanwhile cannot block the open.
  CFd reading(
      openat(folder.Get(), strLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (reading.Get() < 0) {
    if (errno == ELOOP) {
      Refuse(pVerdict, ERROR_ACCESS_DENIED, strPath + " is a symbolic link");
    } else {
      Refuse(pVerdict, CompatErrnoToWin32(errno), strPath + " cannot be opened");
    }
    return -1;
  }
  struct stat stRead;
  if (fstat(reading.Get(), &stRead) != 0 || stRead.st_dev != st.st_dev ||
      stRead.st_ino != st.st_ino) {
    Refuse(pVerdict, ERROR_ACCESS_DENIED, strPath + " changed while it was checked");
    return -1;
  }
  return reading.Release();
}
