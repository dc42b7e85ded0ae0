// The lock checker: what the platform's driver verifier does for a driver's locks, in every build
// but a release build (K719_LOCK_CHECK).
//
// Every fast mutex, spin lock and interrupt lock a thread takes goes on that thread's list of held
// locks. Locks fall into classes: a class is the line that initialised its locks (the caller of
// ExInitializeFastMutex, KeInitializeSpinLock, WdfInterruptCreate), so that the mutexes of every
// net made by one line are one class, and what is seen of one net holds for all. Whenever a lock
// is taken while others are held, the order of the two classes is kept for the rest of the
// process. The machine stops with a report that names the sites that took the locks when:
// - a lock is taken against an order seen before, directly or through other classes (a
//   deadlock that needs only the wrong timing), or while a lock of its own class is held (two
//   locks of one class have no order of their own: one at a time);
// - a thread releases a lock it does not hold;
// - a callback returns to the platform (a system thread's routine, a DPC, an interrupt service
//   routine, a timer routine, a work item, a request's dispatch or cancel, a plug-and-play
//   callback) with a lock it took still held, or at another level than it was called at;
// - the level is lowered below that of a held spin lock, or a fast mutex is released at a level
//   other than the one its acquisition raised to (out of order);
// - a routine is called above the level it allows (a wait or a fast mutex while a spin lock is
//   held): the report lists the spin locks held.
// A DPC and an interrupt service routine run in whatever thread the platform runs them in: what
// that thread holds has no order with what they take.
//
// The checks of a held lock cost a few loads and stores of the thread's own storage and one load
// per held lock; no heap block is taken. The first sight of an order takes a lock of the checker
// and keeps the stack that took it.
#pragma once

#include <cstdint>

#include "ntddk.h"

#ifndef K719_LOCK_CHECK
#define K719_LOCK_CHECK 0
#endif

namespace sim::kernel::lock_check {

enum class Kind : uint8_t { fast_mutex, spin_lock, interrupt_lock };

// The bug-check code of a report and its first parameter, the rule.
constexpr ULONG kViolation = DRIVER_VERIFIER_DETECTED_VIOLATION;
enum Rule : ULONG_PTR {
    kOrderInverted = 0x1001,
    kSameClass = 0x1002,
    kNotHolder = 0x1003,
    kHeldAtReturn = 0x1004,
    kLevelBelowSpinLock = 0x1005,
    kMutexReleaseLevel = 0x1006,
    kLevelAtReturn = 0x1007,
    kTooMany = 0x1008,
};

// A class: 0 is none (a lock the checker never saw initialised).
using ClassId = uint16_t;

// What a callback is, for its report: "a DPC", "the system thread's routine", ...
struct Callback {
    const char *what;
    // The platform runs it in whatever thread: nothing the thread holds orders with it.
    bool own_context;
};

#if K719_LOCK_CHECK

constexpr bool kEnabled = true;

// The class of the locks initialised at `site`.
ClassId class_of(Kind kind, const void *site);
// Spin locks carry no class of their own: the checker keeps it by address.
void spin_lock_initialised(const void *lock, const void *site);
ClassId spin_lock_class(const void *lock);

// A thread's identity as the holder of a fast mutex (its list of held locks).
void *holder_identity();

// Before a blocking acquisition: checks the order against the held locks and records the lock as
// held. `site` is where the driver called the platform.
void acquire(const void *lock, ClassId cls, Kind kind, const void *site);
// After a successful try: held, but a try cannot wait, so it sets no order.
void tried(const void *lock, ClassId cls, Kind kind, const void *site);
// Before a release: stops when this thread (in this callback's context) does not hold the lock.
// `holder` is the identity of the thread that holds it when known (a fast mutex's owner).
void release(const void *lock, Kind kind, const void *site, const void *holder = nullptr);
// Before the level is lowered to `level`.
void lowering(KIRQL level, const void *site);
// A routine called above the level it allows: reports what the thread holds, then stops.
[[noreturn]] void level_violation(const char *routine, KIRQL level, KIRQL allowed);

// Lives while a callback runs: its return checks that it let go of what it took and left the
// level as it found it.
class CallbackScope {
public:
    explicit CallbackScope(const Callback &callback);
    ~CallbackScope();
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

private:
    const Callback &callback_;
    uint64_t first_seq_;
    uint32_t base_;
    KIRQL level_;
};

#else

constexpr bool kEnabled = false;
inline ClassId class_of(Kind, const void *) { return 0; }
inline void spin_lock_initialised(const void *, const void *) {}
inline ClassId spin_lock_class(const void *) { return 0; }
void *holder_identity();
inline void acquire(const void *, ClassId, Kind, const void *) {}
inline void tried(const void *, ClassId, Kind, const void *) {}
inline void release(const void *, Kind, const void *, const void * = nullptr) {}
inline void lowering(KIRQL, const void *) {}
[[noreturn]] void level_violation(const char *routine, KIRQL level, KIRQL allowed);
class CallbackScope {
public:
    explicit CallbackScope(const Callback &) {}
};

#endif

// The address of the call to it: the site of a lock the platform takes itself.
[[gnu::noinline]] const void *here();

// The callbacks the platform runs.
inline constexpr Callback kSystemThread{"the system thread's routine", true};
inline constexpr Callback kDpc{"a DPC", true};
inline constexpr Callback kInterruptRoutine{"the interrupt service routine", true};
inline constexpr Callback kTimerRoutine{"a timer routine", true};
inline constexpr Callback kWorkItem{"a work item", true};
inline constexpr Callback kRequestDispatch{"a request's dispatch", false};
inline constexpr Callback kRequestCancel{"a request's cancel routine", false};
inline constexpr Callback kFileCall{"a call on a file of the device (create, device control, cancel, close)", false};
inline constexpr Callback kPnpCallback{"a plug-and-play or power callback", false};

}  // namespace sim::kernel::lock_check
