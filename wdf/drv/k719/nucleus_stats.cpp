// Bus statistics of a net: what nuc_stat_count adds for every message the controller layer
// decodes, with the per-frame bit estimate taken from constant tables instead of stuffing frames.
#include "nucleus.h"
#include "telvo_length.h"

namespace {

// Bits of a frame without stuff bits, by CAN FD flag, DLC and identifier format (0 11-bit,
// 1 29-bit). Classic frames count the data bytes of their DLC (9..15 count as 8, remote frames as
// many as data frames); CAN FD frames add 4 CRC bits above 16 data bytes.
struct FrameBits {
    USHORT bits[2][16][2];
};

constexpr FrameBits make_frame_bits() {
    constexpr UCHAR fd_length[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    FrameBits t{};
    for (int dlc = 0; dlc < 16; ++dlc) {
        const int classic = dlc < 8 ? dlc : 8;
        t.bits[0][dlc][0] = static_cast<USHORT>(47 + 8 * classic);
        t.bits[0][dlc][1] = static_cast<USHORT>(67 + 8 * classic);
        const int fd = fd_length[dlc];
        const int crc = fd > 16 ? 4 : 0;
        t.bits[1][dlc][0] = static_cast<USHORT>(52 + 8 * fd + crc);
        t.bits[1][dlc][1] = static_cast<USHORT>(72 + 8 * fd + crc);
    }
    return t;
}

constexpr FrameBits kFrameBits = make_frame_bits();
static_assert(kFrameBits.bits[0][8][0] == 111 && kFrameBits.bits[0][4][0] == 79 && kFrameBits.bits[1][15][1] == 588);

// Stuff bits: one row per kind and DLC (classic DLC 0..15, then CAN FD DLC 0..15), 32 samples
// used in turn as frames of that row arrive. The samples follow the stuff bits that frames of
// that length carry on average.
constexpr UCHAR kStuffBits[32][32] = {
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},  // classic DLC 0
    {2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 3, 2, 2},  // classic DLC 1
    {2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2},  // classic DLC 2
    {2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3},  // classic DLC 3
    {2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3},  // classic DLC 4
    {2, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2, 3},  // classic DLC 5
    {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},  // classic DLC 6
    {3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3, 3},  // classic DLC 7
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // classic DLC 8
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // classic DLC 9
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // classic DLC 10
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // classic DLC 11
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // classic DLC 12
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // classic DLC 13
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // classic DLC 14
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // classic DLC 15
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},  // CAN FD DLC 0
    {2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 3, 2, 2},  // CAN FD DLC 1
    {2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2, 3, 2, 2},  // CAN FD DLC 2
    {2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3},  // CAN FD DLC 3
    {2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3, 3, 2, 3},  // CAN FD DLC 4
    {2, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2, 3, 3, 3, 3, 3, 2, 3},  // CAN FD DLC 5
    {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},  // CAN FD DLC 6
    {3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 4, 3, 3},  // CAN FD DLC 7
    {3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 4, 3, 3, 3, 3, 3},  // CAN FD DLC 8
    {3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},  // CAN FD DLC 9
    {4, 5, 4, 5, 5, 4, 5, 5, 4, 5, 4, 5, 5, 4, 5, 5, 4, 5, 4, 5, 5, 4, 5, 5, 4, 5, 4, 5, 5, 4, 5, 5},  // CAN FD DLC 10
    {5, 5, 5, 6, 5, 5, 5, 6, 5, 5, 6, 5, 5, 5, 6, 5, 5, 5, 6, 5, 5, 6, 5, 5, 5, 6, 5, 5, 5, 6, 5, 5},  // CAN FD DLC 11
    {5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5, 6, 6, 6, 6, 6, 6},  // CAN FD DLC 12
    {7, 7, 7, 7, 8, 7, 7, 7, 7, 8, 7, 7, 7, 8, 7, 7, 7, 7, 8, 7, 7, 7, 8, 7, 7, 7, 7, 8, 7, 7, 7, 7},  // CAN FD DLC 13
    {9, 10, 10, 10, 10, 9, 10, 10, 10, 10, 9, 10, 10, 10, 10, 9, 10, 10, 10, 10, 10, 9, 10, 10, 10, 10, 9, 10, 10, 10, 10, 9},  // CAN FD DLC 14
    {12, 12, 12, 13, 13, 12, 12, 12, 13, 13, 12, 12, 12, 13, 13, 12, 12, 12, 13, 13, 12, 12, 12, 13, 13, 12, 12, 12, 13, 13, 12, 13},  // CAN FD DLC 15
};

constexpr ULONG kErrorFrameBits = 14;

// The data frame and remote frame counters of each format, in CanBusCounters order.
constexpr ULONG counter_index(bool extended, bool remote) {
    return (extended ? CAN_BUSCNT_EXT_DATA : CAN_BUSCNT_STD_DATA) + (remote ? 1u : 0u);
}

}  // namespace

void nuc_stat_count(PCAN_NODE node, const NUC_MSG *msg, ULONG kind) {
    NUC_BUS_STATS &s = node->stats;
    CanBusCounters &c = s.counters;
    switch (kind) {
    case NUC_STAT_OVERRUN:
        ++c.rx_overruns;
        return;
    case NUC_STAT_UNUSED:
        ++c.reserved;
        return;
    case NUC_STAT_ERROR_FRAME:
        ++c.bus_errors;
        c.bit_count += kErrorFrameBits;
        return;
    case NUC_STAT_TX_ABORTED:
        ++c.tx_aborted;
        return;
    case NUC_STAT_RX:
    case NUC_STAT_TX:
        break;
    default:
        return;
    }
    if (!msg) return;
    const UCHAR len = msg->len;
    const bool fd = (len & CAN_LEN_FD) != 0;
    uint32_t *frames;
    if (kind == NUC_STAT_RX) {
        // Events and in-band status records are not bus traffic.
        if (msg->id & 0xC0000000u) return;
        if (fd) ++c.rx_fd_frames;
        c.rx_bytes += can_data_length(len);
        frames = c.rx_frames;
    } else {
        if (fd) ++c.tx_fd_frames;
        c.tx_bytes += can_data_length(len);
        frames = c.tx_frames;
    }
    const bool extended = (msg->id & CAN_ID_EXT_FLAG) != 0;
    const bool remote = (len & (CAN_LEN_FD | CAN_LEN_RTR)) == CAN_LEN_RTR;
    const ULONG dlc = len & CAN_LEN_DLC_MASK;
    ULONG &per_dlc = extended ? s.dlc_ext[dlc] : s.dlc_std[dlc];
    const ULONG n = per_dlc++;
    ++frames[counter_index(extended, remote)];
    c.bit_count += kFrameBits.bits[fd][dlc][extended] + kStuffBits[(fd ? 16 : 0) + dlc][n & 31];
}
