// Clang thread-safety annotations; empty on other compilers. Each macro is
// defined only when no other header has defined it already.
#pragma once

#ifndef VEXA_THREAD_ANNOTATION
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define VEXA_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VEXA_THREAD_ANNOTATION
// Also the fallback for a clang that lacks guarded_by; annotated declarations then compile as if
// unmarked.
#define VEXA_THREAD_ANNOTATION(x)
#endif
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) VEXA_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY VEXA_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) VEXA_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
// Covers the data a pointer points to, not the pointer itself, which needs GUARDED_BY.
#define PT_GUARDED_BY(x) VEXA_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRE
// Without an argument it means the object itself, as on CGenLock::Lock; a guard's constructor
// names its parameter instead.
#define ACQUIRE(...) VEXA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) VEXA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) VEXA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) VEXA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) VEXA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES
// The caller holds the lock on entry and still on return, which is why CCondVar::Wait can carry it
// although it sleeps unlocked.
#define REQUIRES(...) VEXA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) VEXA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ASSERT_CAPABILITY
// After the call the analysis takes the lock as held, without an acquisition.
#define ASSERT_CAPABILITY(x) VEXA_THREAD_ANNOTATION(assert_capability(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
// Skips the function's own body only; its callers are still checked.
#define NO_THREAD_SAFETY_ANALYSIS VEXA_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
