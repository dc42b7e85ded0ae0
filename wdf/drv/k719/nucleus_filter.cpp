// The identifier filter: per identifier block the list of parties that want it, each with its
// marks. A whole block is one list until its members stop being alike; then its slot is split
// into a page of per-member lists. Every change of a block's combined marks goes to the
// controller's hardware filter hook, which lets the board drop frames nobody wants.
#include "nucleus.h"
#include "qelacc_ctrl.h"

namespace {

// The part of a command word that holds marks. The delete flag is tested separately, on the full
// command.
constexpr UCHAR kMarkBits = 0x1F;

PNUC_ID_PAGE page_alloc() {
    auto page = static_cast<PNUC_ID_PAGE>(nuc_alloc(sizeof(NUC_ID_PAGE)));
    if (page) RtlZeroMemory(page, sizeof(NUC_ID_PAGE));
    return page;
}

// The count goes in through a local, so callers see only the status and not what the hook may
// write back.
NTSTATUS hook(PCAN_NODE node, UCHAR marks, ULONG first_id, ULONG block_size) {
    ULONG count = block_size;
    return qelacc_filter_hook(node, marks, first_id, &count);
}

// A page left without members goes, and its parent counts one slot less.
void drop_if_empty(PVOID *slot, PULONG parent_count) {
    // A slot that holds a list or nothing is left alone. Callers run this after their last use of
    // the page, since the page may be freed here.
    PNUC_ID_PAGE page = nuc_slot_page(*slot);
    if (page && page->count == 0) {
        nuc_free(page);
        *slot = nullptr;
        --*parent_count;
    }
}

// Unlinks `last` (the list's last node, now empty) and returns it to the free list.
void drop_last_node(PNUC_NODE n, PVOID *slot, PULONG page_count, PNUC_FILTER_NODE first, PNUC_FILTER_NODE last) {
    if (last == first) {
        *slot = nullptr;
        // The slot is empty again, so the page or root that holds it counts one less. This is what
        // later lets drop_if_empty free that page.
        --*page_count;
    } else {
        PNUC_FILTER_NODE before = first;
        while (before->next != last) before = before->next;
        before->next = nullptr;
    }
    nuc_filter_node_free(n, last);
}

// Frees pages only. The depth is the number of page levels below this one; at 0 the slots hold
// lists, whose nodes go with their chunks in nuc_filter_release.
void free_page_tree(PVOID slot, int depth) {
    PNUC_ID_PAGE page = nuc_slot_page(slot);
    if (!page) return;
    if (depth > 0)
        for (PVOID child : page->slot) free_page_tree(child, depth - 1);
    nuc_free(page);
}

}  // namespace

// Adds or removes marks of one party in one list, which serves block_size identifiers from
// first_id on. page_count is the counter of whatever holds the slot, either a page or the root,
// and it changes only when the slot turns from empty to used or back.
NTSTATUS nuc_filter_list_update(PCAN_OPEN_HANDLE handle, ULONG command, PVOID *slot, ULONG first_id, ULONG block_size,
                                PULONG page_count) {
    PCAN_NODE node = handle->net;
    PNUC_NODE n = node->nucleus;
    const auto marks = static_cast<UCHAR>(command & kMarkBits);
    // The receive-object reference is formed from the node, not the handle, so such entries are
    // not tied to the handle that asked.
    PVOID ref = (marks & NUC_MARK_OBJECT) ? nuc_filter_rxobj_ref(node) : handle;
    if (nuc_slot_page(*slot)) return STATUS_INVALID_PARAMETER;  // a page is updated member by member
    PNUC_FILTER_NODE first = nuc_slot_list(*slot);

    PNUC_FILTER_NODE where = nullptr, last = nullptr;
    ULONG at = 0;
    UCHAR old = 0, others = 0;
    // Gathers the party's own marks and the union of everybody else's. The hook deals in the union
    // for the block, so comparing it before and after shows whether the board must be told.
    for (PNUC_FILTER_NODE f = first; f; f = f->next) {
        last = f;
        for (ULONG i = 0; i < f->count; ++i) {
            if (f->slot[i] == ref) {
                where = f;
                at = i;
                old = f->marks[i];
            } else {
                others |= f->marks[i];
            }
        }
    }
    // With old marks 0x05, adding 0x02 gives 0x07 and deleting 0x04 gives 0x01. Only when no mark
    // is left does the entry itself go.
    const auto now = static_cast<UCHAR>((command & NUC_ID_DELETE) ? (old & ~marks) : (old | marks));

    if (now == 0) {
        if (!where) return STATUS_SUCCESS;
        // The hook never fails; should one, the filter keeps what the board was told.
        if (others != (others | old) && hook(node, others, first_id, block_size) != STATUS_SUCCESS) return STATUS_SUCCESS;
        // The list's last entry fills the hole, so all nodes but the last stay full. Adding relies
        // on this: it looks for room in the last node only. If the hole is the last entry, it is
        // copied onto itself and then cleared.
        const ULONG tail = last->count - 1;
        where->slot[at] = last->slot[tail];
        where->marks[at] = last->marks[tail];
        last->slot[tail] = nullptr;
        last->marks[tail] = 0;
        if (--last->count == 0) drop_last_node(n, slot, page_count, first, last);
        return STATUS_SUCCESS;
    }

    if (where) {
        // A mark that another party also holds changes nothing for the board: with others at 0x03,
        // going from 0x01 to 0x03 needs no hook call.
        if ((others | now) != (others | old)) {
            const NTSTATUS status = hook(node, others | now, first_id, block_size);
            if (status != STATUS_SUCCESS) return status;
        }
        where->marks[at] = now;
        return STATUS_SUCCESS;
    }

    PNUC_FILTER_NODE tail = last;
    const bool new_node = !tail || tail->count == 4;
    if (new_node) {
        // The node is obtained before the hook is called, so running out of nodes cannot leave the
        // board set for a party that is not listed.
        PNUC_FILTER_NODE f = nuc_filter_node_alloc(n);
        if (!f) return STATUS_INSUFFICIENT_RESOURCES;
        if (tail) {
            tail->next = f;
        } else {
            *slot = nuc_list_slot(f);
            first = f;
            ++*page_count;
        }
        tail = f;
    }
    const ULONG i = tail->count++;
    tail->slot[i] = ref;
    // The marks stay 0 until the hook has agreed. If it refuses, taking the entry off again, along
    // with a node added for it, restores the list.
    tail->marks[i] = 0;
    if ((others | now) != others) {
        const NTSTATUS status = hook(node, others | now, first_id, block_size);
        if (status != STATUS_SUCCESS) {
            tail->slot[i] = nullptr;
            if (--tail->count == 0 && new_node) drop_last_node(n, slot, page_count, first, tail);
            return status;
        }
    }
    tail->marks[i] = now;
    return STATUS_SUCCESS;
}

// Turns a slot holding a list, or nothing, into a page. The parent's count rises only for an empty
// slot, as a list was already counted. An empty slot gives a page with count 0, which the caller
// must fill or pass to drop_if_empty.
PNUC_ID_PAGE nuc_filter_page_split(PNUC_NODE n, PVOID *slot, PULONG page_count) {
    PNUC_ID_PAGE page = page_alloc();
    if (!page) return nullptr;
    PNUC_FILTER_NODE list = nuc_slot_list(*slot);
    if (!list) {
        *slot = page;
        ++*page_count;
        return page;
    }

    // Every member slot gets its own copy of the list: all the nodes or none.
    ULONG length = 0;
    for (PNUC_FILTER_NODE f = list; f; f = f->next) ++length;
    // The original list serves slot 0, so one copy fewer than there are slots is needed. Five
    // parties fill two nodes, which makes two new nodes for each remaining slot. All are collected
    // before the old list is touched, so a failure changes nothing.
    const ULONG need = (NUC_PAGE_SLOTS - 1) * length;
    PNUC_FILTER_NODE taken = nullptr;
    for (ULONG k = 0; k < need; ++k) {
        PNUC_FILTER_NODE f = nuc_filter_node_alloc(n);
        if (!f) {
            while (taken) {
                PNUC_FILTER_NODE next = taken->next;
                nuc_filter_node_free(n, taken);
                taken = next;
            }
            nuc_free(page);
            return nullptr;
        }
        f->next = taken;
        taken = f;
    }

    page->slot[0] = *slot;
    for (ULONG s = 1; s < NUC_PAGE_SLOTS; ++s) {
        PNUC_FILTER_NODE head = nullptr, *link = &head;
        for (PNUC_FILTER_NODE from = list; from; from = from->next) {
            PNUC_FILTER_NODE copy = taken;
            taken = taken->next;
            *copy = *from;
            // The node copy brought along the original's next pointer, which would tie this slot's
            // list to that of slot 0.
            copy->next = nullptr;
            *link = copy;
            link = &copy->next;
        }
        page->slot[s] = nuc_list_slot(head);
    }
    page->count = NUC_PAGE_SLOTS;
    *slot = page;
    return page;
}

// A negative leaf addresses the whole block, otherwise a single identifier. first_id is the first
// identifier of what is addressed, so with a leaf it is that identifier itself. `done` may be
// null; it receives the number of identifiers handled.
NTSTATUS nuc_filter_update_mid(PCAN_OPEN_HANDLE handle, ULONG command, ULONG first_id, PNUC_ID_PAGE mid_page, ULONG mid,
                               LONG leaf, PULONG done) {
    ULONG local = 0;
    PULONG changed = done ? done : &local;
    *changed = 0;
    if (mid >= NUC_PAGE_SLOTS || leaf >= static_cast<LONG>(NUC_PAGE_SLOTS)) return STATUS_INVALID_PARAMETER;
    PNUC_NODE n = handle->net->nucleus;
    PVOID *slot = &mid_page->slot[mid];

    if (leaf < 0) {
        PNUC_ID_PAGE leaves = nuc_slot_page(*slot);
        if (!leaves) {
            // As long as the block is one list, a change to all of it needs no split. Once split,
            // a page is not merged back when its lists become alike; it goes only when it is
            // empty.
            const NTSTATUS status = nuc_filter_list_update(handle, command, slot, first_id, NUC_MID_BLOCK, &mid_page->count);
            if (status == STATUS_SUCCESS) *changed = NUC_MID_BLOCK;
            return status;
        }
        // The walk stops at the first failure, so that what it reports is what it changed.
        NTSTATUS status = STATUS_SUCCESS;
        ULONG k = 0;
        for (; k < NUC_PAGE_SLOTS; ++k) {
            status = nuc_filter_list_update(handle, command, &leaves->slot[k], first_id + k, 1, &leaves->count);
            if (status != STATUS_SUCCESS) break;
        }
        drop_if_empty(slot, &mid_page->count);
        *changed = k;
        return status;
    }

    if (!nuc_slot_page(*slot)) {
        // Deleting from an empty slot counts as done, which avoids building a page only to drop
        // it.
        if ((command & NUC_ID_DELETE) && !*slot) {
            *changed = 1;
            return STATUS_SUCCESS;
        }
        if (!nuc_filter_page_split(n, slot, &mid_page->count)) return STATUS_INSUFFICIENT_RESOURCES;
    }
    PNUC_ID_PAGE leaves = nuc_slot_page(*slot);
    const NTSTATUS status = nuc_filter_list_update(handle, command, &leaves->slot[leaf], first_id, 1, &leaves->count);
    // Needed on failure too: a page just split from an empty slot has no members if the update
    // failed.
    drop_if_empty(slot, &mid_page->count);
    if (status == STATUS_SUCCESS) *changed = 1;
    return status;
}

// Works like nuc_filter_update_mid one level up. A negative mid addresses the whole root block and
// the leaf is then ignored.
NTSTATUS nuc_filter_update_root(PCAN_OPEN_HANDLE handle, ULONG command, ULONG first_id, ULONG root, LONG mid, LONG leaf,
                                PULONG done) {
    ULONG local = 0;
    PULONG changed = done ? done : &local;
    *changed = 0;
    if (root >= NUC_FILTER_ROOT_SLOTS || mid >= static_cast<LONG>(NUC_PAGE_SLOTS)) return STATUS_INVALID_PARAMETER;
    PNUC_NODE n = handle->net->nucleus;
    PVOID *slot = &n->filter_root[root];

    if (mid < 0) {
        PNUC_ID_PAGE mids = nuc_slot_page(*slot);
        if (!mids) {
            const NTSTATUS status =
                nuc_filter_list_update(handle, command, slot, first_id, NUC_ROOT_BLOCK, &n->filter_root_count);
            if (status == STATUS_SUCCESS) *changed = NUC_ROOT_BLOCK;
            return status;
        }
        NTSTATUS status = STATUS_SUCCESS;
        for (ULONG m = 0; m < NUC_PAGE_SLOTS; ++m) {
            ULONG part = 0;
            // The part is added before the status is checked, so members changed ahead of a
            // failure inside this block are counted as well.
            status = nuc_filter_update_mid(handle, command, first_id + m * NUC_MID_BLOCK, mids, m, -1, &part);
            *changed += part;
            if (status != STATUS_SUCCESS) break;
        }
        drop_if_empty(slot, &n->filter_root_count);
        return status;
    }

    if (!nuc_slot_page(*slot)) {
        if ((command & NUC_ID_DELETE) && !*slot) {
            *changed = leaf < 0 ? NUC_MID_BLOCK : 1;
            return STATUS_SUCCESS;
        }
        if (!nuc_filter_page_split(n, slot, &n->filter_root_count)) return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status =
        nuc_filter_update_mid(handle, command, first_id, nuc_slot_page(*slot), static_cast<ULONG>(mid), leaf, changed);
    // Emptying goes upwards: the call above may have freed the last page below, which leaves this
    // one without members.
    drop_if_empty(slot, &n->filter_root_count);
    return status;
}

PNUC_FILTER_NODE nuc_filter_lookup(PNUC_NODE n, ULONG id) {
    // Identifiers beyond the root table have no list, and the caller gets null just as for an
    // identifier nobody wants.
    if (nuc_id_root(id) >= NUC_FILTER_ROOT_SLOTS) return nullptr;
    PVOID slot = n->filter_root[nuc_id_root(id)];
    if (PNUC_ID_PAGE mids = nuc_slot_page(slot)) {
        slot = mids->slot[nuc_id_mid(id)];
        // A list found at a higher level serves its whole block, so the descent stops at the first
        // slot that is not a page.
        if (PNUC_ID_PAGE leaves = nuc_slot_page(slot)) slot = leaves->slot[nuc_id_leaf(id)];
    }
    return nuc_slot_list(slot);
}

// Lists are not walked, since their nodes live in the chunks freed below. Lists returned by
// earlier lookups are invalid afterwards.
void nuc_filter_release(PNUC_NODE n) {
    for (PVOID &slot : n->filter_root) {
        free_page_tree(slot, 1);
        slot = nullptr;
    }
    n->filter_root_count = 0;
    PVOID chain = n->filter_chunks;
    while (chain) {
        PVOID next = static_cast<PNUC_FILTER_CHUNK>(chain)->next;
        nuc_free(chain);
        chain = next;
    }
    n->filter_chunks = nullptr;
    // The free nodes lay in the chunks too, so this list must be cleared with them.
    n->filter_free = nullptr;
}
