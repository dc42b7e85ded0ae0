// The per-net identifier tables: two object tables (transmit objects, receive objects) that map
// one identifier to one object, and the identifier filter that maps an identifier to the list of
// parties that want it. All three are indexed by the parts of the 32-bit identifier word: root
// index = id >> 22, middle index = (id >> 11) & 0x7FF, leaf index = id & 0x7FF.
//
// Every slot of the filter holds nothing, a page (a plain pointer) or a list of filter nodes
// (a pointer with bit 0 set). A list in a root slot stands for 4,194,304 identifiers, in a middle
// slot for 2048, in a leaf slot for one. A filter slot reference is a CAN_OPEN_HANDLE, or the
// net's CAN_NODE with bit 0 set for a receive-object registration.
#pragma once

#include <ntddk.h>

#include "nucleus_records.h"

#define NUC_PAGE_SLOTS 2048u
#define NUC_ROOT_BLOCK 0x400000u  // identifiers under one root slot
#define NUC_MID_BLOCK 2048u       // identifiers under one middle slot
#define NUC_FILTER_CHUNK_NODES 32u
#define NUC_OBJ_CHUNK_ENTRIES 64u
#define NUC_RXOBJ_CHUNK_ENTRIES 64u

// A middle or leaf page of any of the three tables.
typedef struct _NUC_ID_PAGE {
    PVOID slot[NUC_PAGE_SLOTS];
    ULONG count;  // non-empty slots
} NUC_ID_PAGE, *PNUC_ID_PAGE;
static_assert(offsetof(NUC_ID_PAGE, count) == NUC_PAGE_SLOTS * sizeof(PVOID));

// A chunk of filter nodes: the chain link, then the nodes.
typedef struct _NUC_FILTER_CHUNK {
    struct _NUC_FILTER_CHUNK *next;
    NUC_FILTER_NODE nodes[NUC_FILTER_CHUNK_NODES];
} NUC_FILTER_CHUNK, *PNUC_FILTER_CHUNK;
static_assert(sizeof(NUC_FILTER_CHUNK) == 1800);

// A chunk of a handle's object entries.
typedef struct _NUC_OBJ_CHUNK {
    struct _NUC_OBJ_CHUNK *next;
    NUC_TX_ENTRY entries[NUC_OBJ_CHUNK_ENTRIES];
} NUC_OBJ_CHUNK, *PNUC_OBJ_CHUNK;
static_assert(sizeof(NUC_OBJ_CHUNK) == 12296);

// A block of the net's receive-object buffers.
typedef struct _NUC_RXOBJ_CHUNK {
    struct _NUC_RXOBJ_CHUNK *next;
    NUC_RX_ENTRY entries[NUC_RXOBJ_CHUNK_ENTRIES];
} NUC_RXOBJ_CHUNK, *PNUC_RXOBJ_CHUNK;
static_assert(sizeof(NUC_RXOBJ_CHUNK) == 8 + 64 * 120);

constexpr ULONG nuc_id_root(ULONG id) { return id >> 22; }
constexpr ULONG nuc_id_mid(ULONG id) { return (id >> 11) & 0x7FF; }
constexpr ULONG nuc_id_leaf(ULONG id) { return id & 0x7FF; }

// ---- Filter slots ------------------------------------------------------------------------
inline bool nuc_slot_is_list(PVOID slot) { return (reinterpret_cast<ULONG_PTR>(slot) & 1) != 0; }
inline PNUC_FILTER_NODE nuc_slot_list(PVOID slot) {
    return nuc_slot_is_list(slot) ? reinterpret_cast<PNUC_FILTER_NODE>(reinterpret_cast<ULONG_PTR>(slot) & ~ULONG_PTR{1})
                                  : nullptr;
}
inline PNUC_ID_PAGE nuc_slot_page(PVOID slot) {
    return slot && !nuc_slot_is_list(slot) ? static_cast<PNUC_ID_PAGE>(slot) : nullptr;
}
inline PVOID nuc_list_slot(PNUC_FILTER_NODE first) {
    return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(first) | 1);
}

// The reference under which receive objects are registered: the net itself, tagged.
inline PVOID nuc_filter_rxobj_ref(PCAN_NODE node) { return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(node) | 1); }
inline bool nuc_filter_ref_is_rxobj(PVOID ref) { return (reinterpret_cast<ULONG_PTR>(ref) & 1) != 0; }

// OR of the marks of every slot of a list.
inline UCHAR nuc_filter_list_marks(const NUC_FILTER_NODE *first) {
    UCHAR marks = 0;
    for (const NUC_FILTER_NODE *f = first; f; f = f->next)
        for (ULONG i = 0; i < f->count && i < 4; ++i) marks |= f->marks[i];
    return marks;
}
