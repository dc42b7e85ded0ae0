// The two object tables of a net (transmit objects, receive objects): one object per identifier,
// reached through a root of 257 slots, a middle page and a leaf page. Pages go as soon as they
// empty.
#include "nucleus.h"

namespace {

PVOID *root_of(PNUC_NODE n, ULONG table) { return table == NUC_TABLE_TXOBJ ? n->txobj_root : n->rxobj_root; }

ULONG id_of(PVOID object, ULONG table) {
    return table == NUC_TABLE_TXOBJ ? static_cast<PNUC_TX_ENTRY>(object)->msg.id
                                    : static_cast<PNUC_RX_ENTRY>(object)->msg.id;
}

PNUC_ID_PAGE page_alloc() {
    auto page = static_cast<PNUC_ID_PAGE>(nuc_alloc(sizeof(NUC_ID_PAGE)));
    if (page) RtlZeroMemory(page, sizeof(NUC_ID_PAGE));
    return page;
}

PVOID lookup(PNUC_NODE n, ULONG table, ULONG id) {
    if (!n || nuc_id_root(id) >= NUC_ID_ROOT_SLOTS) return nullptr;
    auto mid = static_cast<PNUC_ID_PAGE>(root_of(n, table)[nuc_id_root(id)]);
    if (!mid) return nullptr;
    auto leaf = static_cast<PNUC_ID_PAGE>(mid->slot[nuc_id_mid(id)]);
    return leaf ? leaf->slot[nuc_id_leaf(id)] : nullptr;
}

}  // namespace

NTSTATUS nuc_obj_table_insert(PNUC_NODE n, PVOID object, ULONG table) {
    if (!object) return STATUS_UNSUCCESSFUL;
    if (!n || table > NUC_TABLE_RXOBJ) return STATUS_INVALID_PARAMETER;
    const ULONG id = id_of(object, table);
    if (nuc_id_root(id) >= NUC_ID_ROOT_SLOTS) return STATUS_INVALID_PARAMETER;

    PVOID *root = &root_of(n, table)[nuc_id_root(id)];
    auto mid = static_cast<PNUC_ID_PAGE>(*root);
    const bool new_mid = mid == nullptr;
    if (new_mid) {
        mid = page_alloc();
        if (!mid) return STATUS_NO_MEMORY;
    }
    auto leaf = static_cast<PNUC_ID_PAGE>(mid->slot[nuc_id_mid(id)]);
    if (!leaf) {
        leaf = page_alloc();
        if (!leaf) {
            if (new_mid) nuc_free(mid);
            return STATUS_NO_MEMORY;
        }
        mid->slot[nuc_id_mid(id)] = leaf;
        ++mid->count;
    } else if (leaf->slot[nuc_id_leaf(id)]) {
        return STATUS_INVALID_PARAMETER;
    }
    *root = mid;
    leaf->slot[nuc_id_leaf(id)] = object;
    ++leaf->count;
    return STATUS_SUCCESS;
}

NTSTATUS nuc_obj_table_remove(PNUC_NODE n, PVOID object, ULONG table) {
    if (!n || !object || table > NUC_TABLE_RXOBJ) return STATUS_INVALID_PARAMETER;
    const ULONG id = id_of(object, table);
    // Only the object itself leaves: another object under its identifier stays.
    if (lookup(n, table, id) != object) return STATUS_INVALID_PARAMETER;

    PVOID *root = &root_of(n, table)[nuc_id_root(id)];
    auto mid = static_cast<PNUC_ID_PAGE>(*root);
    auto leaf = static_cast<PNUC_ID_PAGE>(mid->slot[nuc_id_mid(id)]);
    leaf->slot[nuc_id_leaf(id)] = nullptr;
    if (--leaf->count == 0) {
        nuc_free(leaf);
        mid->slot[nuc_id_mid(id)] = nullptr;
        if (--mid->count == 0) {
            nuc_free(mid);
            *root = nullptr;
        }
    }
    return STATUS_SUCCESS;
}

PNUC_TX_ENTRY nuc_txobj_lookup(PNUC_NODE n, ULONG id) {
    return static_cast<PNUC_TX_ENTRY>(lookup(n, NUC_TABLE_TXOBJ, id));
}

PNUC_RX_ENTRY nuc_rxobj_lookup(PNUC_NODE n, ULONG id) {
    return static_cast<PNUC_RX_ENTRY>(lookup(n, NUC_TABLE_RXOBJ, id));
}
