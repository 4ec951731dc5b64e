// vexaep: the bus endpoint module as a host sees it.
//
// A host loads the library and calls the four exports: InitializeDll once per
// component that wants the bus, CreateObject for each endpoint it needs
// ("VexaPSEndPoint" or "VexaMREndPoint", any letter case), DestroyObject for
// each of them, and UninitializeDll once per InitializeDll. The first
// InitializeDll brings the bus up, the last UninitializeDll takes it down.
//
// Every operation returns a 32-bit result (VEXAEP_RESULT), VEXAEP_OK on
// success. Endpoint calls may come from any host thread; host callbacks run
// on the module's dispatcher threads, and the payload pointers they get are
// valid only during the call (except where a contract below says otherwise).
//
// This header is self-contained: a host needs nothing else to use the module.
//
// Binary layout of the interfaces, which is what a host and the module agree
// on (each interface's virtual table, slot by slot):
//
//   IVexaPSEndPoint     0 destructor, 1 Initialize, 2 Uninitialize, 3 Publish,
//                       4 Subscribe, 5 Unsubscribe
//   IVexaMREndPoint     0 destructor, 1 Initialize, 2 Uninitialize, 3 Receive,
//                       4 Unreceive, 5 Reply, 6 AsynSend with a reply callback,
//                       7 AsynSend one-way, 8 SyncSend, 9 Release
//   ISubscribeCallback, IReceiveCallback, IAsynSendCallback
//                       0 destructor, 1 Callback
//
// - 32-bit Windows (vexaep.dll), every compiler: the layout of the platform's
//   own (MSVC) C++ ABI. Slot 0 is the scalar deleting destructor, one slot:
//   __thiscall, one unsigned int argument whose bit 0 set means "free the
//   memory too", returning the object's address. Every operation is
//   __thiscall (this in ECX, the callee pops its arguments). The four exports
//   are __cdecl under their plain names. VEXAEP_RESULT is long and
//   VEXAEP_DWORD unsigned long (the sizes of HRESULT and DWORD).
//   - MSVC, clang-cl and clang --target=*-windows-msvc build it from the
//     plain declarations below. That ABI gathers overloads of one name and
//     lays them out in reverse order of declaration, so the one-way AsynSend
//     is declared first there.
//   - mingw-w64 g++ and clang --target=*-windows-gnu (the Itanium C++ ABI,
//     whose virtual destructor takes two slots) get slot 0 as the function
//     VexaDeletingDestructor, and the virtual destructor after the last
//     operation, past the end of the table. A host class of these compilers
//     defines its destructor as usual and never VexaDeletingDestructor.
// - Linux (libvexaep.so, g++ or clang): the native Itanium C++ ABI. The
//   virtual destructor comes first with that ABI's two entries, so every
//   operation sits one slot later than above, in the same order.
//   VEXAEP_RESULT is int32_t and VEXAEP_DWORD uint32_t.
//
// The module calls a host callback object only at slot 1, never its slot 0;
// DestroyObject deletes an endpoint through slot 0.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#define VEXAEP_CDECL __cdecl
#if defined(_M_IX86) || defined(__i386__)
#define VEXAEP_THISCALL __thiscall
#else
#define VEXAEP_THISCALL
#endif
#if defined(_MSC_VER) && !defined(__MINGW32__)
#define VEXAEP_MSVC_ABI 1
#else
#define VEXAEP_MSVC_ABI 0
#endif
typedef long VEXAEP_RESULT;
typedef unsigned long VEXAEP_DWORD;
#else
#define VEXAEP_CDECL
#define VEXAEP_THISCALL
#define VEXAEP_MSVC_ABI 0
typedef int32_t VEXAEP_RESULT;
typedef uint32_t VEXAEP_DWORD;
#endif

// Itanium C++ ABI compilers on Windows: slot 0 as MSVC lays it out.
#if defined(_WIN32) && !VEXAEP_MSVC_ABI
#define VEXAEP_GNU_WIN32_ABI 1
#else
#define VEXAEP_GNU_WIN32_ABI 0
#endif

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
#define VEXAEP_OK ((VEXAEP_RESULT)0)
#define VEXAEP_E_FAIL ((VEXAEP_RESULT)0xE0010000)  // general failure; nothing was done
#define VEXAEP_E_WAIT \
  ((VEXAEP_RESULT)0xE0010001)  // queue/wait failed or timed out, no bus, version or pending check
#define VEXAEP_E_INVALIDARG \
  ((VEXAEP_RESULT)0xE0010002)  // missing, empty or invalid argument or message
#define VEXAEP_E_OUTOFMEMORY ((VEXAEP_RESULT)0xE0010004)    // memory could not be allocated
#define VEXAEP_E_NOTRUNNING ((VEXAEP_RESULT)0xE0010007)     // the module's bus proxy is not running
#define VEXAEP_E_ALREADY ((VEXAEP_RESULT)0xE0010008)        // already subscribed or registered
#define VEXAEP_E_NOTSUBSCRIBED ((VEXAEP_RESULT)0xE0010009)  // not subscribed
#define VEXAEP_E_BADTEXT ((VEXAEP_RESULT)0xE0010015)        // delivered text is not Base64
#define VEXAEP_E_CREATE \
  ((VEXAEP_RESULT)0xE0010017)  // event, thread, GUID or COM apartment not created
#define VEXAEP_E_BUS ((VEXAEP_RESULT)0xE0010018)      // a step of the bus client library failed
#define VEXAEP_E_TIMEOUT ((VEXAEP_RESULT)0xE0010019)  // SyncSend got no reply in time
#define VEXAEP_E_SUPPORT \
  ((VEXAEP_RESULT)0x80004005)  // failure inside support routines or the loader

#ifdef __cplusplus

// The first and last members of every interface below. VEXAEP_SLOT0_(X)
// opens the table: the virtual destructor, or on Itanium compilers for
// Windows the scalar deleting destructor as a function of its own (deleting
// through the virtual destructor below keeps a derived class's own
// destructor and operator delete in charge). VEXAEP_LAST_(X) closes it:
// there the virtual destructor, past the table's end.
#if VEXAEP_GNU_WIN32_ABI
#define VEXAEP_SLOT0_(X)                                                      \
  virtual void* VEXAEP_THISCALL VexaDeletingDestructor(unsigned int uFlags) { \
    if ((uFlags & 1u) != 0)                                                   \
      delete this;                                                            \
    else                                                                      \
      this->~X();                                                             \
    return this;                                                              \
  }
#define VEXAEP_LAST_(X) \
  virtual ~X() {}
#else
#define VEXAEP_SLOT0_(X) \
  virtual ~X() {}
#define VEXAEP_LAST_(X)
#endif

// A subscriber. The module calls Callback on a dispatcher thread with the
// topic the payload was published on; pData holds dwDataLen bytes and is
// valid only during the call; pContext is what the host gave to Subscribe.
class ISubscribeCallback {
 public:
  VEXAEP_SLOT0_(ISubscribeCallback)
  virtual void VEXAEP_THISCALL Callback(const GUID& guidTopic, unsigned char* pData,
                                        VEXAEP_DWORD dwDataLen, void* pContext) = 0;
  VEXAEP_LAST_(ISubscribeCallback)
};

// A handler for one-way messages and requests sent to a GUID. pReplyCtx is
// empty for a one-way message; for a request it belongs to the host until it
// passes it to IVexaMREndPoint::Reply (exactly once), from any thread.
class IReceiveCallback {
 public:
  VEXAEP_SLOT0_(IReceiveCallback)
  virtual void VEXAEP_THISCALL Callback(const GUID& guidID, const unsigned char* pData,
                                        VEXAEP_DWORD dwDataLen, void* pReplyCtx,
                                        void* pContext) = 0;
  VEXAEP_LAST_(IReceiveCallback)
};

// Receives the reply of an AsynSend request: the responder's result code and
// payload (valid only during the call).
class IAsynSendCallback {
 public:
  VEXAEP_SLOT0_(IAsynSendCallback)
  virtual void VEXAEP_THISCALL Callback(VEXAEP_RESULT nRet, const unsigned char* pData,
                                        VEXAEP_DWORD dwDataLen, void* pContext) = 0;
  VEXAEP_LAST_(IAsynSendCallback)
};

// What both endpoint kinds share: slot 0, through which DestroyObject
// deletes either kind.
class IVexaEndPoint {
 public:
#if VEXAEP_GNU_WIN32_ABI
  virtual void* VEXAEP_THISCALL VexaDeletingDestructor(unsigned int uFlags) = 0;

 protected:
  ~IVexaEndPoint() {}
#else
  virtual ~IVexaEndPoint() {}
#endif
};

// Publish/subscribe endpoint ("VexaPSEndPoint").
class IVexaPSEndPoint : public IVexaEndPoint {
 public:
#if VEXAEP_GNU_WIN32_ABI
  VEXAEP_SLOT0_(IVexaPSEndPoint)
#endif
  virtual VEXAEP_RESULT VEXAEP_THISCALL Initialize() = 0;
  // Unsubscribes every topic this endpoint subscribed to.
  virtual void VEXAEP_THISCALL Uninitialize() = 0;
  // Returns once the bus has taken the payload (or failed).
  virtual VEXAEP_RESULT VEXAEP_THISCALL Publish(const GUID& guidTopic, const unsigned char* pData,
                                                VEXAEP_DWORD dwDataLen) = 0;
  // pSubscribeCallback must stay alive until Unsubscribe or Uninitialize.
  virtual VEXAEP_RESULT VEXAEP_THISCALL Subscribe(const GUID& guidTopic,
                                                  ISubscribeCallback* pSubscribeCallback,
                                                  void* pContext) = 0;
  virtual VEXAEP_RESULT VEXAEP_THISCALL Unsubscribe(const GUID& guidTopic) = 0;
  VEXAEP_LAST_(IVexaPSEndPoint)
};

// Message-request endpoint ("VexaMREndPoint").
class IVexaMREndPoint : public IVexaEndPoint {
 public:
#if VEXAEP_GNU_WIN32_ABI
  VEXAEP_SLOT0_(IVexaMREndPoint)
#endif
  // Creates this endpoint's own ID on the bus, where replies arrive.
  virtual VEXAEP_RESULT VEXAEP_THISCALL Initialize() = 0;
  virtual void VEXAEP_THISCALL Uninitialize() = 0;
  // Registers the handler of messages sent to guidID.
  virtual VEXAEP_RESULT VEXAEP_THISCALL Receive(const GUID& guidID,
                                                IReceiveCallback* pReceiveCallback,
                                                void* pContext) = 0;
  virtual void VEXAEP_THISCALL Unreceive(const GUID& guidID) = 0;
  // Answers the request whose reply context the handler received; releases it.
  virtual VEXAEP_RESULT VEXAEP_THISCALL Reply(VEXAEP_RESULT nRet, const unsigned char* pData,
                                              VEXAEP_DWORD dwDataLen, void* pReplyCtx) = 0;
#if VEXAEP_MSVC_ABI
  // Declared in the reverse of their slot order (see the top of this file).
  virtual VEXAEP_RESULT VEXAEP_THISCALL AsynSend(const GUID& guidDest, const unsigned char* pData,
                                                 VEXAEP_DWORD dwDataLen) = 0;
  virtual VEXAEP_RESULT VEXAEP_THISCALL AsynSend(const GUID& guidDest, const unsigned char* pData,
                                                 VEXAEP_DWORD dwDataLen,
                                                 IAsynSendCallback* pAsynCallback,
                                                 void* pContext) = 0;
#else
  // Sends a request; the reply reaches pAsynCallback on a dispatcher thread.
  virtual VEXAEP_RESULT VEXAEP_THISCALL AsynSend(const GUID& guidDest, const unsigned char* pData,
                                                 VEXAEP_DWORD dwDataLen,
                                                 IAsynSendCallback* pAsynCallback,
                                                 void* pContext) = 0;
  // Sends a one-way message.
  virtual VEXAEP_RESULT VEXAEP_THISCALL AsynSend(const GUID& guidDest, const unsigned char* pData,
                                                 VEXAEP_DWORD dwDataLen) = 0;
#endif
  // Sends a request and waits up to dwMilliseconds (0xFFFFFFFF: no limit) for
  // the reply. On success *ppReplyData belongs to the host until Release.
  virtual VEXAEP_RESULT VEXAEP_THISCALL SyncSend(const GUID& guidDest, const unsigned char* pData,
                                                 VEXAEP_DWORD dwDataLen, VEXAEP_RESULT* pnReplyRet,
                                                 unsigned char** ppReplyData,
                                                 VEXAEP_DWORD* pdwReplyLen,
                                                 VEXAEP_DWORD dwMilliseconds) = 0;
  virtual VEXAEP_RESULT VEXAEP_THISCALL Release(unsigned char* pData) = 0;
  VEXAEP_LAST_(IVexaMREndPoint)
};

extern "C" {
#endif

// The exports, with the C calling convention (the caller cleans the stack).
VEXAEP_RESULT VEXAEP_CDECL InitializeDll(void* pReserved);
void VEXAEP_CDECL UninitializeDll(void);
void* VEXAEP_CDECL CreateObject(const wchar_t* pwszName);
void VEXAEP_CDECL DestroyObject(const wchar_t* pwszName, void* pInterface);

typedef VEXAEP_RESULT(VEXAEP_CDECL* PFN_InitializeDll)(void*);
typedef void(VEXAEP_CDECL* PFN_UninitializeDll)(void);
typedef void*(VEXAEP_CDECL* PFN_CreateObject)(const wchar_t*);
typedef void(VEXAEP_CDECL* PFN_DestroyObject)(const wchar_t*, void*);

#ifdef __cplusplus
}
#endif
