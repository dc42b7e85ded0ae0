// The net forms of the bit-timing functions: controller type and clock come from the net.
#include "baud.h"
#include "nucleus_node.h"

NTSTATUS baud_calc_bittiming(PCAN_NODE node, ULONG rate, PNUC_BITRATE_INFO info) {
    return baud_calc_bittiming_ctrl(node->ctrl_type, node->ctrl_clock, rate, info, baud_limits(node));
}

ULONG baud_limits(PCAN_NODE node) {
    return node->ctrl_type == BAUD_CTRL_CAN_CORE && (node->features & CAN_FEATURE_FD) ? BAUD_LIMIT_ODD_WIDE_PRESCALER
                                                                                    : 0;
}

NTSTATUS baud_fd_encode(PCAN_NODE node, PCCanBitrateX desc, PNUC_FD_REGSET regs, PNUC_BITRATE_INFO info) {
    return baud_fd_encode_clock(node->ctrl_clock, desc, regs, info);
}
