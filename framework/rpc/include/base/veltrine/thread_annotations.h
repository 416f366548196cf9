#pragma once

// Lock rules stated in the types, for clang's -Wthread-safety: which mutex
// guards a member, which functions expect it held or take it themselves.
// They compile to nothing; under compilers without the analysis (GCC) they
// are empty. Prefixed because public headers carry them into hosts, which
// may define the short names for their own annotations.

#if defined(__clang__)
#define VELTRINE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTRINE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (the text names its kind in diagnostics).
#define VELTRINE_CAPABILITY(kind) VELTRINE_THREAD_ANNOTATION(capability(kind))
// An object that holds a lock for its lifetime.
#define VELTRINE_SCOPED_CAPABILITY VELTRINE_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with `lock` held.
#define VELTRINE_GUARDED_BY(lock) VELTRINE_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer points to is used only with `lock` held.
#define VELTRINE_PT_GUARDED_BY(lock) VELTRINE_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller holds the lock(s).
#define VELTRINE_REQUIRES(...) VELTRINE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold them (the function takes them itself).
#define VELTRINE_EXCLUDES(...) VELTRINE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes, tries to take or releases the lock(s): the object's
// own when none is named.
#define VELTRINE_ACQUIRE(...) VELTRINE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELTRINE_TRY_ACQUIRE(...) VELTRINE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELTRINE_RELEASE(...) VELTRINE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// The function checks (in debug builds) that the lock is held, and the
// analysis takes it as held from the call on: for a lock it cannot tie to
// the one the caller took (the same mutex reached another way).
#define VELTRINE_ASSERT_CAPABILITY(x) VELTRINE_THREAD_ANNOTATION(assert_capability(x))

// Where the analysis cannot follow the code; each use says why.
#define VELTRINE_NO_THREAD_SAFETY_ANALYSIS VELTRINE_THREAD_ANNOTATION(no_thread_safety_analysis)
