#include "raised_interrupts.h"

namespace sim::board {
namespace {
thread_local InterruptScope *t_scope = nullptr;
}

InterruptScope::InterruptScope() : outer_(t_scope) { t_scope = this; }

InterruptScope::~InterruptScope() {
    deliver();
    t_scope = outer_;
}

bool InterruptScope::note(BoardInterrupts *board) {
    InterruptScope *s = t_scope;
    if (!s) return false;
    for (size_t i = 0; i < s->count_; ++i)
        if (s->boards_[i] == board) return true;
    if (s->count_ == kBoards) return false;
    s->boards_[s->count_++] = board;
    return true;
}

void InterruptScope::deliver() {
    // A handler's register writes may note a board again; it is taken once more.
    while (count_ > 0) {
        BoardInterrupts *board = boards_[--count_];
        board->deliver_raised();
    }
}

}  // namespace sim::board
