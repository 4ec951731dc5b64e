// vexaep: the bus endpoint module as a host sees it.
//
// A host loads the library and calls the four exports: InitializeDll once per
// component that wants the bus, CreateObject for each endpoint it needs
// ("VexaPSEndPoint" or "VexaMREndPoint", any letter case), DestroyObject for
// each of them, and UninitializeDll once per InitializeDll. The first
// InitializeDll brings the bus up, the last UninitializeDll takes it down.
//
// Every operation returns a 32-bit result, VEXAEP_OK on success. Endpoint
// calls may come from any host thread; host callbacks run on the module's
// dispatcher threads, and the payload pointers they get are valid only
// during the call (except where a contract below says otherwise).
//
// This header is self-contained: a host needs nothing else to use the module.
#pragma once

#include <stdint.h>

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif

// Result codes.
#define VEXAEP_OK ((int32_t)0)
#define VEXAEP_E_FAIL ((int32_t)0xE0010000)  // general failure; nothing was done
#define VEXAEP_E_WAIT \
  ((int32_t)0xE0010001)  // queue/wait failed or timed out, no bus, version or pending check
#define VEXAEP_E_INVALIDARG ((int32_t)0xE0010002)   // missing, empty or invalid argument or message
#define VEXAEP_E_OUTOFMEMORY ((int32_t)0xE0010004)  // memory could not be allocated
#define VEXAEP_E_NOTRUNNING ((int32_t)0xE0010007)   // the module's bus proxy is not running
#define VEXAEP_E_ALREADY ((int32_t)0xE0010008)      // already subscribed or registered
#define VEXAEP_E_NOTSUBSCRIBED ((int32_t)0xE0010009)  // not subscribed
#define VEXAEP_E_BADTEXT ((int32_t)0xE0010015)        // delivered text is not Base64
#define VEXAEP_E_CREATE ((int32_t)0xE0010017)   // event, thread, GUID or COM apartment not created
#define VEXAEP_E_BUS ((int32_t)0xE0010018)      // a step of the bus client library failed
#define VEXAEP_E_TIMEOUT ((int32_t)0xE0010019)  // SyncSend got no reply in time
#define VEXAEP_E_SUPPORT ((int32_t)0x80004005)  // failure inside support routines or the loader

#ifdef __cplusplus

// A subscriber. The module calls Callback on a dispatcher thread with the
// topic the payload was published on; pData holds dwDataLen bytes and is
// valid only during the call; pContext is what the host gave to Subscribe.
class ISubscribeCallback {
 public:
  virtual ~ISubscribeCallback() {}
  virtual void Callback(const GUID& guidTopic, unsigned char* pData, uint32_t dwDataLen,
                        void* pContext) = 0;
};

// A handler for one-way messages and requests sent to a GUID. pReplyCtx is
// empty for a one-way message; for a request it belongs to the host until it
// passes it to IVexaMREndPoint::Reply (exactly once), from any thread.
class IReceiveCallback {
 public:
  virtual ~IReceiveCallback() {}
  virtual void Callback(const GUID& guidID, const unsigned char* pData, uint32_t dwDataLen,
                        void* pReplyCtx, void* pContext) = 0;
};

// Receives the reply of an AsynSend request: the responder's result code and
// payload (valid only during the call).
class IAsynSendCallback {
 public:
  virtual ~IAsynSendCallback() {}
  virtual void Callback(int32_t nRet, const unsigned char* pData, uint32_t dwDataLen,
                        void* pContext) = 0;
};

// What both endpoint kinds share: the destructor in the first slot, through
// which DestroyObject deletes either kind.
class IVexaEndPoint {
 public:
  virtual ~IVexaEndPoint() {}
};

// Publish/subscribe endpoint ("VexaPSEndPoint").
class IVexaPSEndPoint : public IVexaEndPoint {
 public:
  virtual int32_t Initialize() = 0;
  // Unsubscribes every topic this endpoint subscribed to.
  virtual void Uninitialize() = 0;
  // Returns once the bus has taken the payload (or failed).
  virtual int32_t Publish(const GUID& guidTopic, const unsigned char* pData,
                          uint32_t dwDataLen) = 0;
  // pSubscribeCallback must stay alive until Unsubscribe or Uninitialize.
  virtual int32_t Subscribe(const GUID& guidTopic, ISubscribeCallback* pSubscribeCallback,
                            void* pContext) = 0;
  virtual int32_t Unsubscribe(const GUID& guidTopic) = 0;
};

// Message-request endpoint ("VexaMREndPoint").
class IVexaMREndPoint : public IVexaEndPoint {
 public:
  // Creates this endpoint's own ID on the bus, where replies arrive.
  virtual int32_t Initialize() = 0;
  virtual void Uninitialize() = 0;
  // Registers the handler of messages sent to guidID.
  virtual int32_t Receive(const GUID& guidID, IReceiveCallback* pReceiveCallback,
                          void* pContext) = 0;
  virtual void Unreceive(const GUID& guidID) = 0;
  // Answers the request whose reply context the handler received; releases it.
  virtual int32_t Reply(int32_t nRet, const unsigned char* pData, uint32_t dwDataLen,
                        void* pReplyCtx) = 0;
  // Sends a request; the reply reaches pAsynCallback on a dispatcher thread.
  virtual int32_t AsynSend(const GUID& guidDest, const unsigned char* pData, uint32_t dwDataLen,
                           IAsynSendCallback* pAsynCallback, void* pContext) = 0;
  // Sends a one-way message.
  virtual int32_t AsynSend(const GUID& guidDest, const unsigned char* pData,
                           uint32_t dwDataLen) = 0;
  // Sends a request and waits up to dwMilliseconds (0xFFFFFFFF: no limit) for
  // the reply. On success *ppReplyData belongs to the host until Release.
  virtual int32_t SyncSend(const GUID& guidDest, const unsigned char* pData, uint32_t dwDataLen,
                           int32_t* pnReplyRet, unsigned char** ppReplyData, uint32_t* pdwReplyLen,
                           uint32_t dwMilliseconds) = 0;
  virtual int32_t Release(unsigned char* pData) = 0;
};

extern "C" {
#endif

// The exports, with the C calling convention (the caller cleans the stack).
int32_t InitializeDll(void* pReserved);
void UninitializeDll(void);
void* CreateObject(const wchar_t* pwszName);
void DestroyObject(const wchar_t* pwszName, void* pInterface);

typedef int32_t (*PFN_InitializeDll)(void*);
typedef void (*PFN_UninitializeDll)(void);
typedef void* (*PFN_CreateObject)(const wchar_t*);
typedef void (*PFN_DestroyObject)(const wchar_t*, void*);

#ifdef __cplusplus
}
#endif
