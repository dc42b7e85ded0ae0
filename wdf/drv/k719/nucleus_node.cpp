// Nets: the nucleus node's life from attach to detach, and the visits of a net's handles.
#include "nucleus.h"
#include "qelacc_ctrl.h"

namespace {

void free_chain(PVOID chain) {
    while (chain) {
        PVOID next = *static_cast<PVOID *>(chain);
        nuc_free(chain);
        chain = next;
    }
}

void init_lists(PNUC_NODE n) {
    for (PNUC_LIST list : {&n->handles, &n->done, &n->rx_free, &n->rxobj_free, &n->rxobj_used}) nuc_list_init(list);
    for (PNUC_QUEUE q : {&n->txq, &n->timed, &n->txq_ts, &n->inflight, &n->inflight_ts}) {
        nuc_list_init(&q->head);
        q->changed = 0;
    }
}

}  // namespace

NTSTATUS nuc_node_attach(PCAN_NODE node) {
    // A node that a refused detach left in place still carries handles' entries on its lists.
    if (node->nucleus) return STATUS_DEVICE_BUSY;

    auto n = static_cast<PNUC_NODE>(nuc_alloc(sizeof(NUC_NODE)));
    if (!n) return STATUS_NO_MEMORY;
    RtlZeroMemory(n, sizeof(NUC_NODE));

    init_lists(n);
    n->backend = nuc_backend;
    n->backend_arg = node;
    n->ab_mask = NUC_AUTOBAUD_MASK_ALL;
    n->busload_period = NUC_BUSLOAD_PERIOD_DEFAULT;
    n->filter_free = nullptr;

    for (PNUC_RX_ENTRY b = n->rx_buffers; b != n->rx_buffers + NUC_RX_BUFFERS; ++b) {
        b->elem.record = b;
        b->kind = NUC_KIND_RX;
        nuc_list_append(&n->rx_free, &b->elem);
    }

    NTSTATUS status = qelacc_ctrl_attach(node, NUC_RX_BUFFERS);
    if (!NT_SUCCESS(status)) {
        n->backend = nullptr;
        n->backend_arg = nullptr;
        nuc_free(n);
        return status;
    }

    node->features |= NUC_FEATURES_OWN;
    node->nucleus = n;
    nuc_bitrate_none(node);

    status = osif_timer_ops.timer_create(&n->node_timer, nuc_sched_timer_cb, node, node);
    if (NT_SUCCESS(status)) {
        status = osif_timer_ops.timer_create(&n->busload_timer, nuc_busload_timer_cb, node, node);
        if (!NT_SUCCESS(status)) osif_timer_ops.timer_destroy(&n->node_timer);
    }
    if (!NT_SUCCESS(status)) {
        qelacc_ctrl_detach(node);
        node->nucleus = nullptr;
        n->backend = nullptr;
        n->backend_arg = nullptr;
        nuc_free(n);
    }
    return status;
}

NTSTATUS nuc_node_detach(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    if (!n) return STATUS_SUCCESS;
    // Open handles keep entries on the node's lists and point at its tables.
    if (n->open_count != 0 || !nuc_list_empty(&n->handles)) return STATUS_DEVICE_BUSY;

    NTSTATUS status = qelacc_ctrl_detach(node);
    if (!NT_SUCCESS(status)) return status;

    n->backend = nullptr;
    n->backend_arg = nullptr;
    // The caller's hold is let go here: destroy waits for a running routine, and the routines
    // take the net mutex.
    ExReleaseFastMutex(&node->mutex);
    osif_timer_ops.timer_destroy(&n->busload_timer);
    osif_timer_ops.timer_destroy(&n->node_timer);
    ExAcquireFastMutex(&node->mutex);

    free_chain(n->rxobj_chunks);
    nuc_filter_release(n);
    node->nucleus = nullptr;
    nuc_free(n);
    return STATUS_SUCCESS;
}

NTSTATUS nuc_sched_cleanup(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    if (n && n->sched_owner) nuc_txobj_ioctl(n->sched_owner, NUC_TXOBJ_CMD_STOP, nullptr);
    return STATUS_SUCCESS;
}

PCAN_OPEN_HANDLE nuc_handle_next(PCAN_NODE node, PCAN_OPEN_HANDLE handle) {
    PNUC_NODE n = node->nucleus;
    if (!n) return nullptr;
    if (!handle) {
        POCB first = nuc_record<ocb>(nuc_list_first(&n->handles));
        return first ? first->owner : nullptr;
    }
    for (PNUC_ELEM e = nuc_list_first(&n->handles); e; e = nuc_list_next(&n->handles, e)) {
        if (nuc_record<ocb>(e)->owner != handle) continue;
        POCB after = nuc_record<ocb>(nuc_list_next(&n->handles, e));
        return after ? after->owner : nullptr;
    }
    return nullptr;
}
