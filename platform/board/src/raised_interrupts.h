// The simulated hardware's own threads (a bus, a board's engine, a thread that runs a bus's step
// for the frame it committed) take the interrupts that their work raises: once they have let go
// of the board's lock, they run the interrupt handler themselves, as an interrupt is taken by the
// processor it reaches, instead of waking the board's interrupt thread for it. A register access
// of the driver never takes an interrupt in the accessing thread: without a scope in the thread,
// a due interrupt goes to the interrupt thread.
// A scope that holds flushes (a CAN bus's step) also writes the rings that its work posts to
// host memory once, when the work is done, instead of once per message: the messages of the
// frames of one step reach the ring together, with one move of its counter and one look at the
// interrupt.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::board {

class BoardInterrupts {
public:
    // Runs the handler while an interrupt is due; called without the board's lock.
    virtual void deliver_raised() = 0;
    // Writes the rings' held messages (one bit per ring) to host memory; called without a lock.
    virtual void flush_held(uint32_t rings) = 0;

protected:
    ~BoardInterrupts() = default;
};

class InterruptScope {
public:
    explicit InterruptScope(bool hold_flushes = false);
    ~InterruptScope();  // delivers what is still due
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

    // Writes the held rings, then takes the interrupts raised so far; the caller holds no board's
    // lock.
    void deliver();
    bool pending() const { return count_ > 0; }
    // Notes a board whose interrupt became due; false when this thread has no scope (or no room),
    // so the board's interrupt thread must take it.
    static bool note(BoardInterrupts *board);
    // Holds the write of a ring's messages for the end of the scope; false when this thread has
    // no scope that holds flushes (or no room): the caller writes them now.
    static bool hold_flush(BoardInterrupts *board, unsigned ring);

private:
    static constexpr size_t kBoards = 8;
    struct Entry {
        BoardInterrupts *board;
        bool due;        // its interrupt is due
        uint32_t rings;  // rings whose write is held
    };
    Entry *find_or_add(BoardInterrupts *board);
    InterruptScope *outer_;
    const bool hold_flushes_;
    Entry entries_[kBoards];
    size_t count_ = 0;
};

}  // namespace sim::board
