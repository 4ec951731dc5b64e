// Calls into host code: the subscribers, receive handlers and reply
// callbacks that a host hands to an endpoint.
//
// On Windows the host may be built with another C++ run time than the
// module's: an MSVC host throws through the system's structured exceptions,
// which the module's own catch clauses never see, so such an exception would
// end the process. HostCall::Invoke runs the call inside a structured-
// exception frame of its own: an exception of error severity that escapes
// the host stops there (the host's frames unwound, as the system unwinds for
// any handler that takes an exception) and leaves Invoke as a
// HostCall::CHostException, which unwinds the endpoint's lock guards on its
// way to the dispatcher's catch. Exceptions of the module's own run time
// come out of Invoke unchanged.
//
// Elsewhere host and module share one C++ run time and Invoke is the call.
#pragma once

#include <exception>

namespace HostCall {

// What leaves Invoke when a structured exception escaped the host.
class CHostException : public std::exception {
 public:
  explicit CHostException(unsigned long ulCode) : m_ulCode(ulCode) {}
  const char* what() const noexcept override { return "exception in host code"; }
  // The exception's code, e.g. 0xE06D7363 for an MSVC C++ exception.
  unsigned long Code() const { return m_ulCode; }

 private:
  unsigned long m_ulCode;
};

#if defined(_WIN32)
// Runs pfnCall(pv) inside the frame. False, with the exception's code in
// *pulCode, when an exception was stopped there; pfnCall must not let an
// exception of the module's run time out.
bool RunInHostFrame(void (*pfnCall)(void*), void* pv, unsigned long* pulCode);

template <class F>
void Invoke(F&& fnCall) {
  struct SCall {
    F* pfnCall;
    std::exception_ptr spThrown;
  } call{&fnCall, nullptr};
  unsigned long ulCode = 0;
  const bool bReturned = RunInHostFrame(
      [](void* pv) {
        SCall* pCall = static_cast<SCall*>(pv);
        try {
          (*pCall->pfnCall)();
        } catch (...) {
          pCall->spThrown = std::current_exception();
        }
      },
      &call, &ulCode);
  if (call.spThrown) std::rethrow_exception(call.spThrown);
  if (!bReturned) throw CHostException(ulCode);
}
#else
template <class F>
void Invoke(F&& fnCall) {
  fnCall();
}
#endif

}  // namespace HostCall
