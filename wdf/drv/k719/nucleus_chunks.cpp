// Pools that grow by chunks instead of one allocation per record: the net's filter nodes and
// receive-object buffers, and a handle's object entries. Records go back to their free list,
// never to the pool; the chunks go with the net (filter nodes: with its last handle) or the handle.
#include "nucleus.h"

namespace {

template <class Chunk>
Chunk *chunk_alloc(PVOID *chain) {
    auto chunk = static_cast<Chunk *>(nuc_alloc(sizeof(Chunk)));
    if (!chunk) return nullptr;
    RtlZeroMemory(chunk, sizeof(Chunk));
    chunk->next = static_cast<Chunk *>(*chain);
    *chain = chunk;
    return chunk;
}

}  // namespace

PNUC_FILTER_NODE nuc_filter_node_alloc(PNUC_NODE n) {
    if (!n->filter_free) {
        auto chunk = chunk_alloc<NUC_FILTER_CHUNK>(&n->filter_chunks);
        if (!chunk) return nullptr;
        for (NUC_FILTER_NODE &f : chunk->nodes) nuc_filter_node_free(n, &f);
    }
    PNUC_FILTER_NODE f = n->filter_free;
    n->filter_free = f->next;
    f->next = nullptr;
    f->count = 0;
    return f;
}

void nuc_filter_node_free(PNUC_NODE n, PNUC_FILTER_NODE f) {
    f->next = n->filter_free;
    n->filter_free = f;
}

namespace {

bool obj_chunk_add(POCB o) {
    auto chunk = chunk_alloc<NUC_OBJ_CHUNK>(&o->obj_chunks);
    if (!chunk) return false;
    for (NUC_TX_ENTRY &e : chunk->entries) {
        e.kind = NUC_KIND_TX;
        e.owner = o->owner;
        e.elem.record = &e;
        e.obj_elem.record = &e;
        nuc_list_append(&o->obj_free, &e.elem);
    }
    return true;
}

}  // namespace

PNUC_TX_ENTRY nuc_obj_entry_take(POCB o) {
    auto e = nuc_record<NUC_TX_ENTRY>(nuc_list_pop(&o->obj_free));
    if (!e) return nullptr;
    // Whatever its last use left behind goes; the links and the owner stay.
    RtlZeroMemory(&e->msg, sizeof e->msg);
    e->status = 0;
    e->flags = 0;
    e->interval = 0;
    e->counter_start = e->counter_end = 0;
    e->range_start = e->range_end = 0;
    e->copies = 0;
    e->serial = 0;
    return e;
}

PNUC_TX_ENTRY nuc_obj_entry_alloc(POCB o) {
    if (nuc_list_empty(&o->obj_free) && !obj_chunk_add(o)) return nullptr;
    return nuc_obj_entry_take(o);
}

bool nuc_obj_reserve(POCB o, ULONG wanted) {
    ULONG free = 0;
    for (PNUC_ELEM e = nuc_list_first(&o->obj_free); e && free < wanted; e = nuc_list_next(&o->obj_free, e)) ++free;
    while (free < wanted) {
        if (!obj_chunk_add(o)) return false;
        free += NUC_OBJ_CHUNK_ENTRIES;
    }
    return true;
}

PNUC_RX_ENTRY nuc_rxobj_alloc(PNUC_NODE n) {
    if (nuc_list_empty(&n->rxobj_free)) {
        auto chunk = chunk_alloc<NUC_RXOBJ_CHUNK>(&n->rxobj_chunks);
        if (!chunk) return nullptr;
        for (NUC_RX_ENTRY &e : chunk->entries) {
            e.kind = NUC_KIND_RX;
            e.elem.record = &e;
            nuc_list_append(&n->rxobj_free, &e.elem);
        }
    }
    return nuc_record<NUC_RX_ENTRY>(nuc_list_pop(&n->rxobj_free));
}
