// Clang's thread-safety analysis for the stand-ins. A lock is declared with the type it is
// (sim::Mutex, sim::PiMutex, ...); what it guards says so with K719_GUARDED_BY, and a function
// that must be called with a lock held with K719_REQUIRES. The Clang build with -Wthread-safety
// then rejects a guarded field touched without its lock. Other compilers see none of it.
#pragma once

#if defined(__clang__)
#define K719_TSA(x) __attribute__((x))
#else
#define K719_TSA(x)
#endif

#define K719_CAPABILITY(name) K719_TSA(capability(name))
#define K719_SCOPED_CAPABILITY K719_TSA(scoped_lockable)
#define K719_GUARDED_BY(lock) K719_TSA(guarded_by(lock))
#define K719_PT_GUARDED_BY(lock) K719_TSA(pt_guarded_by(lock))
#define K719_ACQUIRED_BEFORE(...) K719_TSA(acquired_before(__VA_ARGS__))
#define K719_ACQUIRED_AFTER(...) K719_TSA(acquired_after(__VA_ARGS__))
#define K719_REQUIRES(...) K719_TSA(requires_capability(__VA_ARGS__))
#define K719_ACQUIRE(...) K719_TSA(acquire_capability(__VA_ARGS__))
#define K719_RELEASE(...) K719_TSA(release_capability(__VA_ARGS__))
#define K719_TRY_ACQUIRE(...) K719_TSA(try_acquire_capability(__VA_ARGS__))
#define K719_EXCLUDES(...) K719_TSA(locks_excluded(__VA_ARGS__))
#define K719_ASSERT_HELD(lock) K719_TSA(assert_capability(lock))
#define K719_RETURN_CAPABILITY(lock) K719_TSA(lock_returned(lock))
// For the few places the analysis cannot follow (a lock taken in one function and let go in
// another); the comment beside it says why the access is safe.
#define K719_NO_THREAD_SAFETY_ANALYSIS K719_TSA(no_thread_safety_analysis)
