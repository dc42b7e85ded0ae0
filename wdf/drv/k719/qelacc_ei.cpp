// The card's error-injection units: allocation to one open, freeing, configuration, information
// and unit commands. The units and their registers belong to the card and are shared by its
// nets; the owner slots and the count of units in use change only under the card's
// error-injection mutex, which is taken inside a net's mutex.
#include <algorithm>

#include "qelacc.h"
#include "qelacc_units.h"

namespace {

constexpr ULONG kEiUnits = 0x00;  // read: the number of units; write: selects a unit
constexpr ULONG kEiUnitCount = 0x0000FF00u;  // the field of kEiUnits read
constexpr ULONG kEiCommand = 0x04;
constexpr ULONG kEiState = 0x08;
constexpr ULONG kEiConfig = 0x10;
constexpr ULONG kEiInfo0 = 0x80;
constexpr ULONG kEiInfo1 = 0x84;
constexpr ULONG kEiInfo2 = 0x88;
constexpr ULONG kEiStopAll = 0x55555555u;  // command 1 to every unit
constexpr ULONG kEiCmdStop = 1;

// Units of the board, never more than the card has owner slots for.
ULONG unit_count(PUCHAR ei) { return std::min<ULONG>(qelacc_field_get<kEiUnitCount>(qelacc_read(ei, kEiUnits)), CAN_EI_UNIT_MAX); }

// The unit of a handle that `handle` owns, or -1. A caller without a per-open record owns none.
LONG owned_unit(PCAN_CARD card, PCAN_OPEN_HANDLE handle, ULONG ei_handle) {
    if ((ei_handle & CAN_EI_HANDLE_TAG_MASK) != CAN_EI_HANDLE_TAG) return -1;
    const ULONG u = ei_handle & 0xFFFF;
    if (u >= CAN_EI_UNIT_MAX || !handle || card->ei_owner[u] != handle) return -1;
    return static_cast<LONG>(u);
}

void stop_unit(PUCHAR ei, ULONG u) { qelacc_write(ei, kEiCommand, kEiCmdStop << (2 * u)); }

bool usable(PCAN_NODE node) { return node->card && node->ei_regs; }

}  // namespace

NTSTATUS qelacc_ei_alloc(PCAN_NODE node, PCAN_OPEN_HANDLE handle, PULONG ei_handle) {
    *ei_handle = 0;
    // A net without the card's block (a LIN net) has no way to reach the units.
    if (!usable(node) || !(node->card->flags & CAN_FEATURE_ERROR_INJECTION)) return STATUS_NOT_SUPPORTED;
    PCAN_CARD card = node->card;
    OsifMutexGuard lock(&card->ei_mutex);
    const ULONG n = unit_count(node->ei_regs);
    if (card->ei_allocated < static_cast<LONG>(n)) {
        for (ULONG u = 0; u < n; ++u) {
            if (card->ei_owner[u]) continue;
            card->ei_owner[u] = handle;
            ++card->ei_allocated;
            *ei_handle = CAN_EI_HANDLE_TAG + u;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS qelacc_ei_free(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle) {
    if (!usable(node)) return STATUS_NOT_SUPPORTED;
    PCAN_CARD card = node->card;
    PUCHAR ei = node->ei_regs;
    OsifMutexGuard lock(&card->ei_mutex);
    if (ei_handle == CAN_EI_HANDLE_ALL) {
        qelacc_write(ei, kEiCommand, kEiStopAll);
        card->ei_allocated = 0;
        std::fill(std::begin(card->ei_owner), std::end(card->ei_owner), nullptr);
        return STATUS_SUCCESS;
    }
    const LONG u = owned_unit(card, handle, ei_handle);
    if (u < 0) return STATUS_INVALID_PARAMETER;
    stop_unit(ei, static_cast<ULONG>(u));
    qelacc_write(ei, kEiUnits, static_cast<ULONG>(u));
    qelacc_write(ei, kEiConfig, 0);
    card->ei_owner[u] = nullptr;
    --card->ei_allocated;
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_ei_configure(PCAN_NODE node, PCAN_OPEN_HANDLE handle, const CanEiConfig *config) {
    if (!usable(node)) return STATUS_NOT_SUPPORTED;
    PCAN_CARD card = node->card;
    PUCHAR ei = node->ei_regs;
    OsifMutexGuard lock(&card->ei_mutex);
    const LONG u = owned_unit(card, handle, config->handle);
    if (u < 0) return STATUS_INVALID_PARAMETER;
    const ULONG word = (config->cfg_bits0_3 & 0xFu) | (config->cfg_bits4_7 & 0xFu) << 4 |
                       ULONG{config->cfg_bit8 != 0} << 8 | ULONG{config->cfg_bit9 != 0} << 9 |
                       (config->cfg_bit13 & 1u) << 13 | (config->cfg_bit14 & 1u) << 14 |
                       (config->cfg_bit15 & 1u) << 15 | (config->cfg_bit16 & 1u) << 16 | (node->index & 0xFFu) << 24;
    qelacc_write(ei, kEiUnits, static_cast<ULONG>(u));
    qelacc_write(ei, kEiConfig, word);
    for (ULONG i = 0; i < 5; ++i) {
        qelacc_write(ei, 0x14 + 4 * i, config->reg14[i]);
        qelacc_write(ei, 0x90 + 4 * i, config->reg90[i]);
        qelacc_write(ei, 0x28 + 4 * i, config->reg28[i]);
        qelacc_write(ei, 0x3C + 4 * i, config->reg3c[i]);
    }
    qelacc_write(ei, 0x50, config->reg50);
    qelacc_write(ei, 0x54, static_cast<ULONG>(config->reg54_58));
    qelacc_write(ei, 0x58, static_cast<ULONG>(config->reg54_58 >> 32));
    qelacc_write(ei, 0x5C, config->reg5c);
    qelacc_write(ei, 0x60, config->reg60);
    qelacc_write(ei, 0x64, config->reg64);
    qelacc_write(ei, 0x68, config->reg68);
    qelacc_write(ei, 0x6C, (config->cfg_bit13 & CAN_EI_CFG_REG6C_ENABLE) ? config->reg6c : 0);
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_ei_info(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle, CanEiInfo *info) {
    if (!usable(node)) return STATUS_NOT_SUPPORTED;
    PCAN_CARD card = node->card;
    PUCHAR ei = node->ei_regs;
    RtlZeroMemory(info, sizeof *info);
    info->handle = ei_handle;
    // Under the mutex, so that the owner slots and the count are read consistently while another
    // net of the card allocates.
    OsifMutexGuard lock(&card->ei_mutex);
    const LONG u = owned_unit(card, handle, ei_handle);
    if (u >= 0) {
        info->state = static_cast<uint8_t>((qelacc_read(ei, kEiState) >> (2 * u)) & 3);
        info->unit = static_cast<uint8_t>(u);
    } else {
        info->state = CAN_EI_NOT_OWNED;
        info->unit = CAN_EI_NOT_OWNED;
    }
    // The units the driver can give out, and of those the ones not given: a board that reports
    // more units than owner slots, or fewer than are in use, never shows a count it cannot keep.
    const LONG n = static_cast<LONG>(unit_count(ei));
    info->unit_count = static_cast<uint8_t>(n);
    info->free_count = static_cast<uint8_t>(n > card->ei_allocated ? n - card->ei_allocated : 0);
    info->reg80 = qelacc_read(ei, kEiInfo0);
    info->reg84 = qelacc_read(ei, kEiInfo1);
    info->reg88_low = static_cast<uint16_t>(qelacc_read(ei, kEiInfo2));
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_ei_command(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle, ULONG code) {
    if (!usable(node)) return STATUS_NOT_SUPPORTED;
    if (code < 1 || code > 3) return STATUS_INVALID_PARAMETER;
    PCAN_CARD card = node->card;
    OsifMutexGuard lock(&card->ei_mutex);
    const LONG u = owned_unit(card, handle, ei_handle);
    if (u < 0) return STATUS_INVALID_PARAMETER;
    qelacc_write(node->ei_regs, kEiCommand, code << (2 * static_cast<ULONG>(u)));
    return STATUS_SUCCESS;
}

void qelacc_ei_release(PCAN_NODE node, PCAN_OPEN_HANDLE handle) {
    PCAN_CARD card = node->card;
    if (!card || !handle) return;
    OsifMutexGuard lock(&card->ei_mutex);
    for (ULONG u = 0; u < CAN_EI_UNIT_MAX; ++u) {
        if (card->ei_owner[u] != handle) continue;
        if (node->ei_regs) stop_unit(node->ei_regs, u);
        card->ei_owner[u] = nullptr;
        --card->ei_allocated;
    }
}
