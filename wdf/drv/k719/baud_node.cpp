// The net forms of the bit-timing functions: controller type and clock come from the net.
#include "baud.h"
#include "nucleus_node.h"

NTSTATUS baud_calc_bittiming(PCAN_NODE node, ULONG rate, PNUC_BITRATE_INFO info) {
    return baud_calc_bittiming_ctrl(node->ctrl_type, node->ctrl_clock, rate, info);
}

NTSTATUS baud_fd_encode(PCAN_NODE node, PCCanBitrateX desc, PNUC_FD_REGSET regs, PNUC_BITRATE_INFO info) {
    return baud_fd_encode_clock(node->ctrl_clock, desc, regs, info);
}
