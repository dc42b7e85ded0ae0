// Mapping the board's resources at hardware preparation: the bus interface, the DMA enabler,
// the PCI identity matched against the board table, and the memory, port and interrupt
// resources taken as the table's row lists them.
#include "board.h"
#include "qelacc.h"
#include "qelcan_entry.h"
#include "qelcan_pnp.h"

namespace {

constexpr ULONG kTrace = 0x20;

// A range that an earlier preparation left mapped (a node that open files kept attached) is
// given back before the ranges are taken again.
void unmap_all(PCAN_CARD card) {
    for (ULONG i = 0; i < QELCAN_CARD_RANGES; ++i) {
        // For a port range the slot holds the port address itself and no mapping, so there is
        // nothing to unmap. The length must still be the one given to MmMapIoSpace, which is why
        // it is cleared only afterwards.
        if (card->mapped[i] && card->range_length[i] && !(card->range_length[i] & QELCAN_RANGE_PORT))
            MmUnmapIoSpace(card->mapped[i], card->range_length[i]);
        card->mapped[i] = nullptr;
        card->physical[i] = 0;
        // A zero length marks the slot as unused, and the mapping loop of qelcan_map_resources
        // skips it.
        card->range_length[i] = 0;
        card->irq_level[i] = 0;
        card->irq_vector[i] = 0;
    }
    // This is an alias of the first mapping and must not outlive it.
    card->bar0 = nullptr;
    card->msi = 0;
}

// Finds the table row for the identity in PCI configuration space. The table ends at the row
// without ops, and the first match wins, so a row for a particular class must stand before one
// with class code 0 and the same identifiers.
const BOARD_DESC *match_board(PCAN_CARD card) {
    USHORT vendor = 0, device = 0, sub_vendor = 0, subsystem = 0;
    ULONG class_dword = 0;
    osif_pci_cfg_read16(card->bus, 0x00, &vendor);
    osif_pci_cfg_read16(card->bus, 0x02, &device);
    osif_pci_cfg_read16(card->bus, 0x2C, &sub_vendor);
    osif_pci_cfg_read16(card->bus, 0x2E, &subsystem);
    osif_pci_cfg_read32(card->bus, 0x08, &class_dword);
    // The register holds the revision in its low byte and the class code above it. The shift
    // leaves base class and subclass: 0x0C090002 gives 0x0C09.
    const ULONG class_code = class_dword >> 16;
    for (const BOARD_DESC *row = board_table; row->ops; ++row) {
        if (row->vendor == vendor && row->device == device && row->subsystem_vendor == sub_vendor &&
            row->subsystem == subsystem && (row->class_code == 0 || row->class_code == class_code))
            return row;
    }
    return nullptr;
}

ULONG taken_length(ULONG table_length, ULONG resource_length) {
    // Bit 0 of the table's length is not part of the size and is masked off; the smaller length
    // then wins. A table entry of 0x1001 gives 0x1000 on a resource of 0x2000 bytes, but 0x800 on
    // one of 0x800 bytes.
    const ULONG length = table_length & ~1u;
    return length < resource_length ? length : resource_length;
}

}  // namespace

// Runs in a fixed order: the bus interface comes first because match_board reads through it, old
// ranges are released before the slots are refilled, and the board row is set only once each
// memory range is mapped.
NTSTATUS qelcan_map_resources(PCAN_CARD card, WDFCMRESLIST translated) {
    card->bus = &card->bus_interface;
    NTSTATUS status = WdfFdoQueryForInterface(card->device, &GUID_BUS_INTERFACE_STANDARD,
                                              reinterpret_cast<PINTERFACE>(&card->bus_interface),
                                              sizeof(BUS_INTERFACE_STANDARD), 1, nullptr);
    if (!NT_SUCCESS(status)) {
        osif_print(kTrace, "%s - WdfFdoQueryForInterface() failed with %d\n", QELCAN_FAMILY_NAME, status);
        return status;
    }
    WdfDeviceSetAlignmentRequirement(card->device, FILE_64_BYTE_ALIGNMENT);

    // A later preparation keeps the enabler of the first one: its buffers are the device's.
    if (!card->dma_enabler) {
        WDF_DMA_ENABLER_CONFIG config;
        WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfilePacket, 4096);
        status = WdfDmaEnablerCreate(card->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &card->dma_enabler);
        if (!NT_SUCCESS(status)) {
            // Keeps the handle null after a failure, so that the next preparation tries to create
            // the enabler again.
            card->dma_enabler = nullptr;
            osif_print(kTrace, "%s - WdfDmaEnablerCreate() failed with %d\n", QELCAN_FAMILY_NAME, status);
            return status;
        }
    }

    // Matched before anything is unmapped, so an unsupported board leaves the card's slots as they
    // were.
    const BOARD_DESC *row = match_board(card);
    if (!row) {
        DbgPrint("%s: This PCI-hardware is not supported by the driver.\n", QELCAN_FAMILY_NAME);
        return STATUS_NO_SUCH_DEVICE;
    }

    unmap_all(card);
    // Memory and port resources share one counter, so the table's lengths apply to both kinds in
    // the order the resource list gives them. Interrupts are counted apart.
    ULONG ranges = 0, interrupts = 0;
    const ULONG count = WdfCmResourceListGetCount(translated);
    for (ULONG i = 0; i < count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, i);
        if (!d) {
            DbgPrint("%s: WdfResourceCmGetDescriptor() failed.\n", QELCAN_FAMILY_NAME);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        switch (d->Type) {
        case CmResourceTypeMemory:
            osif_print(kTrace, "%s - Memory %d: Address=0x%08lx Size=0x%08lx\n", QELCAN_FAMILY_NAME, ranges,
                       d->u.Memory.Start.LowPart, d->u.Memory.Length);
            // The break leaves only the switch: a range beyond the table's list is printed and
            // skipped, and the loop goes on to find the interrupts behind it.
            if (ranges >= QELCAN_CARD_RANGES || row->range_lengths[ranges] == BOARD_RANGE_END) break;
            card->physical[ranges] = static_cast<ULONG64>(d->u.Memory.Start.QuadPart);
            card->range_length[ranges] = taken_length(row->range_lengths[ranges], d->u.Memory.Length);
            ++ranges;
            break;
        case CmResourceTypePort:
            osif_print(kTrace, "%s - I/O Space %d: Address=0x%08lx Size=0x%08lx\n", QELCAN_FAMILY_NAME, ranges,
                       d->u.Port.Start.LowPart, d->u.Port.Length);
            if (ranges >= QELCAN_CARD_RANGES || row->range_lengths[ranges] == BOARD_RANGE_END) break;
            card->physical[ranges] = static_cast<ULONG64>(d->u.Port.Start.QuadPart);
            card->mapped[ranges] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(d->u.Port.Start.QuadPart));
            // The port flag travels in the length and keeps the slot away from both MmMapIoSpace
            // and MmUnmapIoSpace.
            card->range_length[ranges] = taken_length(row->range_lengths[ranges], d->u.Port.Length) | QELCAN_RANGE_PORT;
            ++ranges;
            break;
        case CmResourceTypeInterrupt:
            osif_print(kTrace, "%s - Irq %d: Level=%x\n", QELCAN_FAMILY_NAME, interrupts, d->u.Interrupt.Level);
            // The row's ops run parallel to the interrupts, and the end mark limits how many are
            // taken.
            if (interrupts >= QELCAN_CARD_RANGES || row->ops[interrupts].isr == BOARD_OPS_END) break;
            card->irq_level[interrupts] = d->u.Interrupt.Level;
            card->irq_vector[interrupts] = d->u.Interrupt.Vector;
            // One message-signalled interrupt is enough to set this; only unmap_all clears it in
            // this code.
            if (d->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) card->msi = 1;
            // A running maximum over all cards: levels 5 and then 9 leave 9, and a later 7 changes
            // nothing.
            if (d->u.Interrupt.Level > osif_device_irql) osif_device_irql = static_cast<UCHAR>(d->u.Interrupt.Level);
            ++interrupts;
            break;
        case CmResourceTypeDma:
            osif_print(kTrace, "%s - Unexpected DMA resource!\n", QELCAN_FAMILY_NAME);
            break;
        case CmResourceTypeDeviceSpecific:
            osif_print(kTrace, "%s - Unexpected device specific resource!\n", QELCAN_FAMILY_NAME);
            break;
        default:
            osif_print(kTrace, "%s - Unexpected I/O resource type %d\n", QELCAN_FAMILY_NAME, d->Type);
            break;
        }
    }

    for (ULONG i = 0; i < QELCAN_CARD_RANGES; ++i) {
        if (!card->range_length[i] || (card->range_length[i] & QELCAN_RANGE_PORT)) continue;
        PHYSICAL_ADDRESS address;
        address.QuadPart = static_cast<LONGLONG>(card->physical[i]);
        // Mapped uncached, so that register accesses reach the device and are not served from the
        // processor's cache.
        card->mapped[i] = MmMapIoSpace(address, card->range_length[i], MmNonCached);
        osif_print(kTrace, "%s - Mem Space %d: Phy. Addr.=0x%08lx Mapped Addr.=0x%08lx Size=0x%08lx\n",
                   QELCAN_FAMILY_NAME, i, static_cast<ULONG>(card->physical[i]),
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(card->mapped[i])), card->range_length[i]);
        if (!card->mapped[i]) {
            osif_print(kTrace, "%s - MmMapIoSpace failed for pci-addr[%x] \n", QELCAN_FAMILY_NAME, i);
            // Ranges mapped before the failing one stay recorded in the card, so unmap_all can
            // still give them back.
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
    }
    card->bar0 = static_cast<PUCHAR>(card->mapped[0]);
    // Until a row is set here for the first time, QelcanEvtInterruptIsr finds no board and
    // declines the interrupt.
    card->board = row;
    qelacc_msi_keep_config(card);
    return status;
}
