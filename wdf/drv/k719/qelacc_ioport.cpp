// The attributes of the board's I/O ports (level, direction, switch, mode and the unit's shared
// value), set and read through the card's first net, whose mutex serialises the
// read-modify-writes of the I/O block.
#include "qelacc.h"
#include "qelacc_units.h"

namespace {

constexpr ULONG kIoDirection = 0x04;
constexpr ULONG kIoSwitch = 0x0C;
constexpr ULONG kIoLevel = 0x10;
constexpr ULONG kIoShared = 0x1C;
constexpr ULONG kIoModeLow = 0x20;   // ports 0-15
constexpr ULONG kIoModeHigh = 0x24;  // ports 16-31

NTSTATUS check_port(PCAN_NODE node, ULONG port) {
    if (node->index != 0 || !node->card || !node->card->io_regs) return STATUS_NOT_SUPPORTED;
    // The registers hold one bit per port: a count above 32 names no further port.
    if (port >= node->card->io_count || port >= 32) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

void set_bit(PUCHAR io, ULONG offset, ULONG port, bool on) {
    const ULONG bit = 1u << port;
    const ULONG value = qelacc_read_le(io, offset);
    qelacc_write_le(io, offset, on ? value | bit : value & ~bit);
}

bool bit(PUCHAR io, ULONG offset, ULONG port) { return (qelacc_read_le(io, offset) >> port) & 1; }

ULONG mode_register(ULONG port) { return port < 16 ? kIoModeLow : kIoModeHigh; }
ULONG mode_shift(ULONG port) { return 2 * (port % 16); }

}  // namespace

NTSTATUS qelacc_io_set(PCAN_NODE node, const CanIoPort *rec) {
    const ULONG port = rec->port;
    NTSTATUS status = check_port(node, port);
    if (status != STATUS_SUCCESS) return status;
    if (rec->attr & ~ULONG{node->card->io_features}) return STATUS_NOT_SUPPORTED;
    PUCHAR io = node->card->io_regs;
    const ULONG attr = rec->attr;
    if (attr & CAN_IO_ATTR_LEVEL) {
        if (rec->level <= 1) set_bit(io, kIoLevel, port, rec->level == 1);
        else status = STATUS_INVALID_PARAMETER;
    }
    if (attr & CAN_IO_ATTR_DIRECTION) {
        if (rec->direction == CAN_IO_DIRECTION_32 || rec->direction == CAN_IO_DIRECTION_21)
            set_bit(io, kIoDirection, port, rec->direction == CAN_IO_DIRECTION_32);
        else status = STATUS_INVALID_PARAMETER;
    }
    if (attr & CAN_IO_ATTR_SWITCH) {
        if (rec->switch_value == CAN_IO_SWITCH_ON || rec->switch_value == CAN_IO_SWITCH_OFF)
            set_bit(io, kIoSwitch, port, rec->switch_value == CAN_IO_SWITCH_ON);
        else status = STATUS_INVALID_PARAMETER;
    }
    if (attr & CAN_IO_ATTR_MODE) {
        if (rec->mode <= CAN_IO_MODE_MAX) {
            const ULONG off = mode_register(port);
            const ULONG shift = mode_shift(port);
            const ULONG value = qelacc_read_le(io, off);
            qelacc_write_le(io, off, (value & ~(3u << shift)) | (ULONG{rec->mode} << shift));
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (attr & CAN_IO_ATTR_VALUE) {
        if (rec->value <= CAN_IO_VALUE_MAX) qelacc_write_le(io, kIoShared, rec->value);
        else status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

NTSTATUS qelacc_io_get(PCAN_NODE node, CanIoPort *rec) {
    const ULONG port = rec->port;
    const NTSTATUS status = check_port(node, port);
    if (status != STATUS_SUCCESS) return status;
    PUCHAR io = node->card->io_regs;
    rec->attr = CAN_IO_ATTR_ALL;
    rec->level = bit(io, kIoLevel, port) ? 1 : 0;
    rec->direction = bit(io, kIoDirection, port) ? CAN_IO_DIRECTION_32 : CAN_IO_DIRECTION_21;
    rec->switch_value = bit(io, kIoSwitch, port) ? CAN_IO_SWITCH_ON : CAN_IO_SWITCH_OFF;
    rec->mode = static_cast<uint8_t>((qelacc_read_le(io, mode_register(port)) >> mode_shift(port)) & 3);
    rec->value = qelacc_read_le(io, kIoShared);
    return STATUS_SUCCESS;
}
