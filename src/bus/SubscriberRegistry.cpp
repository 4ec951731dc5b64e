#include "bus/SubscriberRegistry.h"

#include <new>

#include "genlib/GuidLess.h"
#include "genlib/GuidText.h"

bool CSubscriberRegistry::NodeLess::operator()(const Node& a, const Node& b) const {
  if (!GenLib::IsSameGuid(a.entry.guid, b.entry.guid))
    return CGuidLess()(a.entry.guid, b.entry.guid);
  if (a.entry.pSubscribeCallback != b.entry.pSubscribeCallback)
    return std::less<ISubscribeCallback*>()(a.entry.pSubscribeCallback, b.entry.pSubscribeCallback);
  return a.hSink < b.hSink;
}

bool CSubscriberRegistry::Insert(DWORD hSink, const _VEXA_SUBSCRIBER_ITEM& entry) {
  // One walk of the sink index: its place is both the check and the hint.
  auto itPlace = m_bySink.lower_bound(hSink);
  if (itPlace != m_bySink.end() && itPlace->first == hSink) return false;
  TNodeSet::iterator itNode = m_nodes.end();
  try {
    itNode = m_nodes.insert(Node{entry, hSink}).first;
    m_bySink.emplace_hint(itPlace, hSink, itNode);
  } catch (const std::bad_alloc&) {
    if (itNode != m_nodes.end()) m_nodes.erase(itNode);
    return false;
  }
  return true;
}

const _VEXA_SUBSCRIBER_ITEM* CSubscriberRegistry::Find(DWORD hSink) const {
  auto it = m_bySink.find(hSink);
  return it == m_bySink.end() ? nullptr : &it->second->entry;
}

bool CSubscriberRegistry::FindSink(const GUID& guid, ISubscribeCallback* pSubscriber,
                                   DWORD& hSink) const {
  // The probe sorts before every sink of this topic and subscriber.
  const Node probe{_VEXA_SUBSCRIBER_ITEM{guid, pSubscriber, nullptr, nullptr}, 0};
  auto it = m_nodes.lower_bound(probe);
  if (it == m_nodes.end() || !GenLib::IsSameGuid(it->entry.guid, guid) ||
      it->entry.pSubscribeCallback != pSubscriber)
    return false;
  hSink = it->hSink;
  return true;
}

bool CSubscriberRegistry::Remove(DWORD hSink, _VEXA_SUBSCRIBER_ITEM* pEntry) {
  auto it = m_bySink.find(hSink);
  if (it == m_bySink.end()) return false;
  if (pEntry != nullptr) *pEntry = it->second->entry;
  m_nodes.erase(it->second);
  m_bySink.erase(it);
  return true;
}

void CSubscriberRegistry::ForEach(
    const std::function<void(DWORD, const _VEXA_SUBSCRIBER_ITEM&)>& f) const {
  for (const Node& node : m_nodes) f(node.hSink, node.entry);
}
