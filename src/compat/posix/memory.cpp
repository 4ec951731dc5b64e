/*
 * Maps anonymous read-write memory with mmap and gives it back with munmap. The allocating call
 * hands out the address one page into the mapping; the releasing call steps back by that same
 * page, reads the stored length and unmaps header and data together. Nothing is kept between calls
 * except the cached page size.
 */
#include "compat/posix/memory.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "compat/posix/errors.h"

namespace {

// Each region starts with one page of its own that records the region's
// length: VirtualFree is told only the address, munmap needs the length.
size_t PageSize() {
  static const size_t s_cbPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return s_cbPage;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (lpAddress != nullptr || dwSize == 0 || flAllocationType != (MEM_COMMIT | MEM_RESERVE) ||
      flProtect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t cbPage = PageSize();
  // Rounding up and the header page can each add up to one page; without this margin the sum below
  // could wrap to a tiny mapping.
  if (dwSize > SIZE_MAX - 2 * cbPage) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // With 4096-byte pages, 5000 bytes round up to 8192, and the header makes 12288.
  const size_t cbRegion = (dwSize + cbPage - 1) / cbPage * cbPage + cbPage;
  void* pRegion =
      mmap(nullptr, cbRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pRegion == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  *static_cast<size_t*>(pRegion) = cbRegion;
  return static_cast<unsigned char*>(pRegion) + cbPage;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  if (lpAddress == nullptr || dwSize != 0 || dwFreeType != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  void* pRegion = static_cast<unsigned char*>(lpAddress) - PageSize();
  if (munmap(pRegion, *static_cast<size_t*>(pRegion)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
