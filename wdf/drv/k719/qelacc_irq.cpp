// The board's interrupt: the routine that finds the rings with news and hands them to their
// threads, and the FPGA's interrupt set-up (MSI or legacy).
#include "qelacc.h"

namespace {

constexpr ULONG kMsiCapability = 0x50;
constexpr ULONG kMsiCapability0721 = 0xA0;
constexpr ULONG kDevice0721 = 0x0721;
constexpr ULONG kMsiAddressMask = 0xFFF00000u;
constexpr ULONG kMsiAddressExpected = 0xFEE00000u;

bool ring_has_news(const BM_RING_HOST &ring) {
    return ring.counter && ReadULongAcquire(ring.counter) != ReadULongAcquire(&ring.acked);
}

void trigger(const BM_RING_HOST &ring) {
    if (ring.procedure) osif_dpc_trigger(ring.procedure);
}

// The next ring after `position` that is in use, so that the next interrupt starts one further.
ULONG next_position(PCAN_CARD card, ULONG position, ULONG rings) {
    for (ULONG i = 0; i < rings; ++i) {
        position = (position + 1) % rings;
        if (card->ring_mask & (1u << position)) break;
    }
    return position;
}

}  // namespace

BOOLEAN qelacc_isr(WDFINTERRUPT, PCAN_CARD card) {
    InterlockedIncrement(reinterpret_cast<volatile LONG *>(&card->interrupt_count));
    ULONG rings = static_cast<ULONG>(card->highest_ring) + 1;
    if (rings > QELCAN_CARD_RINGS) rings = QELCAN_CARD_RINGS;
    const ULONG start = card->ring_position < rings ? card->ring_position : 0;
    BOOLEAN news = FALSE;

    if (card->msi) {
        ULONG pos = start;
        for (ULONG i = 0; i < rings; ++i) {
            BM_RING_HOST &ring = card->rings[pos];
            if ((card->ring_mask & (1u << pos)) && ring_has_news(ring)) {
                trigger(ring);
                news = TRUE;
            }
            pos = (pos + 1) % rings;
        }
        card->ring_position = next_position(card, start, rings);
        return news;
    }

    // Legacy: the line stays asserted while a ring has news; the rings found are masked here and
    // unmasked by their handlers once acknowledged.
    osif_spinlock_acquire(&card->spinlock);
    ULONG pending = 0;
    for (ULONG r = 0; r < rings; ++r) {
        if ((card->ring_mask & (1u << r)) && ring_has_news(card->rings[r])) pending |= 1u << (2 * r + 1);
    }
    if (!pending) {
        osif_spinlock_release(&card->spinlock);
        return FALSE;
    }
    qelacc_write(card->overview_regs, QELACC_OV_BM_MASK, pending);
    ULONG pos = start;
    for (ULONG i = 0; i < rings; ++i) {
        if (pending & (1u << (2 * pos + 1))) trigger(card->rings[pos]);
        pos = (pos + 1) % rings;
    }
    card->ring_position = next_position(card, start, rings);
    osif_spinlock_release(&card->spinlock);
    return TRUE;
}

NTSTATUS qelacc_msi_read_config(PCAN_CARD card, PULONG address_low, PULONG address_high, PULONG data) {
    *address_low = *address_high = *data = 0;
    const ULONG cap =
        (card->board && card->board->device == kDevice0721) ? kMsiCapability0721 : kMsiCapability;
    if (card->bus) {
        osif_pci_cfg_read32(card->bus, cap + 4, address_low);
        osif_pci_cfg_read32(card->bus, cap + 8, address_high);
        osif_pci_cfg_read32(card->bus, cap + 12, data);
    }
    if ((*address_low & kMsiAddressMask) != kMsiAddressExpected)
        DbgPrint("               WARNING: MSI Address is strange! Expected something like 0xFEExxxxx.\n");
    return STATUS_SUCCESS;
}

void qelacc_msi_keep_config(PCAN_CARD card) {
    card->msi_address_low = card->msi_address_high = card->msi_data = 0;
    if (card->msi) qelacc_msi_read_config(card, &card->msi_address_low, &card->msi_address_high, &card->msi_data);
}

NTSTATUS qelacc_irq_config(PCAN_CARD card) {
    ULONG mode = qelacc_read(card->overview_regs, QELACC_OV_MODE) | QELACC_OV_MODE_IRQ;
    if (card->msi) {
        const ULONG low = card->msi_address_low;
        const ULONG high = card->msi_address_high;
        const ULONG data = card->msi_data;
        qelacc_write_le(card->bridge_regs, QELACC_BRIDGE_MSI_LOW, (low & 0xFFFF0000u) | (high ? 1u : 0u));
        qelacc_write_le(card->bridge_regs, QELACC_BRIDGE_MSI_HIGH, high);
        qelacc_write(card->overview_regs, QELACC_OV_MSI_OFFSET, low & 0xFFFF);
        qelacc_write(card->overview_regs, QELACC_OV_MSI_DATA, data);
        mode |= QELACC_OV_MODE_MSI;
        osif_print(0x2, "Interrupt:      MSI\n");
    } else {
        mode &= ~QELACC_OV_MODE_MSI;
        osif_print(0x2, "Interrupt:      Legacy\n");
    }
    qelacc_write(card->overview_regs, QELACC_OV_MODE, mode);
    qelacc_write_le(card->bridge_regs, QELACC_BRIDGE_IRQ_ENABLE, 1);
    return STATUS_SUCCESS;
}
