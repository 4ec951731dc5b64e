// The scenario of the Windows host tests, built unchanged by an MSVC-ABI
// compiler and by mingw-w64 g++: a host that knows nothing of the module but
// its public header and loads vexaep.dll at run time.
//
// The process's environment says what to run: VEXA_HOST_MODULE names the
// module, VEXA_HOST_MODE is "scenario" (every check below) or "throw" (a
// subscriber that throws, where the host's compiler can build one). Each
// failed check prints a "FAIL" line to standard error; the exit code is the
// number of failures.
#include "HostScenario.h"

#include "HostSystem.h"
#include "vexaep/vexaep.h"

namespace {

// ---- output, text and bytes, without a C library ----------------------

void Print(const char* psz) {
  // The length is counted by hand because this unit uses no C library; psz must be non-null and
  // zero-terminated.
  unsigned long dwLen = 0;
  while (psz[dwLen] != '\0') ++dwLen;
  // WriteFile requires a place for the written count when no OVERLAPPED is given, although the
  // value is not used.
  unsigned long dwWritten = 0;
  // Standard error: the module's log lines have standard output.
  WriteFile(GetStdHandle(static_cast<unsigned long>(-12)), psz, dwLen, &dwWritten, nullptr);
}

// Prints eight digits, highest first: i = 0 shifts by 28 and i = 7 by 0, so 7 comes out as
// 0x00000007. The buffer holds exactly "0x", the digits and the terminator.
void PrintHex(unsigned long ul) {
  char sz[11] = "0x";
  for (int i = 0; i < 8; ++i) sz[2 + i] = "0123456789ABCDEF"[(ul >> (28 - 4 * i)) & 0xF];
  sz[10] = '\0';
  Print(sz);
}

// Plain int: Check alone changes it, and the callback objects in this file do not call Check from
// the module's threads.
int g_nFailures = 0;

// A failure is counted and printed, but the scenario goes on. Code that needs the checked
// condition, such as a non-null endpoint, must test it again itself.
void Check(bool bOk, const char* pszWhat) {
  if (bOk) return;
  ++g_nFailures;
  Print("FAIL: ");
  Print(pszWhat);
  Print("\n");
}

// Goes through Check(false, ...) so that a wrong result counts as one failure, then adds both
// codes. The casts to unsigned make a negative code print as its bit pattern.
void CheckResult(VEXAEP_RESULT nGot, VEXAEP_RESULT nWant, const char* pszWhat) {
  if (nGot == nWant) return;
  Check(false, pszWhat);
  Print("  got ");
  PrintHex(static_cast<unsigned long>(nGot));
  Print(", want ");
  PrintHex(static_cast<unsigned long>(nWant));
  Print("\n");
}

unsigned long Length(const char* psz) {
  unsigned long n = 0;
  while (psz[n] != '\0') ++n;
  return n;
}

// Lengths are compared first, so the loop stays inside both ranges; two empty ranges are equal
// without either pointer being read.
bool SameBytes(const unsigned char* p, unsigned long n, const unsigned char* q, unsigned long m) {
  if (n != m) return false;
  for (unsigned long i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// The terminator of psz is not compared, so recorded bytes need none. Expected data that contains
// a zero byte must go to SameBytes, since Length would stop at it.
bool SameText(const unsigned char* p, unsigned long n, const char* psz) {
  return SameBytes(p, n, reinterpret_cast<const unsigned char*>(psz), Length(psz));
}

// A GUID is 4 + 2 + 2 + 8 = 16 bytes without padding, so comparing raw bytes is the same as
// comparing its fields.
bool SameGuid(const GUID& a, const GUID& b) {
  return SameBytes(reinterpret_cast<const unsigned char*>(&a), sizeof(GUID),
                   reinterpret_cast<const unsigned char*>(&b), sizeof(GUID));
}

const unsigned char* Bytes(const char* psz) { return reinterpret_cast<const unsigned char*>(psz); }

// Load and Add form an acquire/release pair: a thread that sees a raised counter through Load also
// sees what the other thread wrote before its Add. Record depends on this to hand over its items
// without a lock.
long Load(const volatile long* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Add(volatile long* p) { __atomic_fetch_add(p, 1, __ATOMIC_ACQ_REL); }

// Waits until *p reaches nWant, for at most 20 s.
bool WaitFor(const volatile long* p, long nWant) {
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
  // it gives 0x200, or 512 ms.
  const unsigned long dwStart = GetTickCount();
  // Reaching more than nWant also ends the wait, so a caller that cares about surplus arrivals has
  // to check the count itself.
  while (Load(p) < nWant) {
    if (GetTickCount() - dwStart > 20000) return false;
    Sleep(1);
  }
  return true;
}

const GUID kTopic = {0x6F1C2A10, 0x5B7E, 0x4C1D, {0x9A, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
const GUID kService = {
    0x0D3E9B42, 0x17AA, 0x4F60, {0x8C, 0x11, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}};
// Nothing here subscribes to this topic, so Unsubscribe can be expected to report it as not
// subscribed.
const GUID kOtherTopic = {0x0A0B0C0D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kZeroGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---- calls through raw table slots --------------------------------------

// A member function of the platform's C++ ABI takes the object in ECX and
// its arguments on the stack, which the callee pops. A __fastcall function
// whose first two arguments are the object and an unused word makes the very
// same call, and both compilers accept it on a plain function pointer.
// The slot's address passes through an empty asm statement: a compiler that
// saw which function it holds would take the call with another convention
// than the function's own for undefined behaviour and drop it.
void* SlotOf(void* pObject, int nSlot) {
  // The first word of the object is its table pointer. pObject must therefore be the address of
  // the interface part itself, which is why callers cast to the interface before the pointer
  // becomes void*.
  void* pfn = (*static_cast<void***>(pObject))[nSlot];
  __asm__ volatile("" : "+r"(pfn));
  return pfn;
}

// Argument types are deduced from the call, and the callee pops the stack by its own signature, so
// each argument must have the size the method declares: hence 4ul, 0l and typed null pointers. A
// GUID reference travels as an address, so callers pass &kTopic. Only R is named explicitly.
template <class R, class... A>
R CallSlot(void* pObject, int nSlot, A... args) {
  typedef R(__fastcall * PFN)(void*, int, A...);
  return reinterpret_cast<PFN>(SlotOf(pObject, nSlot))(pObject, 0, args...);
}

// ---- the host's callback objects ----------------------------------------

struct SDelivery {
  // Holds the first 32 bytes, while dwLen keeps the full delivered length. The payloads and
  // replies used here are at most 11 bytes long.
  unsigned char abData[32];
  unsigned long dwLen;
  GUID guid;
  void* pContext;
  void* pReplyCtx;
  VEXAEP_RESULT nRet;
};

// Keeps up to 8 deliveries in arrival order.
struct SRecorder {
  SDelivery aItems[8];
  // Number of filled items, raised after an item is complete; readers must go through Load and
  // look only at items below it.
  volatile long nCount;

  // Calls on one recorder must not overlap: the index is read at the start and the count raised at
  // the end, so two calls at once would fill the same item.
  void Record(const GUID* pGuid, const unsigned char* pData, unsigned long dwLen, void* pContext,
              void* pReplyCtx, VEXAEP_RESULT nRet) {
    long n = Load(&nCount);
    // Once eight items are held, later deliveries are dropped and the count stays at 8.
    if (n >= 8) return;
    SDelivery& item = aItems[n];
    item.dwLen = dwLen;
    for (unsigned long i = 0; i < dwLen && i < sizeof(item.abData); ++i) item.abData[i] = pData[i];
    // Reply callbacks carry no GUID and pass null; their item keeps the zero GUID from
    // initialization.
    if (pGuid != nullptr) item.guid = *pGuid;
    item.pContext = pContext;
    item.pReplyCtx = pReplyCtx;
    item.nRet = nRet;
    // Must stay last: the waiting thread reads the item as soon as it sees the new count.
    Add(&nCount);
  }
};

// Raised by the destructors of all three callback classes, including those of stack objects
// leaving scope, so a check compares it with a value taken just before.
long g_nCallbackDestroyed = 0;

// Callback copies the data into the recorder, so the checks can read it after the callback has
// returned and its buffer may be gone.
class CSubscriber : public ISubscribeCallback {
 public:
  ~CSubscriber() override { ++g_nCallbackDestroyed; }
  void Callback(const GUID& guidTopic, unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override {
    recorder.Record(&guidTopic, pData, dwDataLen, pContext, nullptr, 0);
  }
  SRecorder recorder = {};
};

class CResponder : public IReceiveCallback {
 public:
  ~CResponder() override { ++g_nCallbackDestroyed; }
  void Callback(const GUID& guidID, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pReplyCtx, void* pContext) override {
    // A null reply context marks a one-way message: there is nothing to reply to, and pEndpoint is
    // not touched on this path.
    if (pReplyCtx == nullptr) {
      oneWay.Record(&guidID, pData, dwDataLen, pContext, nullptr, 0);
      return;
    }
    // Recorded before the reply is sent, so a requester that already holds its reply finds the
    // request counted.
    requests.Record(&guidID, pData, dwDataLen, pContext, pReplyCtx, 0);
    // The reply is "re:" and the request, with result 0x00000007.
    unsigned char abReply[40] = {'r', 'e', ':'};
    // The prefix takes three bytes, leaving 37 for the request; a longer one is cut. "ping" gives
    // "re:ping" with dwLen 7.
    unsigned long dwLen = 3;
    for (unsigned long i = 0; i < dwDataLen && dwLen < sizeof(abReply); ++i)
      abReply[dwLen++] = pData[i];
    // Record has already raised the count, so the first request uses index 0. The count stops at
    // 8, which keeps the index within the array; later results overwrite the last entry.
    nReplyResults[Load(&requests.nCount) - 1] = pEndpoint->Reply(7, abReply, dwLen, pReplyCtx);
  }
  // Not owned. Must be set before the responder is passed to Receive, because a request may arrive
  // right after that.
  IVexaMREndPoint* pEndpoint = nullptr;
  // One-way messages and requests are kept apart so that the scenario can count each kind by
  // itself.
  SRecorder oneWay = {};
  SRecorder requests = {};
  VEXAEP_RESULT nReplyResults[8] = {};
};

class CReplyCallback : public IAsynSendCallback {
 public:
  ~CReplyCallback() override { ++g_nCallbackDestroyed; }
  void Callback(VEXAEP_RESULT nRet, const unsigned char* pData, VEXAEP_DWORD dwDataLen,
                void* pContext) override {
    recorder.Record(nullptr, pData, dwDataLen, pContext, nullptr, nRet);
  }
  SRecorder recorder = {};
};

// ---- the module ---------------------------------------------------------

struct SModule {
  // The four function pointers below point into this library and are valid only until FreeLibrary.
  void* hModule = nullptr;
  PFN_InitializeDll InitializeDll = nullptr;
  PFN_UninitializeDll UninitializeDll = nullptr;
  PFN_CreateObject CreateObject = nullptr;
  PFN_DestroyObject DestroyObject = nullptr;
};

bool LoadModule(SModule* pModule) {
  wchar_t wszPath[512] = {};
  unsigned long dwLen = GetEnvironmentVariableW(L"VEXA_HOST_MODULE", wszPath, 512);
  // Zero means unset or empty. When the path does not fit, the call returns the size it needs
  // instead of a length, so 512 or more means wszPath holds no usable path.
  if (dwLen == 0 || dwLen >= 512) return false;
  pModule->hModule = LoadLibraryW(wszPath);
  if (pModule->hModule == nullptr) return false;
  pModule->InitializeDll =
      reinterpret_cast<PFN_InitializeDll>(GetProcAddress(pModule->hModule, "InitializeDll"));
  pModule->UninitializeDll =
      reinterpret_cast<PFN_UninitializeDll>(GetProcAddress(pModule->hModule, "UninitializeDll"));
  pModule->CreateObject =
      reinterpret_cast<PFN_CreateObject>(GetProcAddress(pModule->hModule, "CreateObject"));
  pModule->DestroyObject =
      reinterpret_cast<PFN_DestroyObject>(GetProcAddress(pModule->hModule, "DestroyObject"));
  // One missing export fails the whole load, so the checks can call all four pointers without
  // testing them.
  return pModule->InitializeDll && pModule->UninitializeDll && pModule->CreateObject &&
         pModule->DestroyObject;
}

// Before InitializeDll every operation's result is known without a bus: each
// is called once through the header's declarations and once through its slot
// number, so a slot that moved on either side shows as a wrong result.
void CheckEndpointsWithoutBus(const SModule& module) {
  IVexaPSEndPoint* pPS = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
  IVexaMREndPoint* pMR = static_cast<IVexaMREndPoint*>(module.CreateObject(L"VexaMREndPoint"));
  Check(pPS != nullptr && pMR != nullptr, "CreateObject gives both endpoint kinds");
  if (pPS == nullptr || pMR == nullptr) return;
  CReplyCallback replyCallback;
  const unsigned char* pData = Bytes("data");
  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;

  // E7 is expected where a valid call gets as far as needing the bus, E2 where an argument is
  // refused first. Publish shows the order: without data it gives E2, with data E7, although the
  // bus is missing both times.
  const VEXAEP_RESULT E0 = VEXAEP_E_FAIL, E2 = VEXAEP_E_INVALIDARG, E7 = VEXAEP_E_NOTRUNNING,
                      E9 = VEXAEP_E_NOTSUBSCRIBED;
  CheckResult(pPS->Initialize(), E7, "PS Initialize");
  CheckResult(CallSlot<VEXAEP_RESULT>(pPS, 1), E7, "PS slot 1 Initialize");
  CheckResult(pPS->Publish(kTopic, nullptr, 0), E2, "PS Publish without data");
  CheckResult(CallSlot<VEXAEP_RESULT>(pPS, 3, &kTopic, pData, 4ul), E7, "PS slot 3 Publish");
  CheckResult(pPS->Subscribe(kTopic, nullptr, nullptr), E2, "PS Subscribe without subscriber");
  CheckResult(CallSlot<VEXAEP_RESULT>(pPS, 4, &kTopic, static_cast<void*>(nullptr), nullptr), E2,
              "PS slot 4 Subscribe without subscriber");
  // The zero GUID and an unknown topic must give different results, E0 here and E9 in the next
  // call.
  CheckResult(pPS->Unsubscribe(kZeroGuid), E0, "PS Unsubscribe of the zero GUID");
  CheckResult(CallSlot<VEXAEP_RESULT>(pPS, 5, &kOtherTopic), E9, "PS slot 5 Unsubscribe");
  // These return nothing to compare; what is tested is that both calls come back, the second on an
  // endpoint already uninitialized.
  pPS->Uninitialize();
  CallSlot<void>(pPS, 2);

  CheckResult(pMR->Initialize(), E7, "MR Initialize");
  CheckResult(CallSlot<VEXAEP_RESULT>(pMR, 1), E7, "MR slot 1 Initialize");
  CheckResult(pMR->Receive(kService, nullptr, nullptr), E2, "MR Receive without handler");
  CheckResult(CallSlot<VEXAEP_RESULT>(pMR, 3, &kService, static_cast<void*>(nullptr), nullptr), E2,
              "MR slot 3 Receive without handler");
  pMR->Unreceive(kService);
  CallSlot<void>(pMR, 4, &kService);
  CheckResult(pMR->Reply(0, pData, 4, nullptr), E2, "MR Reply without context");
  CheckResult(CallSlot<VEXAEP_RESULT>(pMR, 5, 0l, pData, 4ul, static_cast<void*>(nullptr)), E2,
              "MR slot 5 Reply without context");
  // With a callback but no bus the request fails in the proxy; without a
  // callback it is refused before.
  CheckResult(pMR->AsynSend(kService, pData, 4, &replyCallback, nullptr), E7,
              "MR AsynSend with callback");
  CheckResult(pMR->AsynSend(kService, pData, 4, nullptr, nullptr), E2,
              "MR AsynSend without callback");
  // Both AsynSend overloads have a slot of their own, and the Microsoft ABI orders overloads of
  // one name differently from g++. A null callback must give E2 here and the one-way call E7 in
  // slot 7, so exchanged slots would show.
  CheckResult(CallSlot<VEXAEP_RESULT>(pMR, 6, &kService, pData, 4ul,
                                      static_cast<IAsynSendCallback*>(nullptr),
                                      static_cast<void*>(nullptr)),
              E2, "MR slot 6 AsynSend with callback, none given");
  CheckResult(pMR->AsynSend(kService, pData, 4), E7, "MR AsynSend one-way");
  CheckResult(pMR->AsynSend(kService, nullptr, 0), E2, "MR AsynSend one-way without data");
  CheckResult(CallSlot<VEXAEP_RESULT>(pMR, 7, &kService, pData, 4ul), E7,
              "MR slot 7 AsynSend one-way");
  CheckResult(pMR->SyncSend(kService, nullptr, 0, &nReplyRet, &pReply, &dwReplyLen, 0), E2,
              "MR SyncSend without data");
  CheckResult(
      CallSlot<VEXAEP_RESULT>(pMR, 8, &kService, pData, 4ul, &nReplyRet, &pReply, &dwReplyLen, 0ul),
      E7, "MR slot 8 SyncSend");
  CheckResult(pMR->Release(nullptr), E2, "MR Release of nothing");
  CheckResult(CallSlot<VEXAEP_RESULT>(pMR, 9, static_cast<unsigned char*>(nullptr)), E2,
              "MR slot 9 Release of nothing");
  pMR->Uninitialize();
  CallSlot<void>(pMR, 2);
  // Objects go back through DestroyObject under the name of their kind, not through delete,
  // because the module allocated them.
  module.DestroyObject(L"VexaPSEndPoint", pPS);
  module.DestroyObject(L"VexaMREndPoint", pMR);
}

// The host's own objects as the module sees them: Callback at slot 1, the
// scalar deleting destructor at slot 0 (bit 0 of its argument: free too).
void CheckCallbackSlots() {
  CSubscriber subscriber;
  // The object's own address serves as context, so the check below can tell that every argument
  // landed in its place.
  CallSlot<void>(static_cast<ISubscribeCallback*>(&subscriber), 1, &kTopic, Bytes("s1"), 2ul,
                 static_cast<void*>(&subscriber));
  Check(Load(&subscriber.recorder.nCount) == 1 &&
            SameText(subscriber.recorder.aItems[0].abData, subscriber.recorder.aItems[0].dwLen,
                     "s1") &&
            SameGuid(subscriber.recorder.aItems[0].guid, kTopic) &&
            subscriber.recorder.aItems[0].pContext == &subscriber,
        "ISubscribeCallback slot 1 is Callback");
  CResponder responder;
  // The null reply context sends this call to the oneWay recorder, so the responder needs no
  // endpoint here.
  CallSlot<void>(static_cast<IReceiveCallback*>(&responder), 1, &kService, Bytes("r1"), 2ul,
                 static_cast<void*>(nullptr), static_cast<void*>(&responder));
  Check(Load(&responder.oneWay.nCount) == 1 &&
            SameText(responder.oneWay.aItems[0].abData, responder.oneWay.aItems[0].dwLen, "r1") &&
            responder.oneWay.aItems[0].pContext == &responder,
        "IReceiveCallback slot 1 is Callback");
  CReplyCallback reply;
  CallSlot<void>(static_cast<IAsynSendCallback*>(&reply), 1, 9l, Bytes("a1"), 2ul,
                 static_cast<void*>(&reply));
  Check(Load(&reply.recorder.nCount) == 1 && reply.recorder.aItems[0].nRet == 9 &&
            SameText(reply.recorder.aItems[0].abData, reply.recorder.aItems[0].dwLen, "a1") &&
            reply.recorder.aItems[0].pContext == &reply,
        "IAsynSendCallback slot 1 is Callback");

  // Slot 0 with the free bit: the object's destructor runs and its memory
  // goes back; without it only the destructor runs.
  const long nBefore = g_nCallbackDestroyed;
  // Each pointer is cast to its interface before it becomes void*, so that slot 0 is looked up in
  // the interface's table.
  void* pObjects[3] = {static_cast<ISubscribeCallback*>(new CSubscriber),
                       static_cast<IReceiveCallback*>(new CResponder),
                       static_cast<IAsynSendCallback*>(new CReplyCallback)};
  for (void* pObject : pObjects) CallSlot<void*>(pObject, 0, 1u);
  Check(g_nCallbackDestroyed == nBefore + 3, "slot 0 with the free bit destroys the object");
  // The call with 0 ends the object's life but leaves its memory allocated, so the memory is then
  // released with operator delete; a delete expression would run the destructor a second time.
  CSubscriber* pKept = new CSubscriber;
  void* pGot = CallSlot<void*>(static_cast<ISubscribeCallback*>(pKept), 0, 0u);
  // Three objects went before and this one makes four: the destructor must have run exactly once
  // for each.
  Check(g_nCallbackDestroyed == nBefore + 4 && pGot == static_cast<ISubscribeCallback*>(pKept),
        "slot 0 without the free bit only destroys, and gives the object back");
  ::operator delete(pKept);
}

void CheckPublishSubscribe(const SModule& module) {
  IVexaPSEndPoint* pPub = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
  // The name in lower case must give the same kind of endpoint, so CreateObject has to ignore
  // case.
  IVexaPSEndPoint* pSub = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"vexapsendpoint"));
  Check(pPub != nullptr && pSub != nullptr, "CreateObject gives publish/subscribe endpoints");
  if (pPub == nullptr || pSub == nullptr) return;
  // Lives on the stack while the module holds its address, so the subscription must be ended
  // before this function returns.
  CSubscriber subscriber;
  int nContext = 0;
  CheckResult(pPub->Initialize(), VEXAEP_OK, "publisher Initialize");
  CheckResult(pSub->Initialize(), VEXAEP_OK, "subscriber Initialize");
  CheckResult(pSub->Subscribe(kTopic, &subscriber, &nContext), VEXAEP_OK, "Subscribe");
  // The refused second call must not add a subscription either: with two, "one" would be delivered
  // twice and the order check below would fail at item 1.
  CheckResult(pSub->Subscribe(kTopic, &subscriber, &nContext), VEXAEP_E_ALREADY, "Subscribe again");
  // Three payloads of other lengths, zero bytes and high bytes among them.
  static const unsigned char kPayload1[] = {'o', 'n', 'e'};
  // Starts with a zero byte, so a side that took the payload for a string would deliver length 0
  // instead of 5.
  static const unsigned char kPayload2[] = {0x00, 0xFF, 0x10, 0x00, 0x80};
  static const unsigned char kPayload3[] = {'t',  'h',  'i',  'r',  'd', ' ',
                                            0xE2, 0x82, 0xAC, 0x00, '!'};
  const unsigned char* apPayloads[3] = {kPayload1, kPayload2, kPayload3};
  const unsigned long adwLens[3] = {sizeof(kPayload1), sizeof(kPayload2), sizeof(kPayload3)};
  for (int i = 0; i < 3; ++i)
    CheckResult(pPub->Publish(kTopic, apPayloads[i], adwLens[i]), VEXAEP_OK, "Publish");
  Check(WaitFor(&subscriber.recorder.nCount, 3), "three deliveries arrive");
  // Also bounded by the count, so after a timeout only the items that did arrive are compared.
  for (int i = 0; i < 3 && i < Load(&subscriber.recorder.nCount); ++i) {
    const SDelivery& item = subscriber.recorder.aItems[i];
    Check(SameBytes(item.abData, item.dwLen, apPayloads[i], adwLens[i]),
          "delivery byte-exact and in order");
    Check(SameGuid(item.guid, kTopic) && item.pContext == &nContext,
          "delivery names the topic and the subscriber's context");
  }
  CheckResult(pSub->Unsubscribe(kTopic), VEXAEP_OK, "Unsubscribe");
  pSub->Uninitialize();
  pPub->Uninitialize();
  module.DestroyObject(L"VexaPSEndPoint", pSub);
  module.DestroyObject(L"VexaPSEndPoint", pPub);
}

void CheckMessageRequest(const SModule& module) {
  IVexaMREndPoint* pResp = static_cast<IVexaMREndPoint*>(module.CreateObject(L"VexaMREndPoint"));
  IVexaMREndPoint* pReq = static_cast<IVexaMREndPoint*>(module.CreateObject(L"VexaMREndPoint"));
  Check(pResp != nullptr && pReq != nullptr, "CreateObject gives message-request endpoints");
  if (pResp == nullptr || pReq == nullptr) return;
  CResponder responder;
  // Set before Receive, since the handler replies through it.
  responder.pEndpoint = pResp;
  CReplyCallback replyCallback;
  int nHandlerContext = 0;
  int nReplyContext = 0;
  CheckResult(pResp->Initialize(), VEXAEP_OK, "responder Initialize");
  CheckResult(pReq->Initialize(), VEXAEP_OK, "requester Initialize");
  CheckResult(pResp->Receive(kService, &responder, &nHandlerContext), VEXAEP_OK, "Receive");

  VEXAEP_RESULT nReplyRet = 0;
  unsigned char* pReply = nullptr;
  VEXAEP_DWORD dwReplyLen = 0;
  CheckResult(pReq->SyncSend(kService, Bytes("ping"), 4, &nReplyRet, &pReply, &dwReplyLen, 20000),
              VEXAEP_OK, "SyncSend");
  // The responder replies with result 7 and "re:" before the request, so "ping" must come back as
  // the seven bytes "re:ping".
  Check(nReplyRet == 7 && pReply != nullptr && SameText(pReply, dwReplyLen, "re:ping"),
        "SyncSend gives the responder's result and reply");
  // The reply buffer is the module's and goes back through Release on the endpoint that received
  // it.
  if (pReply != nullptr) CheckResult(pReq->Release(pReply), VEXAEP_OK, "Release of the reply");
  Check(Load(&responder.requests.nCount) == 1 &&
            SameText(responder.requests.aItems[0].abData, responder.requests.aItems[0].dwLen,
                     "ping") &&
            SameGuid(responder.requests.aItems[0].guid, kService) &&
            responder.requests.aItems[0].pContext == &nHandlerContext &&
            responder.requests.aItems[0].pReplyCtx != nullptr,
        "the handler gets the request, the ID, its context and a reply context");
  CheckResult(responder.nReplyResults[0], VEXAEP_OK, "Reply");

  CheckResult(pReq->AsynSend(kService, Bytes("ask"), 3, &replyCallback, &nReplyContext), VEXAEP_OK,
              "AsynSend with callback");
  // The reply comes through the callback after the send, so the recorder may be read only once its
  // count has risen.
  Check(WaitFor(&replyCallback.recorder.nCount, 1), "the reply callback is called");
  if (Load(&replyCallback.recorder.nCount) >= 1) {
    const SDelivery& item = replyCallback.recorder.aItems[0];
    Check(item.nRet == 7 && SameText(item.abData, item.dwLen, "re:ask") &&
              item.pContext == &nReplyContext,
          "the reply callback gets result, reply and context");
  }

  CheckResult(pReq->AsynSend(kService, Bytes("note"), 4), VEXAEP_OK, "AsynSend one-way");
  Check(WaitFor(&responder.oneWay.nCount, 1), "the one-way message arrives");
  if (Load(&responder.oneWay.nCount) >= 1) {
    const SDelivery& item = responder.oneWay.aItems[0];
    Check(SameText(item.abData, item.dwLen, "note") && item.pContext == &nHandlerContext,
          "the one-way message is byte-exact, with the handler's context");
  }
  // The two are "ping" and "ask"; "note" has no reply context and was counted in oneWay.
  Check(Load(&responder.requests.nCount) == 2, "exactly two requests reach the handler");

  // The handler is withdrawn and both endpoints shut down before they are destroyed, because
  // responder and replyCallback live on this stack frame.
  pResp->Unreceive(kService);
  pReq->Uninitialize();
  pResp->Uninitialize();
  module.DestroyObject(L"VexaMREndPoint", pReq);
  module.DestroyObject(L"VexaMREndPoint", pResp);
}

// A subscriber that throws out of its first delivery: the module contains
// it, the host's frames are unwound, the next delivery arrives.
void CheckThrowingSubscriber(const SModule& module) {
  SThrowStats stats = {};
  ISubscribeCallback* pThrower = NewThrowingSubscriber(&stats);
  // The mingw-w64 host returns null here, so running it in "throw" mode counts as a failure.
  Check(pThrower != nullptr, "this host's compiler builds a throwing subscriber");
  if (pThrower == nullptr) return;
  IVexaPSEndPoint* pPub = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
  IVexaPSEndPoint* pSub = static_cast<IVexaPSEndPoint*>(module.CreateObject(L"VexaPSEndPoint"));
  if (pPub != nullptr && pSub != nullptr) {
    // Neither endpoint is initialized by a call here: after InitializeDll, Subscribe and Publish
    // are expected to succeed without it.
    CheckResult(pSub->Subscribe(kTopic, pThrower, nullptr), VEXAEP_OK, "Subscribe the thrower");
    CheckResult(pPub->Publish(kTopic, Bytes("throw"), 5), VEXAEP_OK, "Publish what throws");
    CheckResult(pPub->Publish(kTopic, Bytes("after"), 5), VEXAEP_OK, "Publish after it");
    Check(WaitFor(&stats.nDelivered, 1), "the delivery after the throw arrives");
    Check(Load(&stats.nThrown) == 1, "the subscriber threw once");
    // One count comes from the frame left by the throw, the other from the delivery that returned
    // normally.
    Check(Load(&stats.nUnwound) == 2, "the host's frames were unwound (and the next returned)");
    Check(Load(&stats.nThrownDestroyed) == 1, "the thrown object was destroyed");
    pSub->Uninitialize();
    pPub->Uninitialize();
  }
  module.DestroyObject(L"VexaPSEndPoint", pSub);
  module.DestroyObject(L"VexaPSEndPoint", pPub);
  // Last, when both endpoints are gone and no subscription can reach the object; slot 0 with the
  // free bit destroys it and releases its memory.
  CallSlot<void*>(pThrower, 0, 1u);
}

bool ModeIs(const wchar_t* pwszWant) {
  wchar_t wszMode[32] = {};
  unsigned long dwLen = GetEnvironmentVariableW(L"VEXA_HOST_MODE", wszMode, 32);
  if (dwLen == 0 || dwLen >= 32) return false;
  // Ends at the first difference or at a common terminator. "throw" against "throws" differs at
  // index 5, zero against 's', so neither string is read past its end.
  for (unsigned long i = 0;; ++i) {
    if (wszMode[i] != pwszWant[i]) return false;
    if (wszMode[i] == 0) return true;
  }
}

}  // namespace

int RunHostScenario() {
  SModule module;
  if (!LoadModule(&module)) {
    Print("FAIL: the module named by VEXA_HOST_MODULE does not load\n");
    return 1;
  }
  // Any value other than "throw", and a missing variable too, runs the full scenario.
  const bool bThrow = ModeIs(L"throw");
  if (!bThrow) {
    CheckCallbackSlots();
    // Must run before InitializeDll: the results it expects are those of a module without a bus.
    CheckEndpointsWithoutBus(module);
  }
  const VEXAEP_RESULT nInit = module.InitializeDll(nullptr);
  CheckResult(nInit, VEXAEP_OK, "InitializeDll");
  if (nInit == VEXAEP_OK) {
    if (bThrow) {
      CheckThrowingSubscriber(module);
    } else {
      CheckPublishSubscribe(module);
      CheckMessageRequest(module);
    }
    module.UninitializeDll();
  }
  // Comes after all endpoints are destroyed and the module is uninitialized, since their code is
  // unmapped with the library.
  FreeLibrary(module.hModule);
  // HostAbiTest.cpp looks for the first text and for the absence of "FAIL" in this output, so a
  // change of wording here must be made there too.
  Print(g_nFailures == 0 ? "host scenario: all checks passed\n" : "host scenario: FAILED\n");
  return g_nFailures;
}
