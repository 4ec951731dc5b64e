// Shared arrays and objects: an exhausted count block gives an empty pointer
// and releases what was to be shared instead of throwing out of the call.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>

#include "genlib/SharedBytes.h"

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
