// Work that the simulated hardware hands to the thread that caused it instead of waking a thread
// of its own for it: a frame committed to a bus without wire time is arbitrated and reported by
// the committing thread, as soon as that thread holds no lock of the hardware or the driver (a
// device-control call as it returns, a system thread before it waits). A wake-up of another
// thread costs far more than the work (on a virtual machine, tens of microseconds when the other
// thread is on another processor).
//
// Only threads that promise such a point take handed work (TakesHandedWork); any other thread
// gets false from hand_to_this_thread and wakes the hardware's thread as before.
#pragma once

#include <atomic>
#include <cstddef>

namespace sim {

class HandedWork {
public:
    HandedWork() = default;
    HandedWork(const HandedWork &) = delete;
    HandedWork &operator=(const HandedWork &) = delete;

    // Runs in the thread the work was handed to, which holds no lock then. May hand work again.
    virtual void run_handed() = 0;

protected:
    ~HandedWork() = default;
    // Returns once no thread holds this work any more (ran it, or was never handed it): an owner
    // calls it before it goes, after it stopped handing itself out.
    void wait_until_not_handed() const;

private:
    friend bool hand_to_this_thread(HandedWork &work);
    friend void run_handed_work();
    std::atomic<unsigned> holders_{0};  // threads that hold it, not yet run
};

// While it lives, this thread takes handed work; what is still handed when it goes runs then.
// Nests: only the outermost runs the rest.
class TakesHandedWork {
public:
    TakesHandedWork();
    ~TakesHandedWork();
    TakesHandedWork(const TakesHandedWork &) = delete;
    TakesHandedWork &operator=(const TakesHandedWork &) = delete;
};

// Hands the work to this thread, once however often it is handed before it runs: true when this
// thread takes handed work, false when it does not (or holds too much), and the caller must see
// that the work is done otherwise.
bool hand_to_this_thread(HandedWork &work);
// Runs the work handed to this thread so far, and what that work hands on; called where the
// thread holds no lock of the hardware or the driver.
void run_handed_work();

}  // namespace sim
