// The simulated hardware's own threads (a bus, a board's engine) take the interrupts that their
// work raises: once they have let go of the board's lock, they run the interrupt handler
// themselves, as an interrupt is taken by the processor it reaches, instead of waking the board's
// interrupt thread for it. A register access of the driver never takes an interrupt in the
// accessing thread: without a scope in the thread, a due interrupt goes to the interrupt thread.
#pragma once

#include <cstddef>

namespace sim::board {

class BoardInterrupts {
public:
    // Runs the handler while an interrupt is due; called without the board's lock.
    virtual void deliver_raised() = 0;

protected:
    ~BoardInterrupts() = default;
};

class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();  // delivers what is still due
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

    // Takes the interrupts raised so far; the caller holds no board's lock.
    void deliver();
    bool pending() const { return count_ > 0; }
    // Notes a board whose interrupt became due; false when this thread has no scope (or no room),
    // so the board's interrupt thread must take it.
    static bool note(BoardInterrupts *board);

private:
    static constexpr size_t kBoards = 8;
    InterruptScope *outer_;
    BoardInterrupts *boards_[kBoards];
    size_t count_ = 0;
};

}  // namespace sim::board
