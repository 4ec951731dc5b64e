/*
 * Builds and verifies the run's payloads, derives its GUIDs from small indexes and sums up the
 * violation counters. MakePayload and ReadPayload must keep the same padding and checksum
 * formulas.
 */
#include "StressModel.h"

#include <sstream>

namespace vexa_stress {

namespace {

// Mixes in the id, so another message's padding rarely matches: id 10, byte 2 gives 310 + 14 =
// 324, kept as 68.
uint32_t PaddingByte(uint32_t nId, uint32_t i) { return (nId * 31u + i * 7u) & 0xFFu; }

}  // namespace

std::vector<unsigned char> MakePayload(uint32_t nId, uint32_t nThread, uint32_t nSeq,
                                       uint32_t nTopic, uint32_t nPadding) {
  Head head{kMagic, nId, nThread, nSeq, nTopic, nPadding, 0};
  std::vector<unsigned char> vec(sizeof head + nPadding);
  for (uint32_t i = 0; i < nPadding; ++i) {
    vec[sizeof head + i] = static_cast<unsigned char>(PaddingByte(nId, i));
    head.nSum = head.nSum * 131u + vec[sizeof head + i];
  }
  // The head goes in last because nSum is complete only after the loop.
  memcpy(vec.data(), &head, sizeof head);
  return vec;
}

bool ReadPayload(const unsigned char* pData, uint32_t dwDataLen, Head* pHead) {
  if (pData == nullptr || dwDataLen < sizeof(Head)) return false;
  memcpy(pHead, pData, sizeof(Head));
  // CArrivals indexes its array by id unchecked, so larger ids must stop here.
  if (pHead->nMagic != kMagic || pHead->nId >= kMaxIds) return false;
  // An exact length keeps the loop below inside the buffer.
  if (dwDataLen != sizeof(Head) + pHead->nPadding) return false;
  uint32_t nSum = 0;
  for (uint32_t i = 0; i < pHead->nPadding; ++i) {
    unsigned char c = pData[sizeof(Head) + i];
    if (c != PaddingByte(pHead->nId, i)) return false;
    nSum = nSum * 131u + c;
  }
  return nSum == pHead->nSum;
}

GUID TopicGuid(int nTopic) {
  return GUID{
      0x70c10000u + static_cast<uint32_t>(nTopic), 0x5354, 0x5253, {1, 2, 3, 4, 5, 6, 7, 8}};
}

// One index yields two GUIDs, differing in the second field.
GUID ResponderGuid(int nIndex, bool bStable) {
  return GUID{0x7e500000u + static_cast<uint32_t>(nIndex),
              static_cast<uint16_t>(bStable ? 1 : 2),
              0x5253,
              {8, 7, 6, 5, 4, 3, 2, 1}};
}

// Counters are loaded one by one, so the sum is exact only once callbacks have ended.
uint64_t Violations::Total() const {
  return nCorrupt + nMisrouted + nOutOfOrder + nAfterCancel + nDuplicate + nWrongReply +
         nBadResult + nOverlap;
}

std::string Violations::Describe() const {
  std::ostringstream os;
  os << "corrupt " << nCorrupt << ", misrouted " << nMisrouted << ", out of order " << nOutOfOrder
     << ", after cancel " << nAfterCancel << ", duplicate " << nDuplicate << ", wrong reply "
     << nWrongReply << ", bad result " << nBadResult << ", overlapping callbacks " << nOverlap;
  return os.str();
}

}  // namespace vexa_stress
