// The DMA buffer that holds the busmaster rings, the ring window inside it, and the deferred
// procedure (with its own thread) of every ring in use.
#include "qelacc.h"

namespace {

constexpr size_t kBufferSize = 0x10000;
constexpr size_t kBufferSizeUnaligned = 0x20000;  // holds a whole 64 KB window wherever it starts
constexpr ULONG64 kWindowAlign = 0x10000;

NTSTATUS create_buffer(PCAN_CARD card, size_t size, WDFCOMMONBUFFER *buffer) {
    if (NT_SUCCESS(WdfCommonBufferCreate(card->dma_enabler, size, WDF_NO_OBJECT_ATTRIBUTES, buffer)))
        return STATUS_SUCCESS;
    DbgPrint("%s: ERROR: did not get pci buffer\n", "qelacc_busmaster_alloc");
    return STATUS_INSUFFICIENT_RESOURCES;
}

void forget_buffer(PCAN_CARD card) {
    card->dma_buffer = nullptr;
    card->dma_virtual = nullptr;
    card->dma_logical = 0;
    card->dma_size = 0;
    card->window_virtual = nullptr;
    card->window_physical = 0;
}

}  // namespace

NTSTATUS qelacc_busmaster_alloc(PCAN_CARD card) {
    // The rings need a 64 KB window on a 64 KB boundary: a 64 KB buffer when it lies on one,
    // else one of 128 KB that holds such a window.
    WDFCOMMONBUFFER buffer;
    NTSTATUS status = create_buffer(card, kBufferSize, &buffer);
    if (status != STATUS_SUCCESS) return status;
    ULONG64 logical = static_cast<ULONG64>(WdfCommonBufferGetAlignedLogicalAddress(buffer).QuadPart);
    if (logical & (kWindowAlign - 1)) {
        WdfObjectDelete(buffer);
        status = create_buffer(card, kBufferSizeUnaligned, &buffer);
        if (status != STATUS_SUCCESS) return status;
        logical = static_cast<ULONG64>(WdfCommonBufferGetAlignedLogicalAddress(buffer).QuadPart);
    }

    // Zeroed, so that no ring holds a message yet; the window starts at the first 64 KB boundary
    // inside it. The bus bridge takes the low 32 bits of its address.
    auto virt = static_cast<PUCHAR>(WdfCommonBufferGetAlignedVirtualAddress(buffer));
    const size_t size = WdfCommonBufferGetLength(buffer);
    RtlZeroMemory(virt, size);
    const ULONG64 window = (logical + kWindowAlign - 1) & ~(kWindowAlign - 1);
    card->dma_buffer = buffer;
    card->dma_virtual = virt;
    card->dma_logical = logical;
    card->dma_size = size;
    card->window_physical = window & 0xFFFF0000u;
    card->window_virtual = virt ? virt + (window - logical) : nullptr;
    if (!card->window_virtual || !card->window_physical) {
        if (!card->window_virtual)
            DbgPrint("%s: ERROR: us_pcimsgram is NULL, though crd->pcibuf_virt_addr_alloc is %p\n",
                     "qelacc_busmaster_alloc", card->dma_virtual);
        else
            DbgPrint("%s: ERROR: us_pcimsgram_phy_addr is 0, though crd->pcibuf_virt_addr_alloc is %p\n",
                     "qelacc_busmaster_alloc", card->dma_virtual);
        WdfObjectDelete(buffer);
        forget_buffer(card);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The host record and the procedure of each ring: ring 0 runs the card timer, the others one
    // net each.
    const LONG highest = card->highest_ring;
    const ULONG can_last = card->can_core_count;
    const ULONG lin_first = qelacc_field_get<QELACC_OV_LIN_FIRST_RING>(qelacc_read(card->overview_regs, QELACC_OV_LIN_CONFIG));
    const ULONG lin_end = lin_first + card->lin_core_count;
    LONG j = 0;
    for (LONG r = 0; r <= highest && r < static_cast<LONG>(QELCAN_CARD_RINGS) && j < card->node_count; ++r) {
        BM_RING_HOST &ring = card->rings[r];
        ring.counter = reinterpret_cast<volatile ULONG *>(card->window_virtual + (highest + 1) * BM_RING_BYTES + 4 * r);
        ring.ring = reinterpret_cast<PBM_MSG>(card->window_virtual + r * BM_RING_BYTES);
        WriteULongRelease(&ring.acked, 0);
        qelacc_ring_set_read_index(&ring, 0);
        OSIF_ROUTINE routine = nullptr;
        PVOID argument = nullptr;
        const ULONG ur = static_cast<ULONG>(r);
        if (r == 0) {
            routine = card_overview_ring_dpc;
            argument = card;
        } else if (ur <= can_last) {
            routine = ctrl_dpc_can;
            argument = &card->nets[j++];
        } else if (card->lin_core_count && ur >= lin_first && ur < lin_end) {
            routine = lin_ring_dpc;
            argument = &card->nets[j++];
        }
        if (routine && !ring.procedure) {
            status = osif_dpc_create(&ring.procedure, routine, argument, card->device);
            if (status != STATUS_SUCCESS) {
                ring.procedure = nullptr;
                qelacc_busmaster_free(card);
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_busmaster_free(PCAN_CARD card) {
    for (ULONG r = 0; r < QELCAN_CARD_RINGS; ++r) {
        BM_RING_HOST &ring = card->rings[r];
        if (!ring.procedure) continue;
        osif_dpc_destroy(ring.procedure);
        ring.procedure = nullptr;
    }
    if (card->dma_buffer) WdfObjectDelete(card->dma_buffer);
    forget_buffer(card);
    for (ULONG r = 0; r < QELCAN_CARD_RINGS; ++r) {
        card->rings[r].counter = nullptr;
        card->rings[r].ring = nullptr;
    }
    qelacc_stat_reset(card, FALSE);
    return STATUS_SUCCESS;
}
