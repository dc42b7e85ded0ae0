// The net's form of the baud-code decoding. It lives with the nucleus, not with the pure
// bit-timing functions, because it asks the net's controller to convert index and numeric codes
// (command 7, 4 bytes in and out).
#include "baud.h"
#include "nucleus_commands.h"
#include "nucleus_node.h"
#include "qelacc_ctrl.h"

namespace {

NTSTATUS convert_by_controller(PVOID context, ULONG code, PULONG word) {
    ULONG out = 0;
    ULONG out_len = sizeof out;
    const NTSTATUS status = qelacc_ctrl_ioctl(static_cast<PCAN_NODE>(context), nullptr, nullptr, NUC_CMD_CONVERT_BAUD,
                                              &code, sizeof code, &out, &out_len);
    if (status == STATUS_SUCCESS && out_len < sizeof out) return STATUS_UNSUCCESSFUL;  // no word came back
    *word = out;
    return status;
}

}  // namespace

NTSTATUS baud_decode(PCAN_NODE node, ULONG code, PNUC_BITRATE_INFO info) {
    return baud_decode_ctrl(node->ctrl_type, node->ctrl_clock, code, convert_by_controller, node, info,
                            baud_limits(node));
}
