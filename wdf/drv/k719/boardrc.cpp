// The board table: every K719 board the driver serves, by PCI identity.
#include "board.h"
#include "qelacc.h"

namespace {

// One 128 KB memory window.
const ULONG kRanges[] = {0x20000u, BOARD_RANGE_END};

// One interrupt; the boot attach writes its card into the first entry.
BOARD_OPS g_ops[] = {{.isr = qelacc_isr, .card = nullptr}, {.isr = BOARD_OPS_END, .card = nullptr}};

constexpr ULONG kMaker = BOARD_MAKER_VENDOR_ID;

// A board of the maker with the one memory window and the one interrupt above; every class code.
constexpr BOARD_DESC row(PCSTR identifier, ULONG device, ULONG subsystem) {
    return {.ops = g_ops,
            .range_lengths = kRanges,
            .identifier = identifier,
            .vendor = kMaker,
            .device = device,
            .subsystem_vendor = kMaker,
            .subsystem = subsystem,
            .class_code = 0};
}

}  // namespace

const BOARD_DESC board_table[] = {
    row("CAN_PCIE719", BOARD_DEVICE_K719, 0x0718),
    row("CAN_PCIE719", BOARD_DEVICE_K719, 0x0719),
    row("CAN_PCIE719", BOARD_DEVICE_K719, 0x0720),
    row("CAN_PCIE719", BOARD_DEVICE_K719, 0x1719),
    row("CAN_PCIE719", BOARD_DEVICE_K719, 0x1720),
    row("CAN_PCIE719", BOARD_DEVICE_K719, 0x3720),
    row("CAN_PCIE721", BOARD_DEVICE_K721, 0x1721),
    {},  // the end: no board operations
};
