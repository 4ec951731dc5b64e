// CSubscriberRegistry: the proxy's subscription registry, indexed by what it
// is searched by. Every entry belongs to one sink handle; deliveries find it
// by the sink, and the duplicate check and Unsubscribe find it by topic and
// subscriber. Both indexes are ordered trees: each operation costs O(log N)
// in the number of entries, never more (no table is rebuilt while the
// proxy's registry lock, which deliveries wait for, is held).
//
// Entries are ordered by (topic, subscriber, sink): when the same topic and
// subscriber hold more than one sink (two requests that passed their checks
// at once), the one with the lowest sink handle is found first.
//
// Not thread-safe: the proxy guards it with its registry lock. Pointers
// returned by Find stay valid until that entry is removed or moved. Nothing
// throws; an insertion that finds no memory fails.
#pragma once

#include <functional>
#include <map>
#include <set>

#include "bus/VexaBizItem.h"
#include "compat/win32.h"

class CSubscriberRegistry {
 public:
  CSubscriberRegistry() = default;
  CSubscriberRegistry(const CSubscriberRegistry&) = delete;
  CSubscriberRegistry& operator=(const CSubscriberRegistry&) = delete;

  // Adds the entry under hSink. False, and nothing added, when hSink has an
  // entry already or memory is short.
  bool Insert(DWORD hSink, const _VEXA_SUBSCRIBER_ITEM& entry);
  // The entry of hSink; null when there is none.
  const _VEXA_SUBSCRIBER_ITEM* Find(DWORD hSink) const;
  // The lowest sink holding this topic and subscriber; false when none does.
  bool FindSink(const GUID& guid, ISubscribeCallback* pSubscriber, DWORD& hSink) const;
  // Removes the entry of hSink into *pEntry (when not null). False when
  // hSink has none.
  bool Remove(DWORD hSink, _VEXA_SUBSCRIBER_ITEM* pEntry);
  size_t Size() const { return m_bySink.size(); }

  // Calls f(hSink, entry) for every entry, in no particular order.
  void ForEach(const std::function<void(DWORD, const _VEXA_SUBSCRIBER_ITEM&)>& f) const;

 private:
  struct Node {
    _VEXA_SUBSCRIBER_ITEM entry;
    DWORD hSink;
  };
  struct NodeLess {
    bool operator()(const Node& a, const Node& b) const;
  };
  typedef std::set<Node, NodeLess> TNodeSet;

  TNodeSet m_nodes;
  std::map<DWORD, TNodeSet::iterator> m_bySink;
};
