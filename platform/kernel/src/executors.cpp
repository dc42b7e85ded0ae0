// Threads in which the stand-in runs framework callbacks at passive level: a pool of workers that
// grows while every worker is busy, like the platform's system worker threads. It lives for the
// rest of the process; work still queued when the process exits runs before its static objects
// are destroyed. DPCs run in the threads that queue them (deferred_call.h).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "k719sim/wdf_control.h"
#include "kernel_internal.h"
#include "lock_check.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {

thread_local bool t_in_worker = false;

// A process that exits while work is queued (a removal deferred to the last close, a purge's
// callback) would otherwise run it beside the destruction of the static objects it uses.
constexpr auto kExitDrainLimit = std::chrono::seconds(60);  // an exit never hangs for good
void drain_at_exit();
std::once_flag g_exit_drain;

class WorkQueue {
public:
    WorkQueue(KIRQL level, bool single) : level_(level), single_(single) {}

    void push(std::function<void()> item) {
        // Registered at the first work, so it runs before every static object made until then
        // (all of those that work can reach) is destroyed.
        std::call_once(g_exit_drain, [] { std::atexit(drain_at_exit); });
        sim::LockGuard<sim::Mutex> guard(lock_);
        if (count_ == items_.size()) grow();
        items_[(head_ + count_) % items_.size()] = std::move(item);
        ++count_;
        if (idle_ > 0) {
            wake_.notify_one();
        } else if (!single_ || threads_ == 0) {
            ++threads_;
            std::thread([this]() K719_REQUIRES(lock_) { run(); }).detach();
        }
    }

    void wait_idle() {
        sim::UniqueLock<sim::Mutex> guard(lock_);
        done_.wait(guard.native(), [this]() K719_REQUIRES(lock_) { return count_ == 0 && busy_ == 0; });
    }

    bool wait_idle_until(std::chrono::steady_clock::time_point deadline) {
        sim::UniqueLock<sim::Mutex> guard(lock_);
        return done_.wait_until(guard.native(), deadline, [this]() K719_REQUIRES(lock_) { return count_ == 0 && busy_ == 0; });
    }

private:
    void run() {
        t_in_worker = true;
        KIRQL old;
        KeRaiseIrql(level_, &old);
        sim::UniqueLock<sim::Mutex> guard(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(guard.native(), [this]() K719_REQUIRES(lock_) { return count_ != 0; });
            --idle_;
            auto item = std::move(items_[head_]);
            items_[head_] = nullptr;
            head_ = (head_ + 1) % items_.size();
            --count_;
            ++busy_;
            guard.unlock();
            {
                const lock_check::CallbackScope work(lock_check::kWorkItem);
                item();
            }
            if (KeGetCurrentIrql() != level_)
                bugcheck(IRQL_NOT_LESS_OR_EQUAL, "callback returned at another level", KeGetCurrentIrql(), level_);
            guard.lock();
            --busy_;
            if (count_ == 0 && busy_ == 0) done_.notify_all();
        }
    }

    // With the lock held, when every slot holds an item: the ring doubles, keeping their order.
    void grow() K719_REQUIRES(lock_) {
        std::vector<std::function<void()>> bigger(items_.empty() ? 16 : 2 * items_.size());
        for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(items_[(head_ + i) % items_.size()]);
        items_.swap(bigger);
        head_ = 0;
    }

    const KIRQL level_;
    const bool single_;
    sim::Mutex lock_;
    std::condition_variable wake_, done_;
    // Queued items, oldest at head_, in a ring that keeps its size once grown: a queue that gives
    // a block back whenever it empties one would take a new one every few items, and a timer
    // routine queued every period must not take heap blocks.
    std::vector<std::function<void()>> items_ K719_GUARDED_BY(lock_);
    size_t head_ K719_GUARDED_BY(lock_) = 0;
    size_t count_ K719_GUARDED_BY(lock_) = 0;
    int threads_ K719_GUARDED_BY(lock_) = 0;
    int idle_ K719_GUARDED_BY(lock_) = 0;
    int busy_ K719_GUARDED_BY(lock_) = 0;
};

WorkQueue &passive_queue() {
    static WorkQueue *q = new WorkQueue(PASSIVE_LEVEL, false);
    return *q;
}

void drain_at_exit() {
    // A worker that ends the process cannot wait for itself.
    if (t_in_worker) return;
    const auto deadline = std::chrono::steady_clock::now() + kExitDrainLimit;
    // Work may queue further work; settle twice.
    for (int i = 0; i < 2; ++i)
        if (!passive_queue().wait_idle_until(deadline)) return;
}

}  // namespace

void passive_worker_queue(std::function<void()> item) { passive_queue().push(std::move(item)); }

}  // namespace sim::kernel

namespace sim::wdf {
void drain() {
    // Work may queue further work; settle twice.
    for (int i = 0; i < 2; ++i) sim::kernel::passive_queue().wait_idle();
}
}  // namespace sim::wdf
