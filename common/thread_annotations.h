// The attributes of clang's thread-safety analysis (-Wthread-safety), as macros: a member
// marked GUARDED_BY(m) may only be touched while m is held, a function marked REQUIRES(m) only
// called with m held, one marked EXCLUDES(m) only without it. The clang build of the test
// command (scripts/test.sh, stage "threads") checks every use at compile time; other compilers
// see nothing. The mutex and lock these attributes understand are in common/annotated_mutex.h.
// Used by the headers of every class that keeps state under a mutex; no run-time cost.
#pragma once

#if defined(__clang__)
#define SEGUP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SEGUP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SEGUP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SEGUP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SEGUP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SEGUP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) SEGUP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SEGUP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SEGUP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SEGUP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) SEGUP_THREAD_ANNOTATION(lock_returned(x))
// For code that the analysis cannot follow; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS SEGUP_THREAD_ANNOTATION(no_thread_safety_analysis)
