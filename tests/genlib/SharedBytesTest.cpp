// Shared arrays and objects: an exhausted count block gives an empty pointer
// and releases what was to be shared instead of throwing out of the call.
// Transit memory: small buffers from the heap, large ones on pages of their
// own, both zero-filled and whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>

#include "genlib/SharedBytes.h"
#include "genlib/TransitMemory.h"

namespace {

struct Counted {
  static int s_nDestroyed;
  ~Counted() { ++s_nDestroyed; }
};
int Counted::s_nDestroyed = 0;

// An allocator for the count block that refuses when bRefuse is set.
template <typename T>
struct RefusingAllocator {
  typedef T value_type;
  bool bRefuse = false;
  RefusingAllocator() = default;
  explicit RefusingAllocator(bool bRefuseIn) : bRefuse(bRefuseIn) {}
  template <typename U>
  RefusingAllocator(const RefusingAllocator<U>& other) : bRefuse(other.bRefuse) {}
  T* allocate(std::size_t n) {
    if (bRefuse) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const RefusingAllocator<U>& other) const {
    return bRefuse == other.bRefuse;
  }
  template <typename U>
  bool operator!=(const RefusingAllocator<U>& other) const {
    return !(*this == other);
  }
};

TEST(ShareArray, EmptyAndReleasedWhenTheCountBlockIsRefused) {
  struct Case {
    bool bNullArray;
    bool bRefuse;
    bool bShared;
    int nDestroyedAtOnce;
  };
  const Case cases[] = {
      {true, false, false, 0},  // nothing to share
      {false, true, false, 3},  // count block refused: the array goes at once
      {false, false, true, 0},  // shared: the array lives until the last owner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "null " << c.bNullArray << ", refuse " << c.bRefuse);
    Counted::s_nDestroyed = 0;
    Counted* p = c.bNullArray ? nullptr : new (std::nothrow) Counted[3];
    ASSERT_EQ(p == nullptr, c.bNullArray);
    std::shared_ptr<Counted[]> sp = GenLib::ShareArray(p, RefusingAllocator<Counted>(c.bRefuse));
    EXPECT_EQ(sp != nullptr, c.bShared);
    EXPECT_EQ(Counted::s_nDestroyed, c.nDestroyedAtOnce);
    sp.reset();
    EXPECT_EQ(Counted::s_nDestroyed, c.bNullArray ? 0 : 3);
  }
}

TEST(ShareObject, EmptyAndDeletedWhenTheCountBlockIsRefused) {
  for (bool bRefuse : {true, false}) {
    SCOPED_TRACE(bRefuse ? "refused" : "shared");
    Counted::s_nDestroyed = 0;
    std::shared_ptr<Counted> sp =
        GenLib::ShareObject(new (std::nothrow) Counted, RefusingAllocator<Counted>(bRefuse));
    EXPECT_EQ(sp == nullptr, bRefuse);
    EXPECT_EQ(Counted::s_nDestroyed, bRefuse ? 1 : 0);
    sp.reset();
    EXPECT_EQ(Counted::s_nDestroyed, 1);
  }
}

TEST(MakeSharedBytes, ZeroFilledOfEveryLength) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}}) {
    GenLib::TSharedBytes sp = GenLib::MakeSharedBytes(n);
    ASSERT_NE(sp, nullptr) << n;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(sp[i], 0) << n << " at " << i;
  }
}

}  // namespace

namespace {

TEST(TransitMemory, BuffersOfEverySizeAreZeroFilledAndWhole) {
  const size_t sizes[] = {0, 1, GenLib::kTransitPagesFrom - 1, GenLib::kTransitPagesFrom,
                          (1u << 20) + 3};
  for (size_t cb : sizes) {
    SCOPED_TRACE(cb);
    GenLib::TSharedBytes sp = GenLib::MakeSharedBytes(cb);
    ASSERT_NE(nullptr, sp);
    const size_t cbHeld = cb == 0 ? 1 : cb;
    size_t nNonZero = 0;
    for (size_t i = 0; i < cbHeld; ++i) nNonZero += sp[i] != 0;
    EXPECT_EQ(0u, nNonZero);
    for (size_t i = 0; i < cbHeld; ++i) sp[i] = static_cast<BYTE>(i);  // every byte writable
    EXPECT_EQ(static_cast<BYTE>(cbHeld - 1), sp[cbHeld - 1]);
  }
  // A text in transit memory grows and shrinks like any string.
  GenLib::TTransitWText wstrText(300000, L'Q');
  wstrText += L"==";
  EXPECT_EQ(300002u, wstrText.size());
  wstrText.resize(10);
  wstrText.shrink_to_fit();
  EXPECT_EQ(std::wstring(10, L'Q'), std::wstring(wstrText.begin(), wstrText.end()));
}

TEST(TransitMemory, PagesAreReleasedOnlyWholeAndOnlyAsReleaseAsks) {
  void* p = VirtualAlloc(nullptr, 100000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(nullptr, VirtualAlloc(nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  EXPECT_FALSE(VirtualFree(p, 100000, MEM_RELEASE));  // a size with MEM_RELEASE is refused
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

}  // namespace
