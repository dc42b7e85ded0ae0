// The board table: every K719 board the driver serves, by PCI identity.
#include "board.h"
#include "qelacc.h"

namespace {

// One 128 KB memory window.
const ULONG kRanges[] = {0x20000u, BOARD_RANGE_END};

// One interrupt; the boot attach writes its card into the first entry.
BOARD_OPS g_ops[] = {{qelacc_isr, nullptr}, {BOARD_OPS_END, nullptr}};

constexpr ULONG kMaker = BOARD_MAKER_VENDOR_ID;

}  // namespace

const BOARD_DESC board_table[] = {
    {g_ops, kRanges, "CAN_PCIE719", kMaker, BOARD_DEVICE_K719, kMaker, 0x0718, 0},
    {g_ops, kRanges, "CAN_PCIE719", kMaker, BOARD_DEVICE_K719, kMaker, 0x0719, 0},
    {g_ops, kRanges, "CAN_PCIE719", kMaker, BOARD_DEVICE_K719, kMaker, 0x0720, 0},
    {g_ops, kRanges, "CAN_PCIE719", kMaker, BOARD_DEVICE_K719, kMaker, 0x1719, 0},
    {g_ops, kRanges, "CAN_PCIE719", kMaker, BOARD_DEVICE_K719, kMaker, 0x1720, 0},
    {g_ops, kRanges, "CAN_PCIE719", kMaker, BOARD_DEVICE_K719, kMaker, 0x3720, 0},
    {g_ops, kRanges, "CAN_PCIE721", kMaker, BOARD_DEVICE_K721, kMaker, 0x1721, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
};
