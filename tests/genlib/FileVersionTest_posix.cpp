// File versions read from the ELF note that vexa_file_version() writes: this
// platform's cases of the shared tests, the real library cut short, and
// hand-made ELF images for the layouts and the damaged files the reader must
// survive.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FileVersionTest.h"
#include "compat/win32.h"
#include "genlib/FileVersion.h"

namespace file_version_test {

// Supplies this platform's flags and failure table, then tests the reader on prefixes of a real
// library and on small ELF files built in memory. ElfImage starts as a complete image with version
// 1.0.0.1003; a test changes fields in it, writes Bytes() out through Make and reads that path
// back. Layout cases expect the changed version, while damage cases pass the path to ExpectFailure
// with the error they demand.
const bool kFailureLeavesBuffer = true;
const bool kHasStringFileInfo = false;

// A library that is valid ELF but has no version note gives ERROR_RESOURCE_TYPE_NOT_FOUND; a file
// that is not ELF, even an empty one, gives ERROR_BAD_EXE_FORMAT.
std::vector<FailureCase> FailureCases() {
  return {
      {"LibraryWithoutNote", nullptr, nullptr, nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"MissingFile", "missing.so", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
      {"MissingFolder", "missing/lib.so", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
      {"Folder", "", nullptr, nullptr, ERROR_ACCESS_DENIED},
      {"TextFile", "text.so", "text.so", "hello\n", ERROR_BAD_EXE_FORMAT},
      {"FileUsedAsFolder", "text.so/lib.so", "text.so", "hello\n", ERROR_PATH_NOT_FOUND},
      {"EmptyFile", "empty.so", "empty.so", "", ERROR_BAD_EXE_FORMAT},
  };
}

namespace {

// A file that cannot be opened gives an empty vector, which the caller's size check turns into a
// failure.
std::vector<BYTE> ReadAll(const char* pszPath) {
  std::ifstream in(pszPath, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The real library cut short at many lengths: a failure every time.
TEST_F(VersionFiles, TruncatedLibraryFails) {
  const std::vector<BYTE> vecLib = ReadAll(VEXA_VERSIONED_1003);
  ASSERT_GT(vecLib.size(), 1024u);
  // Length 3 ends inside the four-byte ELF magic, 63 and 64 lie at the end of a 64-bit header, and
  // the last length drops a single byte. The size check above keeps each prefix within the
  // library.
  for (size_t n : {size_t(3), size_t(16), size_t(40), size_t(63), size_t(64), vecLib.size() / 2,
                   vecLib.size() - 1}) {
    ExpectFailure(Make("cut.so", std::vector<BYTE>(vecLib.begin(), vecLib.begin() + n)),
                  ERROR_BAD_EXE_FORMAT);
  }
}

// Hand-made ELF images: header, two notes (GNU then ours), a string table,
// section headers and a PT_NOTE program header.
class ElfImage {
 public:
  // Both classes share one map: program header at 0x80, notes at 0x100, strings at 0x200, section
  // headers at 0x300. Three 64-byte section headers end at 0x3C0, inside the 0x400 bytes. Whatever
  // is not set stays zero, including section 0, the null entry that ELF reserves.
  ElfImage(bool b64, bool bBigEndian) : m_b64(b64), m_bBig(bBigEndian), m_vec(0x400, 0) {
    const size_t cbEh = b64 ? 64 : 52, cbPh = b64 ? 56 : 32, cbSh = b64 ? 64 : 40;
    std::memcpy(m_vec.data(),
                "\x7F"
                "ELF",
                4);
    m_vec[4] = b64 ? 2 : 1;
    m_vec[5] = bBigEndian ? 2 : 1;
    m_vec[6] = 1;
    Put(16, 2, 3);  // ET_DYN
    Put(20, 4, 1);
    Field(kPhOff, 0x80);
    Field(kShOff, 0x300);
    Put(b64 ? 52 : 40, 2, cbEh);
    Put(b64 ? 54 : 42, 2, cbPh);
    Put(b64 ? 56 : 44, 2, 1);
    Put(b64 ? 58 : 46, 2, cbSh);
    Put(b64 ? 60 : 48, 2, 3);
    Put(b64 ? 62 : 50, 2, 1);
    // Notes at 0x100: "GNU" (20 bytes), then "Vexa" (36 bytes).
    Put(0x100, 4, 4), Put(0x104, 4, 4), Put(0x108, 4, 3);
    std::memcpy(&m_vec[0x10C], "GNU", 4);
    // The name takes 5 bytes with its terminator and is padded to 8, so the 16-byte description
    // starts at 0x114 + 12 + 8 = 0x128, where SetVersion writes.
    Put(0x114, 4, 5), Put(0x118, 4, 16), Put(0x11C, 4, 1);
    std::memcpy(&m_vec[0x120], "Vexa", 5);
    SetVersion(1, 0, 0, 1003);
    // Strings at 0x200.
    std::memcpy(&m_vec[0x200], "\0.shstrtab\0.note.vexa.version", 30);
    // Section 1: the string table; section 2: the notes.
    Section(1, 1, 3, 0x200, 30);
    // Name 11 is the offset of .note.vexa.version in the strings, after one zero byte and the 10
    // bytes of .shstrtab with its terminator. The size is 20 + 36 = 56.
    Section(2, 11, 7, 0x100, 56);
    // Program header: PT_NOTE over the notes.
    Put(0x80, 4, 4);
    Put(b64 ? 0x88 : 0x84, b64 ? 8 : 4, 0x100);
    Put(b64 ? 0xA0 : 0x90, b64 ? 8 : 4, 56);
  }

  void SetVersion(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    Put(0x128, 4, a), Put(0x12C, 4, b), Put(0x130, 4, c), Put(0x134, 4, d);
  }
  // Writes the low cb bytes of v in the image's byte order: Put(16, 2, 3) stores 03 00 when
  // little-endian and 00 03 when big-endian. off + cb must not pass the end of m_vec.
  void Put(size_t off, int cb, uint64_t v) {
    for (int k = 0; k < cb; ++k) {
      m_vec[off + (m_bBig ? cb - 1 - k : k)] = static_cast<BYTE>(v >> (8 * k));
    }
  }
  enum FieldId { kPhOff, kShOff, kShNum, kShStrNdx, kPhEntSize };
  void Field(FieldId e, uint64_t v) {
    switch (e) {
      case kPhOff:
        return Put(m_b64 ? 32 : 28, m_b64 ? 8 : 4, v);
      case kShOff:
        return Put(m_b64 ? 40 : 32, m_b64 ? 8 : 4, v);
      case kShNum:
        return Put(m_b64 ? 60 : 48, 2, v);
      case kShStrNdx:
        return Put(m_b64 ? 62 : 50, 2, v);
      case kPhEntSize:
        return Put(m_b64 ? 54 : 42, 2, v);
    }
  }
  // Offset and size fields of section k.
  void Section(int k, uint32_t name, uint32_t type, uint64_t off, uint64_t size) {
    const size_t base = 0x300 + k * (m_b64 ? 64 : 40);
    Put(base, 4, name);
    Put(base + 4, 4, type);
    Put(base + (m_b64 ? 24 : 16), m_b64 ? 8 : 4, off);
    Put(base + (m_b64 ? 32 : 20), m_b64 ? 8 : 4, size);
  }
  const std::vector<BYTE>& Bytes() const { return m_vec; }

 private:
  bool m_b64;
  bool m_bBig;
  std::vector<BYTE> m_vec;
};

struct LayoutCase {
  const char* pszName;
  bool b64;
  bool bBig;
  bool bNoSections;  // only the program header finds the note
};

class ElfLayouts : public VersionFiles, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ElfLayouts, FindTheNote) {
  const LayoutCase& c = GetParam();
  ElfImage elf(c.b64, c.bBig);
  // Four different numbers, so that swapped parts show. The note holds each in 32 bits, and the
  // result packs them in pairs: 7 and 8 become 0x00070008.
  elf.SetVersion(7, 8, 9, 10);
  if (c.bNoSections) {
    elf.Field(ElfImage::kShOff, 0);
    elf.Field(ElfImage::kShNum, 0);
    elf.Field(ElfImage::kShStrNdx, 0);
  }
  DWORD dwMS = 0, dwLS = 0;
  ASSERT_TRUE(GenLib::GetFileVersion(Wide(Make("layout.so", elf.Bytes())), dwMS, dwLS));
  EXPECT_EQ(dwMS, 0x00070008u);
  EXPECT_EQ(dwLS, 0x0009000Au);
}

INSTANTIATE_TEST_SUITE_P(Images, ElfLayouts,
                         ::testing::Values(LayoutCase{"Elf32Little", false, false, false},
                                           LayoutCase{"Elf32Big", false, true, false},
                                           LayoutCase{"Elf64Little", true, false, false},
                                           LayoutCase{"Elf64Big", true, true, false},
                                           LayoutCase{"Elf32SegmentsOnly", false, false, true},
                                           LayoutCase{"Elf64SegmentsOnly", true, false, true}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           return info.param.pszName;
                         });

struct DamageCase {
  const char* pszName;
  void (*pfnDamage)(ElfImage&);
  DWORD dwError;
};

class DamagedElf : public VersionFiles, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedElf, FailsWithoutCrashing) {
  for (bool b64 : {false, true}) {
    ElfImage elf(b64, false);
    GetParam().pfnDamage(elf);
    ExpectFailure(Make("damaged.so", elf.Bytes()), GetParam().dwError);
  }
}

// The program header still covers both notes when a case renames or shortens the note section, so
// the failure expected there means that segments are not searched as a fallback. Name 1 turns the
// section into a second .shstrtab, and size 20 ends it after the GNU note. In
// NoteSectionOffsetWraps, 0xFFFFFFFF + 56 would wrap to 0x37 in 32 bits and seem to lie inside the
// file.
INSTANTIATE_TEST_SUITE_P(
    Images, DamagedElf,
    ::testing::Values(
        DamageCase{"OtherSectionName", [](ElfImage& e) { e.Section(2, 1, 7, 0x100, 56); },
                   ERROR_RESOURCE_TYPE_NOT_FOUND},
        DamageCase{"OnlyOtherNotes", [](ElfImage& e) { e.Section(2, 11, 7, 0x100, 20); },
                   ERROR_RESOURCE_TYPE_NOT_FOUND},
        DamageCase{"BadClass", [](ElfImage& e) { e.Put(4, 1, 3); }, ERROR_BAD_EXE_FORMAT},
        DamageCase{"StringTableIndexPastEnd", [](ElfImage& e) { e.Field(ElfImage::kShStrNdx, 5); },
                   ERROR_BAD_EXE_FORMAT},
        DamageCase{"SectionCountPastFile", [](ElfImage& e) { e.Field(ElfImage::kShNum, 0xFFFF); },
                   ERROR_BAD_EXE_FORMAT},
        DamageCase{"SectionHeadersFarAway",
                   [](ElfImage& e) { e.Field(ElfImage::kShOff, 0xFFFFFFF0u); },
                   ERROR_BAD_EXE_FORMAT},
        DamageCase{"NoteSectionPastFile",
                   [](ElfImage& e) { e.Section(2, 11, 7, 0x100, 0xFFFFFFFFu); },
                   ERROR_BAD_EXE_FORMAT},
        DamageCase{"NoteSectionOffsetWraps",
                   [](ElfImage& e) { e.Section(2, 11, 7, 0xFFFFFFFFu, 56); }, ERROR_BAD_EXE_FORMAT},
        DamageCase{"NoteNameSizeHuge", [](ElfImage& e) { e.Put(0x100, 4, 0xFFFFFFFFu); },
                   ERROR_BAD_EXE_FORMAT},
        DamageCase{"NoteDescSizeHuge", [](ElfImage& e) { e.Put(0x118, 4, 0xFFFFFFF0u); },
                   ERROR_BAD_EXE_FORMAT},
        DamageCase{"VersionNoteTooShort", [](ElfImage& e) { e.Put(0x118, 4, 8); },
                   ERROR_BAD_EXE_FORMAT},
        DamageCase{"SegmentsOnlyWithBadEntrySize",
                   [](ElfImage& e) {
                     // Without section headers the note can only be found through the program
                     // header, whose stated entry size of 4 is below the real 32 or 56 bytes.
                     e.Field(ElfImage::kShOff, 0);
                     e.Field(ElfImage::kPhEntSize, 4);
                   },
                   ERROR_BAD_EXE_FORMAT}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.pszName; });

// A block of zeros has no valid version header, so even the root query must be refused.
TEST(VerQueryValue, RefusesForeignBlocksAndArguments) {
  BYTE abJunk[64] = {};
  LPVOID pv = nullptr;
  UINT cb = 0;
  EXPECT_FALSE(VerQueryValueW(abJunk, L"\\", &pv, &cb));
  EXPECT_FALSE(VerQueryValueW(nullptr, L"\\", &pv, &cb));
  EXPECT_EQ(GetFileVersionInfoSizeW(nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace file_version_test
