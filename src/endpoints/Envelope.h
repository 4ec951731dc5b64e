// Envelope: the byte layouts of the messages that endpoints exchange over the
// bus, shared by the publish/subscribe and the message-request endpoint.
//
//   type 1 publish, type 2 one-way   short header, 8 bytes:
//     0 nMsgType | 4 dwDataLen | 8 payload
//   type 3 request                   header of 60 bytes:
//     0 nMsgType | 4 reserved | 8 nVersion | 12 guidReplyID (16) | 28 reserved
//     | 32 unACTID (8) | 40 reserved (16) | 56 dwDataLen | 60 payload
//   type 4 reply                     header of 48 bytes:
//     0 nMsgType | 4 reserved | 8 nVersion | 12 reserved | 16 unACTID (8)
//     | 24 reserved (16) | 40 nRet | 44 dwDataLen | 48 payload
//     (an empty reply is 56 bytes: the header and 8 zero bytes)
//   reply context, 48 bytes: a copy of request bytes 8..55 (ReqMsgHead):
//     0 nVersion | 4 guidReplyID (16) | 20 reserved | 24 unACTID (8) | 32 reserved
//
// Every integer is little-endian and is written and read byte by byte, so the
// bytes do not depend on the compiler's packing or the host's byte order. A
// GUID field is Data1, Data2, Data3 (little-endian) followed by Data4.
//
// Builders: allocate a zero-filled shared buffer (non-throwing), write the
// header and copy the payload. They return 0, VEXAEP_E_INVALIDARG when the
// message length would not fit in 32 bits, or VEXAEP_E_OUTOFMEMORY; on
// failure the outputs are an empty buffer and a length of 0. They do not
// judge the arguments otherwise (an empty payload pointer with a length of 0
// is fine; callers apply their own rules first).
//
// Parsers: check a received buffer against the header of one layout and the
// length its dwDataLen field claims. They return false, and read nothing
// behind the header, when the buffer is empty, shorter than the header, or
// claims more payload than it carries. They do not check nMsgType or
// nVersion: the caller decides by type and applies its own version rule
// (see kMsgVersion). They never take ownership of the buffer.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <stdint.h>

#include "compat/win32.h"
#include "genlib/SharedBytes.h"
#include "vexaep/vexaep.h"

namespace Envelope {

// Message types (first 32-bit field of every message).
constexpr int32_t MSGTYPE_PUBLISH = 1;
constexpr int32_t MSGTYPE_ONEWAY = 2;
constexpr int32_t MSGTYPE_REQUEST = 3;
constexpr int32_t MSGTYPE_REPLY = 4;

// nVersion of requests, replies and reply contexts.
constexpr int32_t kMsgVersion = 1;

constexpr DWORD kTypeLen = 4;       // a delivery shorter than this has no type
constexpr DWORD kShortHeadLen = 8;  // types 1 and 2
constexpr DWORD kRequestHeadLen = 60;
constexpr DWORD kReplyHeadLen = 48;
constexpr DWORD kMinReplyLen = 56;  // a reply with an empty payload
constexpr DWORD kReplyCtxLen = 48;  // copy of the request's ReqMsgHead

// Field offsets.
constexpr DWORD kOffMsgType = 0;
constexpr DWORD kOffShortDataLen = 4;
constexpr DWORD kOffReqVersion = 8;
constexpr DWORD kOffReqReplyID = 12;
constexpr DWORD kOffReqACTID = 32;
constexpr DWORD kOffReqDataLen = 56;
constexpr DWORD kOffReqHead = 8;  // ReqMsgHead: request bytes 8..55
constexpr DWORD kOffRepVersion = 8;
constexpr DWORD kOffRepACTID = 16;
constexpr DWORD kOffRepRet = 40;
constexpr DWORD kOffRepDataLen = 44;
constexpr DWORD kOffCtxVersion = 0;  // within a reply context
constexpr DWORD kOffCtxReplyID = 4;
constexpr DWORD kOffCtxACTID = 24;

// Little-endian field access, byte by byte.
void PutU32(BYTE* p, uint32_t v);
void PutU64(BYTE* p, uint64_t v);
void PutGuid(BYTE* p, const GUID& guid);
uint32_t GetU32(const BYTE* p);
uint64_t GetU64(const BYTE* p);
GUID GetGuid(const BYTE* p);

// Length of a message with a header of dwHeadLen bytes and dwDataLen payload
// bytes into *pdwMsgLen; false (and *pdwMsgLen 0) when it exceeds 32 bits.
bool MessageLength(DWORD dwHeadLen, DWORD dwDataLen, DWORD* pdwMsgLen);

// Short message (nMsgType MSGTYPE_PUBLISH or MSGTYPE_ONEWAY): 8 + n bytes.
int BuildShort(int32_t nMsgType, const BYTE* pData, DWORD dwDataLen, GenLib::TSharedBytes* pspMsg,
               DWORD* pdwMsgLen);

// Request: 60 + n bytes, nVersion 1. The ACT id may be written later (before
// the message is published) with WriteRequestACTID.
int BuildRequest(const GUID& guidReplyID, uint64_t unACTID, const BYTE* pData, DWORD dwDataLen,
                 GenLib::TSharedBytes* pspMsg, DWORD* pdwMsgLen);
void WriteRequestACTID(BYTE* pRequest, uint64_t unACTID);

// Reply: 48 + n bytes, or 56 when n is 0; nVersion 1. The payload is copied
// only when pData is not empty (an empty pData with n > 0 sends n zero bytes).
int BuildReply(uint64_t unACTID, int32_t nRet, const BYTE* pData, DWORD dwDataLen,
               GenLib::TSharedBytes* pspMsg, DWORD* pdwMsgLen);

// The first field of a delivery; false when it is empty or shorter than 4 bytes.
bool ReadMsgType(const BYTE* pMsg, DWORD dwMsgLen, int32_t* pnMsgType);

// A checked short message: payload pointer into the buffer and its length.
struct _VEXA_SHORT_MSG {
  int32_t nMsgType;
  DWORD dwDataLen;
  BYTE* pData;  // pMsg + 8
};
bool ParseShort(BYTE* pMsg, DWORD dwMsgLen, _VEXA_SHORT_MSG* pOut);

// A checked request.
struct _VEXA_REQUEST_MSG {
  int32_t nVersion;
  GUID guidReplyID;
  uint64_t unACTID;
  DWORD dwDataLen;
  BYTE* pData;           // pMsg + 60
  const BYTE* pReqHead;  // pMsg + 8, kReplyCtxLen bytes: what a reply context copies
};
bool ParseRequest(BYTE* pMsg, DWORD dwMsgLen, _VEXA_REQUEST_MSG* pOut);

// A checked reply.
struct _VEXA_REPLY_MSG {
  int32_t nVersion;
  uint64_t unACTID;
  int32_t nRet;
  DWORD dwDataLen;
  BYTE* pData;  // pMsg + 48 (for an empty reply: the 8 zero bytes behind the header)
};
bool ParseReply(BYTE* pMsg, DWORD dwMsgLen, _VEXA_REPLY_MSG* pOut);

// Reply context: the 48-byte copy of a request's ReqMsgHead.
// CopyReplyContext copies request bytes 8..55 (the request must have passed
// ParseRequest) into pCtx, which holds kReplyCtxLen bytes.
void CopyReplyContext(const BYTE* pRequest, BYTE* pCtx);
struct _VEXA_REPLY_CTX {
  int32_t nVersion;
  GUID guidReplyID;
  uint64_t unACTID;
};
void ReadReplyContext(const BYTE* pCtx, _VEXA_REPLY_CTX* pOut);

}  // namespace Envelope
