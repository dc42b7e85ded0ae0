// Threads in which the stand-in runs framework callbacks at passive level: a pool of workers that
// grows while every worker is busy, like the platform's system worker threads. It lives for the
// rest of the process. DPCs run in the threads that queue them (deferred_call.h).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "k719sim/wdf_control.h"
#include "kernel_internal.h"

namespace sim::kernel {
namespace {

class WorkQueue {
public:
    WorkQueue(KIRQL level, bool single) : level_(level), single_(single) {}

    void push(std::function<void()> item) {
        std::lock_guard<std::mutex> guard(lock_);
        items_.push_back(std::move(item));
        if (idle_ > 0) {
            wake_.notify_one();
        } else if (!single_ || threads_ == 0) {
            ++threads_;
            std::thread([this] { run(); }).detach();
        }
    }

    void wait_idle() {
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [this] { return items_.empty() && busy_ == 0; });
    }

private:
    void run() {
        KIRQL old;
        KeRaiseIrql(level_, &old);
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(guard, [this] { return !items_.empty(); });
            --idle_;
            auto item = std::move(items_.front());
            items_.pop_front();
            ++busy_;
            guard.unlock();
            item();
            if (KeGetCurrentIrql() != level_)
                bugcheck(IRQL_NOT_LESS_OR_EQUAL, "callback returned at another level", KeGetCurrentIrql(), level_);
            guard.lock();
            --busy_;
            if (items_.empty() && busy_ == 0) done_.notify_all();
        }
    }

    const KIRQL level_;
    const bool single_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<std::function<void()>> items_;
    int threads_ = 0, idle_ = 0, busy_ = 0;
};

WorkQueue &passive_queue() {
    static WorkQueue *q = new WorkQueue(PASSIVE_LEVEL, false);
    return *q;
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
