/*
 * Turns endpoint messages into flat byte buffers and back. Each builder clears its outputs, sizes
 * the message, has Allocate create the buffer and copy the payload, and then writes the header
 * fields through the Put functions. The parsers go the other way: HoldsMessage checks the bounds
 * first, and only then do the Get functions read fields. A parsed payload is a pointer into the
 * received buffer, not a copy, so it is valid only as long as that buffer.
 */
#include "endpoints/Envelope.h"

#include <cstring>

namespace Envelope {

void PutU32(BYTE* p, uint32_t v) {
  // The cast keeps only the low 8 bits of each shifted value, so 0x01020304 is stored as 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

void PutU64(BYTE* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

void PutGuid(BYTE* p, const GUID& guid) {
  PutU32(p, guid.Data1);
  p[4] = static_cast<BYTE>(guid.Data2);
  p[5] = static_cast<BYTE>(guid.Data2 >> 8);
  p[6] = static_cast<BYTE>(guid.Data3);
  p[7] = static_cast<BYTE>(guid.Data3 >> 8);
  // Data4 is already a byte array, so it keeps its order; the function writes exactly 16 bytes.
  for (int i = 0; i < 8; ++i) p[8 + i] = guid.Data4[i];
}

uint32_t GetU32(const BYTE* p) {
  uint32_t v = 0;
  // Starts at the highest byte, as each shift moves the bytes read so far up: 04 03 02 01 gives
  // 0x01020304.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t GetU64(const BYTE* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

GUID GetGuid(const BYTE* p) {
  GUID guid;
  guid.Data1 = GetU32(p);
  guid.Data2 = static_cast<uint16_t>(p[4] | (p[5] << 8));
  guid.Data3 = static_cast<uint16_t>(p[6] | (p[7] << 8));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = p[8 + i];
  return guid;
}

bool MessageLength(DWORD dwHeadLen, DWORD dwDataLen, DWORD* pdwMsgLen) {
  // One operand is widened before the addition. In 32 bits, 60 + 0xFFFFFFF0 would wrap to 44 and
  // pass the check below.
  uint64_t unLen = static_cast<uint64_t>(dwHeadLen) + dwDataLen;
  if (unLen > 0xFFFFFFFFull) {
    *pdwMsgLen = 0;
    return false;
  }
  *pdwMsgLen = static_cast<DWORD>(unLen);
  return true;
}

namespace {

// Allocates the zero-filled message of dwMsgLen bytes and copies the payload
// behind the header; shared by the three builders.
int Allocate(DWORD dwHeadLen, DWORD dwMsgLen, const BYTE* pData, DWORD dwDataLen,
             GenLib::TSharedBytes* pspMsg, DWORD* pdwMsgLen) {
  GenLib::TSharedBytes spMsg = GenLib::MakeSharedBytes(dwMsgLen);
  if (!spMsg) return VEXAEP_E_OUTOFMEMORY;
  // Needs dwMsgLen to be at least dwHeadLen + dwDataLen, which the builders ensure. The outputs
  // are set only after the copy, so a failed allocation leaves them as Clear left them.
  if (pData != nullptr && dwDataLen > 0) std::memcpy(spMsg.get() + dwHeadLen, pData, dwDataLen);
  *pspMsg = std::move(spMsg);
  *pdwMsgLen = dwMsgLen;
  return VEXAEP_OK;
}

void Clear(GenLib::TSharedBytes* pspMsg, DWORD* pdwMsgLen) {
  pspMsg->reset();
  *pdwMsgLen = 0;
}

}  // namespace

int BuildShort(int32_t nMsgType, const BYTE* pData, DWORD dwDataLen, GenLib::TSharedBytes* pspMsg,
               DWORD* pdwMsgLen) {
  // Clearing first covers both failure returns below. It may also free the old buffer, so pData
  // must not point into the one *pspMsg holds.
  Clear(pspMsg, pdwMsgLen);
  DWORD dwMsgLen = 0;
  if (!MessageLength(kShortHeadLen, dwDataLen, &dwMsgLen)) return VEXAEP_E_INVALIDARG;
  int nRet = Allocate(kShortHeadLen, dwMsgLen, pData, dwDataLen, pspMsg, pdwMsgLen);
  if (nRet != VEXAEP_OK) return nRet;
  BYTE* p = pspMsg->get();
  PutU32(p + kOffMsgType, static_cast<uint32_t>(nMsgType));
  PutU32(p + kOffShortDataLen, dwDataLen);
  return VEXAEP_OK;
}

int BuildRequest(const GUID& guidReplyID, uint64_t unACTID, const BYTE* pData, DWORD dwDataLen,
                 GenLib::TSharedBytes* pspMsg, DWORD* pdwMsgLen) {
  Clear(pspMsg, pdwMsgLen);
  DWORD dwMsgLen = 0;
  if (!MessageLength(kRequestHeadLen, dwDataLen, &dwMsgLen)) return VEXAEP_E_INVALIDARG;
  int nRet = Allocate(kRequestHeadLen, dwMsgLen, pData, dwDataLen, pspMsg, pdwMsgLen);
  if (nRet != VEXAEP_OK) return nRet;
  BYTE* p = pspMsg->get();
  // Bytes 4..7, 28..31 and 40..55 are not written here and keep the zeros from Allocate.
  PutU32(p + kOffMsgType, static_cast<uint32_t>(MSGTYPE_REQUEST));
  PutU32(p + kOffReqVersion, static_cast<uint32_t>(kMsgVersion));
  PutGuid(p + kOffReqReplyID, guidReplyID);
  PutU64(p + kOffReqACTID, unACTID);
  PutU32(p + kOffReqDataLen, dwDataLen);
  return VEXAEP_OK;
}

void WriteRequestACTID(BYTE* pRequest, uint64_t unACTID) {
  // Overwrites bytes 32..39 in place without a length check, so the buffer must already hold a
  // request header.
  PutU64(pRequest + kOffReqACTID, unACTID);
}

int BuildReply(uint64_t unACTID, int32_t nRet, const BYTE* pData, DWORD dwDataLen,
               GenLib::TSharedBytes* pspMsg, DWORD* pdwMsgLen) {
  Clear(pspMsg, pdwMsgLen);
  // The minimum applies to an empty payload only: 3 payload bytes give 51, less than the 56 of an
  // empty reply.
  DWORD dwMsgLen = kMinReplyLen;
  if (dwDataLen > 0 && !MessageLength(kReplyHeadLen, dwDataLen, &dwMsgLen)) {
    return VEXAEP_E_INVALIDARG;
  }
  // Kept apart from nRet, which is the caller's value and travels inside the reply.
  int nResult = Allocate(kReplyHeadLen, dwMsgLen, pData, dwDataLen, pspMsg, pdwMsgLen);
  if (nResult != VEXAEP_OK) return nResult;
  BYTE* p = pspMsg->get();
  PutU32(p + kOffMsgType, static_cast<uint32_t>(MSGTYPE_REPLY));
  PutU32(p + kOffRepVersion, static_cast<uint32_t>(kMsgVersion));
  PutU64(p + kOffRepACTID, unACTID);
  PutU32(p + kOffRepRet, static_cast<uint32_t>(nRet));
  // For an empty reply this is 0, so the 8 bytes behind the header do not count as payload.
  PutU32(p + kOffRepDataLen, dwDataLen);
  return VEXAEP_OK;
}

bool ReadMsgType(const BYTE* pMsg, DWORD dwMsgLen, int32_t* pnMsgType) {
  if (pMsg == nullptr || dwMsgLen < kTypeLen) return false;
  *pnMsgType = static_cast<int32_t>(GetU32(pMsg + kOffMsgType));
  return true;
}

namespace {

// True when the buffer holds a header of dwHeadLen bytes and the payload its
// length field (at dwOffDataLen, inside the header) announces.
bool HoldsMessage(const BYTE* pMsg, DWORD dwMsgLen, DWORD dwHeadLen, DWORD dwOffDataLen) {
  if (pMsg == nullptr || dwMsgLen < dwHeadLen) return false;
  // The subtraction cannot wrap after the check above, whereas adding the header length to a
  // claimed 0xFFFFFFFF would. A 70-byte request may claim up to 10 bytes. Surplus bytes are
  // accepted, as an empty reply needs (0 <= 8).
  return GetU32(pMsg + dwOffDataLen) <= dwMsgLen - dwHeadLen;
}

}  // namespace

bool ParseShort(BYTE* pMsg, DWORD dwMsgLen, _VEXA_SHORT_MSG* pOut) {
  if (!HoldsMessage(pMsg, dwMsgLen, kShortHeadLen, kOffShortDataLen)) return false;
  pOut->nMsgType = static_cast<int32_t>(GetU32(pMsg + kOffMsgType));
  pOut->dwDataLen = GetU32(pMsg + kOffShortDataLen);
  // With a length of 0 this may point just past the end of the buffer, so dwDataLen must be looked
  // at before reading.
  pOut->pData = pMsg + kShortHeadLen;
  return true;
}

bool ParseRequest(BYTE* pMsg, DWORD dwMsgLen, _VEXA_REQUEST_MSG* pOut) {
  if (!HoldsMessage(pMsg, dwMsgLen, kRequestHeadLen, kOffReqDataLen)) return false;
  pOut->nVersion = static_cast<int32_t>(GetU32(pMsg + kOffReqVersion));
  pOut->guidReplyID = GetGuid(pMsg + kOffReqReplyID);
  pOut->unACTID = GetU64(pMsg + kOffReqACTID);
  pOut->dwDataLen = GetU32(pMsg + kOffReqDataLen);
  pOut->pData = pMsg + kRequestHeadLen;
  pOut->pReqHead = pMsg + kOffReqHead;
  return true;
}

bool ParseReply(BYTE* pMsg, DWORD dwMsgLen, _VEXA_REPLY_MSG* pOut) {
  if (!HoldsMessage(pMsg, dwMsgLen, kReplyHeadLen, kOffRepDataLen)) return false;
  pOut->nVersion = static_cast<int32_t>(GetU32(pMsg + kOffRepVersion));
  pOut->unACTID = GetU64(pMsg + kOffRepACTID);
  pOut->nRet = static_cast<int32_t>(GetU32(pMsg + kOffRepRet));
  pOut->dwDataLen = GetU32(pMsg + kOffRepDataLen);
  pOut->pData = pMsg + kReplyHeadLen;
  return true;
}

void CopyReplyContext(const BYTE* pRequest, BYTE* pCtx) {
  // Copies up to byte 55, just before dwDataLen. Offsets in the context are therefore the
  // request's less 8: the ACT id moves from 32 to 24.
  std::memcpy(pCtx, pRequest + kOffReqHead, kReplyCtxLen);
}

void ReadReplyContext(const BYTE* pCtx, _VEXA_REPLY_CTX* pOut) {
  // Nothing is checked here; the reads reach up to byte 31 of pCtx.
  pOut->nVersion = static_cast<int32_t>(GetU32(pCtx + kOffCtxVersion));
  pOut->guidReplyID = GetGuid(pCtx + kOffCtxReplyID);
  pOut->unACTID = GetU64(pCtx + kOffCtxACTID);
}

}  // namespace Envelope
