// Spin locks that exclude the board's interrupt on this processor when the device's interrupt
// level is above dispatch level, so that threads and the interrupt routine can share them.
#include "osif.h"

NTSTATUS osif_spinlock_init(POSIF_SPINLOCK lock) {
    lock->lock = 0;
    return STATUS_SUCCESS;
}

NTSTATUS osif_spinlock_acquire(POSIF_SPINLOCK lock) {
    KIRQL old;
    if (osif_device_irql > DISPATCH_LEVEL) {
        KeRaiseIrql(osif_device_irql, &old);
        while (InterlockedBitTestAndSet64(&lock->lock, 0)) {
            while (ReadNoFence64(&lock->lock) == 1) YieldProcessor();
        }
    } else {
        KeAcquireSpinLock(reinterpret_cast<PKSPIN_LOCK>(&lock->lock), &old);
    }
    lock->irql = old;
    return STATUS_SUCCESS;
}

NTSTATUS osif_spinlock_release(POSIF_SPINLOCK lock) {
    // The saved level is read while the lock is still held: once the word is clear another
    // processor's acquire may overwrite it.
    KIRQL old = lock->irql;
    if (osif_device_irql > DISPATCH_LEVEL) {
        InterlockedExchange64(&lock->lock, 0);
        KeLowerIrql(old);
    } else {
        KeReleaseSpinLock(reinterpret_cast<PKSPIN_LOCK>(&lock->lock), old);
    }
    return STATUS_SUCCESS;
}
