// Deferred calls: what a DPC is to the stand-in. A call is queued at most once until it runs; the
// thread that queued it runs it at dispatch level as soon as that thread's level drops below
// dispatch level (at once when it is below already), as a processor runs the DPCs queued on it.
// One call runs in one thread at a time: queued again while it runs, it runs again in the thread
// that runs it, once that run has finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace sim::kernel {

class DeferredCall {
public:
    DeferredCall() = default;
    DeferredCall(const DeferredCall &) = delete;
    DeferredCall &operator=(const DeferredCall &) = delete;

    // False when the call is queued already.
    bool queue();
    // Takes the call off its queue; true when it was queued. With wait, returns once no run is in
    // progress; a call that waits for its own run stops the machine.
    bool cancel(bool wait);

protected:
    ~DeferredCall() = default;
    virtual void run() = 0;
    // The owner is kept alive while the call sits on a thread's queue.
    virtual void hold() = 0;
    virtual void release() = 0;

private:
    friend void run_deferred_calls();
    static constexpr uint32_t kQueued = 1, kRunning = 2, kWaited = 4;
    void run_queued();
    std::atomic<uint32_t> state_{0};
    std::atomic<std::thread::id> runner_{};
};

// True when calls wait on this thread's queue.
bool deferred_calls_pending();
// Runs this thread's queued calls at dispatch level; the caller is at dispatch level.
void run_deferred_calls();

}  // namespace sim::kernel
