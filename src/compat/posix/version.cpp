// File version information from the ELF note ".note.vexa.version" that
// vexa_file_version() (cmake/VexaFileVersion.cmake) puts into a library.
//
// The file is read, never loaded: the ELF header, then the section headers
// (the note section found by name), or, when a file has no section headers,
// the PT_NOTE program headers. 32- and 64-bit ELF of either byte order; every
// offset and size is checked against the file before it is used.
//
// The note: name "Vexa", type 1, descriptor four 32-bit words major, minor,
// build, revision in the file's byte order.
//
// Errors: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing file,
// ERROR_ACCESS_DENIED for a directory or an unreadable file,
// ERROR_BAD_EXE_FORMAT for a file that is not ELF or is cut short or
// inconsistent, ERROR_RESOURCE_TYPE_NOT_FOUND for an ELF file without the note.
#include "compat/posix/version.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>

#include "compat/posix/errors.h"
#include "compat/posix/path.h"

namespace {

constexpr char kSectionName[] = ".note.vexa.version";
constexpr char kNoteName[] = "Vexa";
constexpr uint32_t kNoteType = 1;
constexpr uint32_t kSegmentTypeNote = 4;      // PT_NOTE
constexpr uint32_t kSectionTypeNobits = 8;    // SHT_NOBITS: no bytes in the file
constexpr uint32_t kBlockMagic = 0x49565856;  // "VXVI"
constexpr uint64_t kMaxNotesBytes = 1u << 20;

// What GetFileVersionInfoW writes and VerQueryValueW reads.
struct VersionBlock {
  DWORD dwMagic;
  DWORD cbBlock;
  VS_FIXEDFILEINFO fixed;
};

// Bounds-checked reads from an open file.
class FileReader {
 public:
  FileReader(int fd, uint64_t cbFile) : m_fd(fd), m_cbFile(cbFile) {}

  bool Contains(uint64_t off, uint64_t cb) const { return off <= m_cbFile && cb <= m_cbFile - off; }

  bool Read(uint64_t off, void* pBuf, uint64_t cb) const {
    if (!Contains(off, cb)) return false;
    uint8_t* p = static_cast<uint8_t*>(pBuf);
    while (cb > 0) {
      const ssize_t n = pread(m_fd, p, cb, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      off += static_cast<uint64_t>(n);
      cb -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  int m_fd;
  uint64_t m_cbFile;
};

// Integers in the file's byte order.
class ElfFields {
 public:
  explicit ElfFields(bool bBigEndian) : m_bBig(bBigEndian) {}
  uint64_t Get(const uint8_t* p, int cb) const {
    uint64_t v = 0;
    for (int k = 0; k < cb; ++k) v |= static_cast<uint64_t>(p[m_bBig ? cb - 1 - k : k]) << (8 * k);
    return v;
  }

 private:
  bool m_bBig;
};

struct ElfLayout {
  bool b64 = false;
  uint64_t shoff = 0, phoff = 0;
  uint32_t shentsize = 0, shnum = 0, shstrndx = 0, phentsize = 0, phnum = 0;
};

struct Region {
  uint64_t off = 0;
  uint64_t size = 0;
};

enum class Found { kYes, kNo, kBad };

bool ReadHeader(const FileReader& file, ElfLayout* pLayout, ElfFields* pFields) {
  uint8_t ident[64] = {};
  if (!file.Read(0, ident, 16)) return false;
  if (std::memcmp(ident,
                  "\x7F"
                  "ELF",
                  4) != 0)
    return false;
  if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) return false;
  pLayout->b64 = ident[4] == 2;
  *pFields = ElfFields(ident[5] == 2);
  const ElfFields& f = *pFields;
  if (!file.Read(0, ident, pLayout->b64 ? 64 : 52)) return false;
  // Both classes lay the header out alike: e_phoff and e_shoff, one word
  // each, and later e_phentsize, e_phnum, e_shentsize, e_shnum and e_shstrndx,
  // 16 bits each; only the word size and so the places differ.
  const int cbWord = pLayout->b64 ? 8 : 4;
  const uint8_t* pOffsets = ident + (pLayout->b64 ? 32 : 28);
  const uint8_t* pCounts = ident + (pLayout->b64 ? 54 : 42);
  pLayout->phoff = f.Get(pOffsets, cbWord);
  pLayout->shoff = f.Get(pOffsets + cbWord, cbWord);
  pLayout->phentsize = static_cast<uint32_t>(f.Get(pCounts, 2));
  pLayout->phnum = static_cast<uint32_t>(f.Get(pCounts + 2, 2));
  pLayout->shentsize = static_cast<uint32_t>(f.Get(pCounts + 4, 2));
  pLayout->shnum = static_cast<uint32_t>(f.Get(pCounts + 6, 2));
  pLayout->shstrndx = static_cast<uint32_t>(f.Get(pCounts + 8, 2));
  return true;
}

struct SectionHeader {
  uint32_t name = 0, type = 0, link = 0;
  uint64_t offset = 0, size = 0;
};

bool ReadSection(const FileReader& file, const ElfLayout& l, const ElfFields& f, uint64_t nIndex,
                 SectionHeader* pSh) {
  const uint32_t cbMin = l.b64 ? 64 : 40;
  if (l.shentsize < cbMin) return false;
  uint8_t b[64];
  if (!file.Read(l.shoff + nIndex * l.shentsize, b, cbMin)) return false;
  pSh->name = static_cast<uint32_t>(f.Get(b, 4));
  pSh->type = static_cast<uint32_t>(f.Get(b + 4, 4));
  if (l.b64) {
    pSh->offset = f.Get(b + 24, 8);
    pSh->size = f.Get(b + 32, 8);
    pSh->link = static_cast<uint32_t>(f.Get(b + 40, 4));
  } else {
    pSh->offset = f.Get(b + 16, 4);
    pSh->size = f.Get(b + 20, 4);
    pSh->link = static_cast<uint32_t>(f.Get(b + 24, 4));
  }
  return true;
}

// The version note inside a region of notes.
Found ScanNotes(const FileReader& file, const ElfFields& f, const Region& r, DWORD adwVersion[4]) {
  if (r.size > kMaxNotesBytes) return Found::kBad;
  std::string strNotes(static_cast<size_t>(r.size), '\0');
  if (!file.Read(r.off, &strNotes[0], r.size)) return Found::kBad;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(strNotes.data());
  uint64_t pos = 0;
  const uint64_t cb = r.size;
  while (cb - pos >= 12) {
    const uint64_t namesz = f.Get(p + pos, 4);
    const uint64_t descsz = f.Get(p + pos + 4, 4);
    const uint64_t type = f.Get(p + pos + 8, 4);
    const uint64_t namePad = (namesz + 3) & ~uint64_t(3);
    const uint64_t descPad = (descsz + 3) & ~uint64_t(3);
    pos += 12;
    if (namePad > cb - pos || descPad > cb - pos - namePad) return Found::kBad;
    const uint8_t* pName = p + pos;
    const uint8_t* pDesc = p + pos + namePad;
    if (namesz == sizeof(kNoteName) && std::memcmp(pName, kNoteName, sizeof(kNoteName)) == 0 &&
        type == kNoteType) {
      if (descsz != 16) return Found::kBad;
      for (int k = 0; k < 4; ++k) adwVersion[k] = static_cast<DWORD>(f.Get(pDesc + 4 * k, 4));
      return Found::kYes;
    }
    pos += namePad + descPad;
  }
  return Found::kNo;
}

Found FindBySection(const FileReader& file, const ElfLayout& l, const ElfFields& f,
                    DWORD adwVersion[4]) {
  uint64_t shnum = l.shnum;
  uint64_t shstrndx = l.shstrndx;
  SectionHeader sh0;
  // Extended numbering: the real counts live in section 0.
  if (shnum == 0 || shstrndx == 0xFFFF) {
    if (!ReadSection(file, l, f, 0, &sh0)) return Found::kBad;
    if (shnum == 0) shnum = sh0.size;
    if (shstrndx == 0xFFFF) shstrndx = sh0.link;
  }
  if (shnum > 0xFFFFFF || shstrndx >= shnum) return Found::kBad;
  // The whole table must lie in the file: a file cut short fails even
  // when the note itself would still be readable.
  if (!file.Contains(l.shoff, shnum * l.shentsize)) return Found::kBad;
  SectionHeader shStr;
  if (!ReadSection(file, l, f, shstrndx, &shStr)) return Found::kBad;
  for (uint64_t k = 1; k < shnum; ++k) {
    SectionHeader sh;
    if (!ReadSection(file, l, f, k, &sh)) return Found::kBad;
    if (sh.type == kSectionTypeNobits) continue;
    char szName[sizeof(kSectionName)] = {};
    if (sh.name >= shStr.size || shStr.size - sh.name < sizeof(kSectionName)) continue;
    if (!file.Read(shStr.offset + sh.name, szName, sizeof(kSectionName))) return Found::kBad;
    if (std::memcmp(szName, kSectionName, sizeof(kSectionName)) != 0) continue;
    return ScanNotes(file, f, Region{sh.offset, sh.size}, adwVersion);
  }
  return Found::kNo;
}

Found FindBySegment(const FileReader& file, const ElfLayout& l, const ElfFields& f,
                    DWORD adwVersion[4]) {
  const uint32_t cbMin = l.b64 ? 56 : 32;
  if (l.phnum == 0) return Found::kNo;
  if (l.phentsize < cbMin) return Found::kBad;
  if (!file.Contains(l.phoff, uint64_t(l.phnum) * l.phentsize)) return Found::kBad;
  for (uint32_t k = 0; k < l.phnum; ++k) {
    uint8_t b[56];
    if (!file.Read(l.phoff + uint64_t(k) * l.phentsize, b, cbMin)) return Found::kBad;
    if (f.Get(b, 4) != kSegmentTypeNote) continue;
    Region r;
    r.off = l.b64 ? f.Get(b + 8, 8) : f.Get(b + 4, 4);
    r.size = l.b64 ? f.Get(b + 32, 8) : f.Get(b + 16, 4);
    const Found eFound = ScanNotes(file, f, r, adwVersion);
    if (eFound != Found::kNo) return eFound;
  }
  return Found::kNo;
}

// Reads the four version words of the file; a Windows error code.
DWORD ReadVersion(LPCWSTR pwszFileName, DWORD adwVersion[4]) {
  std::string strPath;
  if (pwszFileName == nullptr || pwszFileName[0] == L'\0') return ERROR_INVALID_PARAMETER;
  try {
    if (!CompatNativePath(pwszFileName, &strPath)) return ERROR_INVALID_PARAMETER;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened for another reason is one the caller may
  // not read.
  if (fd < 0) return CompatErrnoToWin32(errno, ERROR_ACCESS_DENIED);
  DWORD dwErr = ERROR_SUCCESS;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    dwErr = ERROR_ACCESS_DENIED;
  } else if (!S_ISREG(st.st_mode)) {
    dwErr = ERROR_BAD_EXE_FORMAT;
  } else {
    const FileReader file(fd, static_cast<uint64_t>(st.st_size));
    ElfLayout layout;
    ElfFields fields(false);
    Found eFound = Found::kBad;
    if (ReadHeader(file, &layout, &fields)) {
      eFound = layout.shoff != 0 ? FindBySection(file, layout, fields, adwVersion)
                                 : FindBySegment(file, layout, fields, adwVersion);
    }
    dwErr = eFound == Found::kYes  ? ERROR_SUCCESS
            : eFound == Found::kNo ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                   : ERROR_BAD_EXE_FORMAT;
  }
  close(fd);
  return dwErr;
}

void FillBlock(const DWORD adwVersion[4], VersionBlock* pBlock) {
  std::memset(pBlock, 0, sizeof(*pBlock));
  pBlock->dwMagic = kBlockMagic;
  pBlock->cbBlock = sizeof(VersionBlock);
  VS_FIXEDFILEINFO& ffi = pBlock->fixed;
  ffi.dwSignature = 0xFEEF04BDu;
  ffi.dwStrucVersion = 0x00010000u;
  ffi.dwFileVersionMS = (adwVersion[0] & 0xFFFF) << 16 | (adwVersion[1] & 0xFFFF);
  ffi.dwFileVersionLS = (adwVersion[2] & 0xFFFF) << 16 | (adwVersion[3] & 0xFFFF);
  ffi.dwProductVersionMS = ffi.dwFileVersionMS;
  ffi.dwProductVersionLS = ffi.dwFileVersionLS;
  ffi.dwFileFlagsMask = 0x3Fu;
  ffi.dwFileType = 2u;  // a library
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR pwszFileName, DWORD* pdwHandle) {
  if (pdwHandle != nullptr) *pdwHandle = 0;
  DWORD adwVersion[4] = {};
  const DWORD dwErr = ReadVersion(pwszFileName, adwVersion);
  if (dwErr != ERROR_SUCCESS) {
    SetLastError(dwErr);
    return 0;
  }
  return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoW(LPCWSTR pwszFileName, DWORD dwHandle, DWORD dwLen, LPVOID pData) {
  if (pData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD adwVersion[4] = {};
  const DWORD dwErr = ReadVersion(pwszFileName, adwVersion);
  if (dwErr != ERROR_SUCCESS) {
    SetLastError(dwErr);
    return FALSE;
  }
  // All or nothing: a short buffer receives no part of the block.
  if (dwLen < sizeof(VersionBlock)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  VersionBlock block;
  FillBlock(adwVersion, &block);
  std::memcpy(pData, &block, sizeof(block));
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR pwszSubBlock, LPVOID* ppBuffer, UINT* puLen) {
  if (pBlock == nullptr || pwszSubBlock == nullptr || ppBuffer == nullptr || puLen == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VersionBlock block;
  std::memcpy(&block, pBlock, sizeof(DWORD) * 2);
  if (block.dwMagic != kBlockMagic || block.cbBlock != sizeof(VersionBlock)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (std::wcscmp(pwszSubBlock, L"\\") != 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *ppBuffer =
      const_cast<uint8_t*>(static_cast<const uint8_t*>(pBlock)) + offsetof(VersionBlock, fixed);
  *puLen = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
