#include "raised_interrupts.h"

namespace sim::board {
namespace {
thread_local InterruptScope *t_scope = nullptr;
}

InterruptScope::InterruptScope(bool hold_flushes) : outer_(t_scope), hold_flushes_(hold_flushes) { t_scope = this; }

InterruptScope::~InterruptScope() {
    deliver();
    t_scope = outer_;
}

InterruptScope::Entry *InterruptScope::find_or_add(BoardInterrupts *board) {
    for (size_t i = 0; i < count_; ++i)
        if (entries_[i].board == board) return &entries_[i];
    if (count_ == kBoards) return nullptr;
    entries_[count_] = Entry{board, false, 0};
    return &entries_[count_++];
}

bool InterruptScope::note(BoardInterrupts *board) {
    InterruptScope *s = t_scope;
    Entry *e = s ? s->find_or_add(board) : nullptr;
    if (!e) return false;
    e->due = true;
    return true;
}

bool InterruptScope::hold_flush(BoardInterrupts *board, unsigned ring) {
    InterruptScope *s = t_scope;
    Entry *e = s && s->hold_flushes_ ? s->find_or_add(board) : nullptr;
    if (!e) return false;
    e->rings |= 1u << ring;
    return true;
}

void InterruptScope::deliver() {
    // Writing the held rings raises their interrupts, and a handler's register writes may note a
    // board again: both are taken here too.
    while (count_ > 0) {
        Entry &e = entries_[count_ - 1];
        if (e.rings) {
            const uint32_t rings = e.rings;
            e.rings = 0;
            e.board->flush_held(rings);
            continue;
        }
        BoardInterrupts *board = e.board;
        const bool due = e.due;
        --count_;
        if (due) board->deliver_raised();
    }
}

}  // namespace sim::board
