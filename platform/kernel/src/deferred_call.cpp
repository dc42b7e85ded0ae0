#include "deferred_call.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "kernel_internal.h"
#include "lock_check.h"

namespace sim::kernel {
namespace {

// This thread's queue: calls in the order they were queued. A call cancelled and queued again may
// stand on two queues; whichever thread comes to it first runs it, the other passes it by.
// Plain data in the thread's own storage, so that no thread takes a heap block for it when it
// first queues a call (an interrupt on the frame path): only a queue longer than kInline calls
// takes one, given back once the queue has run.
struct ThreadQueue {
    static constexpr size_t kInline = 64;
    DeferredCall *inline_calls[kInline];
    DeferredCall **calls = nullptr;  // inline_calls, or the longer block of the heap
    size_t capacity = 0;
    size_t size = 0;
    size_t next = 0;

    void push(DeferredCall *c) {
        if (!calls) {
            calls = inline_calls;
            capacity = kInline;
        }
        if (size == capacity) {
            auto **longer = static_cast<DeferredCall **>(std::malloc(2 * capacity * sizeof(DeferredCall *)));
            if (!longer) throw std::bad_alloc();
            std::copy_n(calls, size, longer);
            if (calls != inline_calls) std::free(calls);
            calls = longer;
            capacity *= 2;
        }
        calls[size++] = c;
    }
    void clear() {
        if (calls != inline_calls) std::free(calls);
        calls = nullptr;
        capacity = size = next = 0;
    }
};
thread_local ThreadQueue t_queue;

}  // namespace

bool deferred_calls_pending() { return t_queue.next < t_queue.size; }

bool DeferredCall::queue() {
    uint32_t s = state_.load(std::memory_order_acquire);
    do {
        if (s & kQueued) return false;
    } while (!state_.compare_exchange_weak(s, s | kQueued, std::memory_order_acq_rel, std::memory_order_acquire));
    if (s & kRunning) return true;  // the thread that runs it runs it again
    hold();
    t_queue.push(this);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeLowerIrql(old);  // runs the queue
    }
    return true;
}

bool DeferredCall::cancel(bool wait) {
    const uint32_t before = state_.fetch_and(~kQueued, std::memory_order_acq_rel);
    if (wait) {
        if (runner_.load(std::memory_order_acquire) == std::this_thread::get_id())
            bugcheck(WDF_VIOLATION, "DPC waits for itself to finish");
        uint32_t s = state_.load(std::memory_order_acquire);
        while (s & kRunning) {
            if (!(s & kWaited) && !state_.compare_exchange_weak(s, s | kWaited, std::memory_order_acq_rel,
                                                                 std::memory_order_acquire))
                continue;
            state_.wait(s | kWaited, std::memory_order_acquire);
            s = state_.load(std::memory_order_acquire);
        }
    }
    return (before & kQueued) != 0;
}

void DeferredCall::run_queued() {
    uint32_t s = state_.load(std::memory_order_acquire);
    do {
        if (!(s & kQueued) || (s & kRunning)) return;  // cancelled, or runs elsewhere and reruns there
    } while (!state_.compare_exchange_weak(s, (s & ~kQueued) | kRunning, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    for (;;) {
        runner_.store(std::this_thread::get_id(), std::memory_order_release);
        {
            const lock_check::CallbackScope dpc(lock_check::kDpc);
            run();
        }
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
            bugcheck(IRQL_NOT_LESS_OR_EQUAL, "DPC returned at another level", KeGetCurrentIrql(), DISPATCH_LEVEL);
        runner_.store(std::thread::id{}, std::memory_order_release);
        s = state_.load(std::memory_order_acquire);
        for (;;) {
            if (s & kQueued) {
                // Queued again while it ran: it runs once more here.
                if (state_.compare_exchange_weak(s, s & ~kQueued, std::memory_order_acq_rel, std::memory_order_acquire))
                    break;
                continue;
            }
            if (state_.compare_exchange_weak(s, s & ~(kRunning | kWaited), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                if (s & kWaited) state_.notify_all();
                return;
            }
        }
    }
}

void run_deferred_calls() {
    ThreadQueue &q = t_queue;
    while (q.next < q.size) {
        DeferredCall *c = q.calls[q.next++];
        c->run_queued();
        c->release();
    }
    q.clear();
}

}  // namespace sim::kernel
