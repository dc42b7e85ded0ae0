// OS layer of the driver: deferred procedures run by dedicated system threads, timers behind a
// replaceable provider table, spin locks that know the device's interrupt level, PCI
// configuration reads and the trace-gated debug print.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "qelcan_globals.h"

typedef struct _CAN_NODE CAN_NODE, *PCAN_NODE;
typedef struct _CARD_TIMER CARD_TIMER, *PCARD_TIMER;

typedef void (*OSIF_ROUTINE)(PVOID argument);

// Framework context of a thread-backed deferred procedure.
typedef struct _OSIF_DPC_CONTEXT {
    OSIF_ROUTINE routine;
    PVOID argument;
    PKTHREAD thread;  // referenced worker thread; none until it runs
    KEVENT trigger_event;
    KEVENT stop_event;
    KEVENT ack_event;
    // Flushes asked for, and the last one whose run has ended: a run ends every flush asked for
    // before it started.
    LONG flush_requested;
    LONG flush_served;
    KEVENT flushed_event;
    UCHAR terminate;
} OSIF_DPC_CONTEXT, *POSIF_DPC_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(OSIF_DPC_CONTEXT, osif_get_dpc_context)

// Framework context of a timer of the OS timer provider.
typedef struct _OSIF_CALLBACK_CONTEXT {
    OSIF_ROUTINE routine;
    PVOID argument;
} OSIF_CALLBACK_CONTEXT, *POSIF_CALLBACK_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(OSIF_CALLBACK_CONTEXT, osif_get_callback_context)

// A timer as its users embed it; only the provider looks inside.
typedef struct _OSIF_TIMER {
    PCARD_TIMER card_timer;  // card provider
    WDFTIMER wdf_timer;      // OS provider
} OSIF_TIMER, *POSIF_TIMER;
static_assert(sizeof(OSIF_TIMER) == 16);

// Timer-provider table: every timer of the driver is made through it.
typedef struct _OSIF_TIMER_OPS {
    NTSTATUS (*timer_create)(POSIF_TIMER timer, OSIF_ROUTINE routine, PVOID argument, PCAN_NODE node);
    NTSTATUS (*timer_destroy)(POSIF_TIMER timer);
    NTSTATUS (*timer_set)(POSIF_TIMER timer, ULONG milliseconds);  // 0 cancels
    NTSTATUS (*timer_remaining)(POSIF_TIMER timer, PULONG milliseconds);
} OSIF_TIMER_OPS, *POSIF_TIMER_OPS;
static_assert(offsetof(OSIF_TIMER_OPS, timer_create) == 0 && offsetof(OSIF_TIMER_OPS, timer_destroy) == 8 &&
              offsetof(OSIF_TIMER_OPS, timer_set) == 16 && offsetof(OSIF_TIMER_OPS, timer_remaining) == 24);

extern OSIF_TIMER_OPS osif_timer_ops;

typedef struct _OSIF_SPINLOCK {
    LONG64 lock;  // bit 0 held
    KIRQL irql;   // level to return to
} OSIF_SPINLOCK, *POSIF_SPINLOCK;

// ---- Deferred procedures ----------------------------------------------------------------------
// The DPC object belongs to `device`, the card device it serves (osif_parent_device when none).
NTSTATUS osif_dpc_create(WDFDPC *dpc, OSIF_ROUTINE routine, PVOID argument, WDFDEVICE device);
NTSTATUS osif_dpc_trigger(WDFDPC dpc);
NTSTATUS osif_dpc_destroy(WDFDPC dpc);
// Returns once every run triggered before the call has ended; no new trigger may come meanwhile
// for the wait to end (the source is stopped first).
void osif_dpc_flush(WDFDPC dpc);
EVT_WDF_DPC osif_dpc_func;
void osif_dpc_thread(PVOID context);

// ---- OS timer provider ---------------------------------------------------------------------
// The timer belongs to the card device of `node`'s card when the node names one, else to
// osif_parent_device.
NTSTATUS osif_timer_create(POSIF_TIMER timer, OSIF_ROUTINE routine, PVOID argument, PCAN_NODE node);
NTSTATUS osif_timer_destroy(POSIF_TIMER timer);
NTSTATUS osif_timer_set(POSIF_TIMER timer, ULONG milliseconds);
NTSTATUS osif_timer_remaining(POSIF_TIMER timer, PULONG milliseconds);
EVT_WDF_TIMER osif_timer_func;
// Card device of a net, for the OS timer provider; null when the node has no card yet.
WDFDEVICE osif_node_device(PCAN_NODE node);

// ---- Spin locks ---------------------------------------------------------------------------
// Spin locks that exclude the board's interrupt on this processor when the device's interrupt
// level is above dispatch level, so that threads and the interrupt routine can share them: the
// processor is raised to that level, then the lock word is taken as a kernel spin lock at that
// level. Always inline, so that the platform sees the line that initialises or takes a lock as
// its site: its lock checks name that line, and tell the locks apart by the line that
// initialised them.
static_assert(sizeof(LONG64) == sizeof(KSPIN_LOCK));

[[gnu::always_inline]] inline NTSTATUS osif_spinlock_init(POSIF_SPINLOCK lock) {
    KeInitializeSpinLock(reinterpret_cast<PKSPIN_LOCK>(&lock->lock));
    return STATUS_SUCCESS;
}

[[gnu::always_inline]] inline NTSTATUS osif_spinlock_acquire(POSIF_SPINLOCK lock) {
    KIRQL old;
    if (osif_device_irql > DISPATCH_LEVEL) {
        KeRaiseIrql(osif_device_irql, &old);
        KeAcquireSpinLockAtDpcLevel(reinterpret_cast<PKSPIN_LOCK>(&lock->lock));
    } else {
        KeAcquireSpinLock(reinterpret_cast<PKSPIN_LOCK>(&lock->lock), &old);
    }
    lock->irql = old;
    return STATUS_SUCCESS;
}

[[gnu::always_inline]] inline NTSTATUS osif_spinlock_release(POSIF_SPINLOCK lock) {
    // The saved level is read while the lock is still held: once the word is clear another
    // processor's acquire may overwrite it.
    const KIRQL old = lock->irql;
    if (osif_device_irql > DISPATCH_LEVEL) {
        KeReleaseSpinLockFromDpcLevel(reinterpret_cast<PKSPIN_LOCK>(&lock->lock));
        KeLowerIrql(old);
    } else {
        KeReleaseSpinLock(reinterpret_cast<PKSPIN_LOCK>(&lock->lock), old);
    }
    return STATUS_SUCCESS;
}

// ---- Fast mutex hold ------------------------------------------------------------------------
// Holds a fast mutex (a net's or one of the card's) from its construction to the end of the
// scope, however the scope is left. unlock() and lock() let go of it for a stretch inside the
// scope (a call or a wait that needs the mutex free); the end of the scope releases it only
// while it is held. A function that lets go of a hold its caller took calls the kernel itself,
// and its declaration says so; taking the mutex back there is an acquisition like any other,
// ordered after every lock the caller still holds. Always inline, so that the platform sees the
// function that holds the guard as the site that takes and releases the mutex.
class OsifMutexGuard {
public:
    [[gnu::always_inline]] explicit OsifMutexGuard(PFAST_MUTEX mutex) : mutex_(mutex) { lock(); }
    [[gnu::always_inline]] ~OsifMutexGuard() {
        if (held_) unlock();
    }
    OsifMutexGuard(const OsifMutexGuard &) = delete;
    OsifMutexGuard &operator=(const OsifMutexGuard &) = delete;
    [[gnu::always_inline]] void lock() {
        ExAcquireFastMutex(mutex_);
        held_ = true;
    }
    [[gnu::always_inline]] void unlock() {
        held_ = false;
        ExReleaseFastMutex(mutex_);
    }

private:
    PFAST_MUTEX mutex_;
    bool held_ = false;
};

// ---- PCI configuration space ------------------------------------------------------------
NTSTATUS osif_pci_cfg_read16(PBUS_INTERFACE_STANDARD bus, ULONG offset, PUSHORT value);
NTSTATUS osif_pci_cfg_read32(PBUS_INTERFACE_STANDARD bus, ULONG offset, PULONG value);

// ---- Trace print ------------------------------------------------------------------------
// Prints when the low eight bits of (osif_trace_mask AND level) equal the level; at most 255
// characters. Returns the number of characters printed.
LONG osif_print(ULONG level, PCSTR format, ...);
// Formats into buffer (size 1 up to 0x7FFFFFFF), truncating; returns the characters written.
LONG osif_snprintf(PCHAR buffer, SIZE_T size, PCSTR format, ...);
