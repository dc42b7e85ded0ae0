// Cleanup of the card device: what the card still owns when the framework deletes it.
#include "nucleus.h"
#include "qelacc_debug.h"
#include "qelcan_entry.h"
#include "qelcan_pnp.h"

void QelcanEvtDeviceContextCleanup(WDFOBJECT device) {
    PCAN_CARD card = qelcan_get_card(static_cast<WDFDEVICE>(device));
    // Release hardware leaves to this cleanup what open files still held then.
    qelcan_release_resources(card);
    // A flash sequence the card's updater never closed gives back the driver-wide page buffers.
    qelacc_flash_release(card);

    for (PCAN_NODE &node : card->nets) {
        if (!node) continue;
        if (node->nucleus) {
            NTSTATUS status;
            {
                OsifMutexGuard lock(&node->mutex);
                status = nuc_node_detach(node);
            }
            // A net that a file still holds keeps its record: the file's close reaches it later.
            if (!NT_SUCCESS(status)) {
                osif_print(0x20, "%s - net %X still in use at removal (%x)\n", QELCAN_FAMILY_NAME, node->net_number,
                           status);
                continue;
            }
        }
        if (node->link_name.Buffer) {
            IoDeleteSymbolicLink(&node->link_name);
            ExFreePoolWithTag(node->link_name.Buffer, QELCAN_POOL_TAG);
            node->link_name.Buffer = nullptr;
            node->link_name.Length = node->link_name.MaximumLength = 0;
        }
        ExFreePoolWithTag(node, QELCAN_POOL_TAG);
        node = nullptr;
    }

    if (card->device_name.Buffer) {
        ExFreePoolWithTag(card->device_name.Buffer, QELCAN_POOL_TAG);
        card->device_name.Buffer = nullptr;
        card->device_name.Length = card->device_name.MaximumLength = 0;
    }
}
