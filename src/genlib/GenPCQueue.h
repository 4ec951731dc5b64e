// Bounded first-in first-out producer/consumer queues that carry work between
// threads.
//
//   TGenPCQueueImpl<T*, N>   queue of pointers; the pointees stay owned by the
//                            producer: the queue never reads, copies or frees them.
//   TGenPCQueueEx<T, N, Filter, Comparer>
//                            queue of records held by value; the queue owns its
//                            copy of each record until it is consumed or the
//                            queue is destroyed (which releases what a record
//                            holds, e.g. a shared payload reference).
//
// Counting is done by two semaphores (records queued, places free) that are
// waited on without holding the mutex; the mutex guards the sequence only for
// the append or removal itself. Every wait is limited by the caller's time-out
// (each of the two waits of one call, so a call may take up to twice it).
//
// Produce/Consume: true when the element was appended / taken, false
// otherwise; on false nothing changed (the permit taken from a semaphore is
// given back when the mutex is not obtained) and Consume's output is untouched.
// A kernel object that could not be created makes every call fail at once.
// Any thread may call Produce and Consume at the same time; nothing logs.
// The owner stops its producers and consumers before destroying a queue.
#pragma once

#include <deque>
#include <type_traits>

#include "compat/win32.h"
#include "genlib/GenNonCopyable.h"

namespace GenLib {

// Admits every record unchanged. A filter returns false to refuse a record
// (Produce then fails without waiting) and may adjust the record it admits.
template <class T>
struct TPCQueueExNullFilter {
  bool operator()(T& /*item*/) const { return true; }
};

// Orders nothing: records keep the order of Produce calls. A comparer returns
// true when the new record (first argument) belongs before a queued one.
template <class T>
struct TPCQueueExNullComparer {
  bool operator()(const T& /*newItem*/, const T& /*queued*/) const { return false; }
};

namespace detail {

// What both queues share: the kernel objects, the sequence and the waits.
// TElem is the stored element (a pointer or a record).
template <class TElem, int N>
class TGenPCQueueBase : public CGenNonCopyable {
  static_assert(N > 0, "a queue needs a positive capacity");

 public:
  ~TGenPCQueueBase() override {
    CloseIfSet(m_hMutex);
    CloseIfSet(m_hSlotSem);
    CloseIfSet(m_hItemSem);
    m_dqItems.clear();
    m_dqItems.shrink_to_fit();
  }

 protected:
  TGenPCQueueBase() : m_nCapacity(N), m_dqItems() {
    m_hItemSem = CreateSemaphoreW(nullptr, 0, m_nCapacity, nullptr);
    m_hSlotSem = CreateSemaphoreW(nullptr, m_nCapacity, m_nCapacity, nullptr);
    m_hMutex = CreateMutexW(nullptr, FALSE, nullptr);
  }

  // Places item at the back, or before the first queued records that
  // fnBefore(item, queued) says it precedes (never, for the null comparer).
  template <class TBefore>
  bool ProduceImpl(const TElem& item, DWORD dwTimeout, const TBefore& fnBefore) {
    if (!Usable()) return false;
    if (WaitForSingleObject(m_hSlotSem, dwTimeout) != WAIT_OBJECT_0) return false;
    if (!LockMutex(dwTimeout, m_hSlotSem)) return false;
    bool bAdded = true;
    try {
      auto it = m_dqItems.end();
      while (it != m_dqItems.begin() && fnBefore(item, *(it - 1))) --it;
      m_dqItems.insert(it, item);
    } catch (...) {
      // Out of memory while copying: nothing was appended.
      bAdded = false;
    }
    ReleaseMutex(m_hMutex);
    ReleaseSemaphore(bAdded ? m_hItemSem : m_hSlotSem, 1, nullptr);
    return bAdded;
  }

  bool ConsumeImpl(TElem& out, DWORD dwTimeout) {
    if (!Usable()) return false;
    if (WaitForSingleObject(m_hItemSem, dwTimeout) != WAIT_OBJECT_0) return false;
    if (!LockMutex(dwTimeout, m_hItemSem)) return false;
    bool bTaken = true;
    try {
      out = m_dqItems.front();
      m_dqItems.pop_front();
    } catch (...) {
      // The record's assignment failed: it stays queued for the next call.
      bTaken = false;
    }
    ReleaseMutex(m_hMutex);
    ReleaseSemaphore(bTaken ? m_hSlotSem : m_hItemSem, 1, nullptr);
    return bTaken;
  }

  int m_nCapacity;
  HANDLE m_hItemSem = nullptr;
  HANDLE m_hSlotSem = nullptr;
  HANDLE m_hMutex = nullptr;
  std::deque<TElem> m_dqItems;

 private:
  // A queue missing any of its kernel objects refuses every call at once
  // (otherwise a missing record semaphore would swallow produced records).
  bool Usable() const {
    return m_hItemSem != nullptr && m_hSlotSem != nullptr && m_hMutex != nullptr;
  }

  // Takes the mutex. When it is not obtained (time-out or a failed wait)
  // the permit of hPermitSem is given back, so the counts keep matching
  // the records and free places. An abandoned mutex is owned by this thread
  // after the wait: it is taken over like a normal acquisition (the lock is
  // never held across anything that ends a thread, so the sequence is
  // intact) and released by the caller as usual.
  bool LockMutex(DWORD dwTimeout, HANDLE hPermitSem) {
    const DWORD dwWait = WaitForSingleObject(m_hMutex, dwTimeout);
    if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED) return true;
    ReleaseSemaphore(hPermitSem, 1, nullptr);
    return false;
  }

  static void CloseIfSet(HANDLE& h) {
    if (h != nullptr) {
      CloseHandle(h);
      h = nullptr;
    }
  }
};

}  // namespace detail

template <class T, int N>
class TGenPCQueueImpl;

// Queue of pointers: the pointees are never touched, neither while queued
// nor when the queue is destroyed with pointers still in it.
template <class T, int N>
class TGenPCQueueImpl<T*, N> : public detail::TGenPCQueueBase<T*, N> {
 public:
  TGenPCQueueImpl() = default;
  ~TGenPCQueueImpl() override = default;

  bool Produce(T* pItem, DWORD dwTimeout) {
    return this->ProduceImpl(pItem, dwTimeout, TPCQueueExNullComparer<T*>());
  }
  bool Consume(T*& pItem, DWORD dwTimeout) { return this->ConsumeImpl(pItem, dwTimeout); }
};

// Queue of records held by value. Produce copies the record; Consume
// overwrites the output by assignment and then drops the queue's copy.
template <class T, int N, class Filter = TPCQueueExNullFilter<T>,
          class Comparer = TPCQueueExNullComparer<T>>
class TGenPCQueueEx : public detail::TGenPCQueueBase<T, N> {
 public:
  TGenPCQueueEx() = default;
  ~TGenPCQueueEx() override = default;

  bool Produce(const T& item, DWORD dwTimeout) {
    if constexpr (std::is_same<Filter, TPCQueueExNullFilter<T>>::value) {
      return this->ProduceImpl(item, dwTimeout, m_comparer);
    } else {
      // The filter sees its own copy, so a refused record leaves the
      // caller's untouched; a refusal fails before any wait.
      try {
        T filtered(item);
        if (!m_filter(filtered)) return false;
        return this->ProduceImpl(filtered, dwTimeout, m_comparer);
      } catch (...) {
        return false;
      }
    }
  }
  bool Consume(T& item, DWORD dwTimeout) { return this->ConsumeImpl(item, dwTimeout); }

 private:
  Filter m_filter;
  Comparer m_comparer;
};

}  // namespace GenLib
