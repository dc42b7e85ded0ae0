// List operations of the nucleus. Every insertion refuses a link that is already on a list, so
// an element can never be linked twice; removal clears the link.
#pragma once

#include "nucleus_records.h"

inline void nuc_list_init(PNUC_LIST head) { head->next = head->prev = head; }
inline bool nuc_list_empty(const NUC_LIST *head) { return head->next == head; }
inline bool nuc_link_on_list(const NUC_LINK *link) { return link->next != nullptr; }

// Links `elem` in front of `pos` (a member or the head itself, which appends).
inline bool nuc_list_insert_before(PNUC_LINK pos, PNUC_ELEM elem) {
    PNUC_LINK link = &elem->link;
    if (link->next) return false;
    link->next = pos;
    link->prev = pos->prev;
    pos->prev->next = link;
    pos->prev = link;
    return true;
}
// Links `elem` behind `pos` (a member or the head itself, which puts it first).
inline bool nuc_list_insert_after(PNUC_LINK pos, PNUC_ELEM elem) { return nuc_list_insert_before(pos->next, elem); }
inline bool nuc_list_append(PNUC_LIST head, PNUC_ELEM elem) { return nuc_list_insert_before(head, elem); }
inline bool nuc_list_push_front(PNUC_LIST head, PNUC_ELEM elem) { return nuc_list_insert_after(head, elem); }

// 0 when the link was on a list and is now off it, -1 when it is absent or on no list.
inline LONG nuc_list_unlink(PNUC_LINK link) {
    if (!link || !link->next) return -1;
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = nullptr;
    return 0;
}

inline PNUC_ELEM nuc_list_first(PNUC_LIST head) {
    return head->next == head ? nullptr : reinterpret_cast<PNUC_ELEM>(head->next);
}
inline PNUC_ELEM nuc_list_last(PNUC_LIST head) {
    return head->prev == head ? nullptr : reinterpret_cast<PNUC_ELEM>(head->prev);
}
inline PNUC_ELEM nuc_list_next(PNUC_LIST head, PNUC_ELEM elem) {
    return elem->link.next == head ? nullptr : reinterpret_cast<PNUC_ELEM>(elem->link.next);
}
inline PNUC_ELEM nuc_list_prev(PNUC_LIST head, PNUC_ELEM elem) {
    return elem->link.prev == head ? nullptr : reinterpret_cast<PNUC_ELEM>(elem->link.prev);
}
// Takes the first element off, or gives null.
inline PNUC_ELEM nuc_list_pop(PNUC_LIST head) {
    PNUC_ELEM first = nuc_list_first(head);
    if (first) nuc_list_unlink(&first->link);
    return first;
}

template <class T>
inline T *nuc_record(PNUC_ELEM elem) {
    return elem ? static_cast<T *>(elem->record) : nullptr;
}
