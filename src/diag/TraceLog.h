// The module's one log call. Every line goes to standard output and, while
// the product's logging library runs, to its logging object as well.
//
// TraceLog(function, file, line, level, format, ...): the format is a wide
// printf format in the Windows convention ("%s" is a wide string); a null
// format writes nothing. Safe from any thread; never fails towards the caller.
//
// Line layout: "[TID:<id>][ORSK_LOG]" then, for level 0 with a function name,
// "[<function>]", then the message; standard output gets a trailing line
// break when the message has none.
//
// Failure lines (level 2 and above) are on standard output, with every line
// logged before them, when the call returns; other lines are written out by
// the log's writer soon after (diag/LogQueue.h). TraceLogStatus writes the
// same line as TraceLog but never waits: for the few lines of level 3 that
// report no failure (a thread's stop, a count).
//
// VEXA_LOG(level, format, ...) supplies the qualified function name (e.g.
// "CVexaEPProxy::Run"), the source file's base name without extension and the
// line, all fixed at compile time; VEXA_LOG_STATUS does the same for
// TraceLogStatus.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/win32.h"

void TraceLog(const char* pszFunction, const char* pszFile, uint32_t nLine, uint32_t nLevel,
              const WCHAR* pwszFormat, ...);
void TraceLogStatus(const char* pszFunction, const char* pszFile, uint32_t nLine, uint32_t nLevel,
                    const WCHAR* pwszFormat, ...);

namespace vexa_log_detail {

// Fixed-size name text computed at compile time.
template <size_t N>
struct Name {
  char text[N + 1];
};

constexpr size_t Length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// The qualified name inside a pretty function signature:
// "int32_t CVexaEPProxy::Publish(const GUID&)" -> "CVexaEPProxy::Publish".
constexpr size_t QualifiedEnd(const char* s) {
  size_t depth = 0;
  for (size_t i = 0; s[i] != '\0'; ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>' && depth > 0) --depth;
    if (s[i] == '(' && s[i + 1] == 'a') {  // "(anonymous namespace)::"
      while (s[i] != ')' && s[i] != '\0') ++i;
      continue;
    }
    if (s[i] == '(' && s[i + 1] == '*') continue;  // a function-pointer result type
    if (s[i] == '(' && depth == 0) return i;
  }
  return Length(s);
}
constexpr bool StartsWith(const char* s, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i)
    if (s[i] != prefix[i]) return false;
  return true;
}
// A function of file scope is named without its unnamed namespace, as g++
// ("{anonymous}::") and clang ("(anonymous namespace)::") spell it.
constexpr size_t SkipUnnamedNamespace(const char* s, size_t begin) {
  if (StartsWith(s + begin, "{anonymous}::")) return begin + Length("{anonymous}::");
  if (StartsWith(s + begin, "namespace)::") && begin >= Length("(anonymous ") &&
      StartsWith(s + begin - Length("(anonymous "), "(anonymous "))
    return begin + Length("namespace)::");
  return begin;
}
constexpr size_t QualifiedBegin(const char* s) {
  size_t end = QualifiedEnd(s);
  size_t depth = 0;
  for (size_t i = end; i > 0; --i) {
    char c = s[i - 1];
    if (c == '>') ++depth;
    if (c == '<' && depth > 0) --depth;
    if ((c == ' ' || c == '*' || c == '&') && depth == 0) return SkipUnnamedNamespace(s, i);
  }
  return SkipUnnamedNamespace(s, 0);
}
// "src/bus/VexaEPProxy.cpp" -> "VexaEPProxy".
constexpr size_t StemBegin(const char* s) {
  size_t begin = 0;
  for (size_t i = 0; s[i] != '\0'; ++i)
    if (s[i] == '/' || s[i] == '\\') begin = i + 1;
  return begin;
}
constexpr size_t StemEnd(const char* s) {
  size_t end = Length(s);
  for (size_t i = StemBegin(s); s[i] != '\0'; ++i)
    if (s[i] == '.') return i;
  return end;
}

template <size_t N>
constexpr Name<N> Slice(const char* s, size_t begin) {
  Name<N> out{};
  for (size_t i = 0; i < N; ++i) out.text[i] = s[begin + i];
  out.text[N] = '\0';
  return out;
}

}  // namespace vexa_log_detail

#define VEXA_LOG_AS(pfnLog, nLevel, ...)                                                   \
  do {                                                                                     \
    static constexpr auto vexa_fn_ =                                                       \
        ::vexa_log_detail::Slice< ::vexa_log_detail::QualifiedEnd(__PRETTY_FUNCTION__) -   \
                                  ::vexa_log_detail::QualifiedBegin(__PRETTY_FUNCTION__)>( \
            __PRETTY_FUNCTION__, ::vexa_log_detail::QualifiedBegin(__PRETTY_FUNCTION__));  \
    static constexpr auto vexa_file_ =                                                     \
        ::vexa_log_detail::Slice< ::vexa_log_detail::StemEnd(__FILE__) -                   \
                                  ::vexa_log_detail::StemBegin(__FILE__)>(                 \
            __FILE__, ::vexa_log_detail::StemBegin(__FILE__));                             \
    pfnLog(vexa_fn_.text, vexa_file_.text, __LINE__, (nLevel), __VA_ARGS__);               \
  } while (0)

#define VEXA_LOG(nLevel, ...) VEXA_LOG_AS(::TraceLog, nLevel, __VA_ARGS__)
#define VEXA_LOG_STATUS(nLevel, ...) VEXA_LOG_AS(::TraceLogStatus, nLevel, __VA_ARGS__)
