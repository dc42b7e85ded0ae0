// Taking a net's bit rate away (last handle closed with smart disconnect, leaving the working
// state). No change event is posted.
#include "nucleus_autobaud.h"
#include "qelacc_ctrl.h"

NTSTATUS nuc_baud_reset(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    // Auto-baud ends with the rate: the controller stops its detection.
    if (baud_is_autobaud(n->bitrate.baud_code)) nuc_autobaud_detection(node, false);
    n->bitrate.baud_code = NUC_BAUD_NONE;
    n->fd_regs.nominal = BAUD_FD_DATA_NONE;
    n->fd_regs.data = BAUD_FD_DATA_NONE;
    n->bitrate.status = NUC_BITRATE_STATUS_NONE;
    n->bitrate.reg = NUC_PENDING_NONE;
    n->brx.mode = CAN_BRX_MODE_NONE;
    ULONG code = NUC_BAUD_NONE;
    ULONG out_len = 0;
    return qelacc_ctrl_ioctl(node, nullptr, nullptr, QELACC_CMD_SET_BAUD, &code, sizeof code, nullptr, &out_len);
}
