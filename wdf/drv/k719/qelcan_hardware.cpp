// Hardware preparation and release: the board's resources, its eight net records, the board
// attach, a nucleus node for every net the board has, the board-information entry and one
// symbolic link "\DosDevices\CAN%X" per net.
#include <ntstrsafe.h>

#include "board.h"
#include "nucleus.h"
#include "qelacc.h"
#include "qelacc_ctrl.h"
#include "qelcan_entry.h"
#include "qelcan_event_log.h"
#include "qelcan_pnp.h"

namespace {

constexpr ULONG kTrace = 0x20;
constexpr ULONG kSilent = 0x100000;  // the layer's level, which the trace gate never prints

// Stops the board and gives back the rings that its attach allocated when preparation fails from
// the board attach on: the card never reaches D0, whose final exit would free them.
class StopOnFailure {
public:
    explicit StopOnFailure(PCAN_CARD card) : card_(card) {}
    ~StopOnFailure() {
        if (NT_SUCCESS(status)) return;
        qelacc_board_stop(card_, 0);
        qelacc_busmaster_free(card_);
    }
    StopOnFailure(const StopOnFailure &) = delete;
    StopOnFailure &operator=(const StopOnFailure &) = delete;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

private:
    PCAN_CARD card_;
};

PCAN_NODE new_net(PCAN_CARD card, ULONG index) {
    auto node = static_cast<PCAN_NODE>(ExAllocatePoolWithTag(qelcan_pool_type, sizeof(CAN_NODE), QELCAN_POOL_TAG));
    if (!node) return nullptr;
    RtlZeroMemory(node, sizeof(*node));
    node->card = card;
    node->mode = qelcan_mode_flags;
    node->net_number = card->base_net + index;
    node->index = index;
    node->time_offset = CAN_NODE_TIME_OFFSET_DEFAULT;
    node->features = card->flags;
    ExInitializeFastMutex(&node->mutex);
    osif_spinlock_init(&node->spinlock);
    return node;
}

NTSTATUS attach_node(PCAN_NODE node) {
    OsifMutexGuard lock(&node->mutex);
    return nuc_node_attach(node);
}

// The link of one net: "\DosDevices\CAN%X" to the card device, kept in the record.
NTSTATUS create_link(PCAN_CARD card, PCAN_NODE node) {
    WCHAR text[QELCAN_NAME_CHARS] = {};
    UNICODE_STRING link{0, static_cast<USHORT>((QELCAN_NAME_CHARS - 1) * sizeof(WCHAR)), text};
    RtlUnicodeStringPrintf(&link, u"\\DosDevices\\CAN%X", node->net_number);
    PVOID device_object = qelcan_card_io_object(card);

    NTSTATUS status = IoCreateSymbolicLink(&link, &card->device_name);
    if (!NT_SUCCESS(status)) {
        osif_print(kSilent, "%s - Unable to create symbolic link\n", QELCAN_FAMILY_NAME);
        WCHAR net_text[12];
        RtlStringCchPrintfW(net_text, 12, u"%X", node->net_number);
        qelcan_log_event(device_object, QELCAN_MSG_NET_DEVICE_FAILED, node->net_number + 0x200, 0, nullptr, 2, net_text,
                         card->friendly_name);
        qelcan_set_fail_reason(card->device, nullptr, qelcan_fail_reason(QELCAN_MSG_NET_DEVICE_FAILED, node->net_number));
        return status;
    }

    auto copy = static_cast<PWSTR>(ExAllocatePoolWithTag(qelcan_pool_type, link.MaximumLength, QELCAN_POOL_TAG));
    if (!copy) {
        IoDeleteSymbolicLink(&link);
        osif_print(kSilent, "%s - Unable to allocate %d bytes for copy of name\n", QELCAN_FAMILY_NAME, link.MaximumLength);
        qelcan_log_event(device_object, QELCAN_MSG_NO_RESOURCES, 0x11, 0, nullptr, 1, card->friendly_name);
        qelcan_set_fail_reason(card->device, nullptr, qelcan_fail_reason(QELCAN_MSG_NO_RESOURCES, 0x11));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->link_name.Buffer = copy;
    node->link_name.Length = 0;
    node->link_name.MaximumLength = link.MaximumLength;
    RtlCopyUnicodeString(&node->link_name, &link);
    qelcan_log_event(device_object, QELCAN_MSG_LINK_CREATED, 5, 0, nullptr, 2, text, card->friendly_name);
    return STATUS_SUCCESS;
}

// A net that an open file kept through the release keeps its nucleus node with the file's
// handle on it: only its controller node is set up again, on the board as it is now attached,
// and the net gets back the features of the nucleus that the attach of a LIN core resets.
NTSTATUS attach_node_again(PCAN_NODE node) {
    if (!node->nucleus) return attach_node(node);
    OsifMutexGuard lock(&node->mutex);
    const NTSTATUS status = qelacc_ctrl_attach(node, NUC_RX_BUFFERS);
    if (NT_SUCCESS(status)) node->features |= NUC_FEATURES_OWN;
    return status;
}

// A later preparation (after a rebalance): the board and the nodes attach again on the records
// and links that the first preparation made.
NTSTATUS prepare_again(PCAN_CARD card) {
    NTSTATUS status = can_board_attach(card, 0);
    if (!NT_SUCCESS(status)) {
        osif_print(kTrace, "%s - Rebalance can_board_attach() failed. Status = %d\n", QELCAN_FAMILY_NAME, status);
        qelcan_log_board_refused(card);
        return STATUS_ADAPTER_HARDWARE_ERROR;
    }
    StopOnFailure guard(card);
    LONG attached = 0;
    for (PCAN_NODE node : card->nets) {
        if (!node) continue;
        status = attach_node_again(node);
        if (NT_SUCCESS(status))
            ++attached;
        else
            osif_print(kSilent, "%s: nuc_node_attach failed (%ld)\n", "qelcanPrepareHardware", status);
    }
    if (attached != card->node_count) {
        osif_print(kSilent, "%s: Only %d (%d) nodes re-attached successfully\n", "qelcanPrepareHardware", attached,
                   card->node_count);
        return guard.status = STATUS_ADAPTER_HARDWARE_ERROR;
    }
    return guard.status = STATUS_SUCCESS;
}

// The final exit from the working state gives the rings and their threads back. A return from a
// sleep state that failed, and a removal while asleep, never reach it: the release does it then,
// so that no ring thread outlives the buffer it reads. A board that may still be running is
// stopped first, so that it writes no more into that buffer; from here on the card is off as
// after the final power-down: its timers and timestamps leave the board alone, and a later
// preparation attaches the board as at boot, with new rings.
void release_rings(PCAN_CARD card) {
    qelcan_watchdog_stop(card);  // it reads the window and triggers ring 0's procedure
    if (!card->dma_buffer) return;
    if (!ReadUCharAcquire(&card->board_down) && card->bar0) qelacc_board_stop(card, 0);
    qelacc_busmaster_free(card);
    card->power_state = QELCAN_POWER_OFF;
    WriteUCharRelease(&card->board_down, 1);
}

}  // namespace

NTSTATUS QelcanEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST translated) {
    return qelcanPrepareHardware(qelcan_get_card(device), translated);
}

NTSTATUS QelcanEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    // Whatever the board-down flag says: what open files still hold stays for the device
    // cleanup, the rest is given back now, so that a preparation after a rebalance finds the nets
    // detached and the board unmapped.
    return qelcan_release_resources(qelcan_get_card(device));
}

NTSTATUS qelcanPrepareHardware(PCAN_CARD card, WDFCMRESLIST translated) {
    NTSTATUS status = qelcan_map_resources(card, translated);
    if (!NT_SUCCESS(status)) return status;
    if (card->node_count != 0) return prepare_again(card);

    for (ULONG i = 0; i < QELCAN_CARD_NETS; ++i) {
        if (card->nets[i]) continue;  // left by a preparation that failed before the board attached
        card->nets[i] = new_net(card, i);
        if (!card->nets[i]) {
            osif_print(kTrace, "%s - Could not get memory for node %i. Status = %d\n", QELCAN_FAMILY_NAME, i,
                       STATUS_NO_MEMORY);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    status = can_board_attach(card, 0);
    if (!NT_SUCCESS(status)) {
        osif_print(kTrace, "%s - Bootup can_board_attach() failed. Status = %d\n", QELCAN_FAMILY_NAME, status);
        qelcan_log_board_refused(card);
        return STATUS_ADAPTER_HARDWARE_ERROR;
    }

    StopOnFailure guard(card);
    LONG attached = 0;
    for (PCAN_NODE &node : card->nets) {
        if (!node) continue;
        status = attach_node(node);
        if (NT_SUCCESS(status)) {
            ++attached;
            continue;
        }
        osif_print(kSilent, "%s: nuc_node_attach failed (%ld)\n", "qelcanPrepareHardware", status);
        ExFreePoolWithTag(node, QELCAN_POOL_TAG);
        node = nullptr;
    }
    if (attached == 0) return guard.status = STATUS_DEVICE_CONFIGURATION_ERROR;

    qelcan_log_board_info(card);

    for (PCAN_NODE node : card->nets) {
        if (!node) continue;
        status = create_link(card, node);
        if (!NT_SUCCESS(status)) return guard.status = status;
    }
    card->node_count = attached;
    return guard.status = STATUS_SUCCESS;
}

NTSTATUS qelcan_release_resources(PCAN_CARD card) {
    release_rings(card);
    bool held = false;
    for (ULONG i = 0; i < QELCAN_CARD_NETS; ++i) {
        PCAN_NODE node = card->nets[i];
        if (!node || !node->nucleus) continue;
        NTSTATUS status;
        {
            OsifMutexGuard lock(&node->mutex);
            status = nuc_node_detach(node);
        }
        if (!NT_SUCCESS(status)) {
            osif_print(kSilent, "%s - nuc_node_detach for node %d failed with %d\n", QELCAN_FAMILY_NAME, i, status);
            held = true;
        }
    }
    // A net that is still attached may reach its registers until its files close.
    if (held) return STATUS_SUCCESS;
    for (ULONG i = 0; i < QELCAN_CARD_RANGES; ++i) {
        if (!card->mapped[i] || (card->range_length[i] & QELCAN_RANGE_PORT)) continue;
        MmUnmapIoSpace(card->mapped[i], card->range_length[i]);
        card->mapped[i] = nullptr;
    }
    card->bar0 = nullptr;
    return STATUS_SUCCESS;
}
