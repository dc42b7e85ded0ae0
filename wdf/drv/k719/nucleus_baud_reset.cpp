// Taking a net's bit rate away (last handle closed with smart disconnect, leaving the working
// state). No change event is posted.
#include "nucleus_autobaud.h"
#include "qelacc_ctrl.h"

void nuc_bitrate_none(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    n->bitrate = NUC_BITRATE_INFO{};
    n->bitrate.baud_code = NUC_BAUD_NONE;
    n->bitrate.status = NUC_BITRATE_STATUS_NONE;
    n->bitrate.reg = NUC_PENDING_NONE;
    n->bitrate.ctrl_type = node->ctrl_type;
    n->bitrate.clock = node->ctrl_clock;
    n->brx = CanBitrateX{};
    n->brx.mode = CAN_BRX_MODE_NONE;
    n->fd_regs = NUC_FD_REGSET{BAUD_FD_DATA_NONE, BAUD_FD_DATA_NONE, 0, 0};
}

NTSTATUS nuc_baud_reset(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    // Auto-baud ends with the rate: the controller stops its detection.
    if (baud_is_autobaud(n->bitrate.baud_code)) nuc_autobaud_detection(node, false);
    // What the net showed of its old rate goes too: it reads as a fresh net.
    nuc_bitrate_none(node);
    ULONG code = NUC_BAUD_NONE;
    ULONG out_len = 0;
    const NTSTATUS status =
        qelacc_ctrl_ioctl(node, nullptr, nullptr, QELACC_CMD_SET_BAUD, &code, sizeof code, nullptr, &out_len);
    n->bitrate_unsure = status != STATUS_SUCCESS;
    return status;
}
