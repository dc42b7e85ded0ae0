// Register and ring dumps for diagnosis, through the unconditional kernel debug print. They read
// registers and ring memory without any lock: a ring may show while its thread drains it.
#include <cstdarg>
#include <cstring>

#include <ntstrsafe.h>

#include "qelacc.h"
#include "qelacc_debug.h"

namespace {

constexpr ULONG kLineBytes = 512;
constexpr ULONG kMaxSelected = 12;  // flags bits 0-11 select cores or rings
constexpr ULONG kDumpMemory = 1u << 24;
constexpr ULONG kDumpCounters = 1u << 25;
constexpr ULONG kDumpRings = 1u << 26;
constexpr int kAddressWidth = 16;

// Feature bits of the register rows.
constexpr USHORT kFeatTimestampedTx = 0x0010;
constexpr USHORT kFeatLed1 = 0x0020;
constexpr USHORT kFeatLed2 = 0x0040;
constexpr USHORT kFeatBusmaster = 0x0080;

// NUL-terminated text in a 512-byte line; a piece that does not fit whole is left out.
class Line {
public:
    Line() { text_[0] = 0; }
    void add(PCSTR format, ...) {
        va_list args;
        va_start(args, format);
        append(format, args);
        va_end(args);
    }
    void append(PCSTR format, va_list args) {
        if (RtlStringCbVPrintfA(text_ + length_, kLineBytes - length_, format, args) == STATUS_SUCCESS)
            length_ += static_cast<ULONG>(strlen(text_ + length_));
        else
            text_[length_] = 0;
    }
    PCHAR text() { return text_; }
    ULONG length() const { return length_; }
    void set_length(ULONG length) { length_ = length; }

private:
    CHAR text_[kLineBytes];
    ULONG length_ = 0;
};

// A register row is implemented when its table says so and the board has its feature. The
// tables are driver-wide and boards of the driver may differ, so a missing feature marks the
// row in this dump only.
bool core_row_present(ULONG offset, USHORT features) {
    if (!(features & kFeatTimestampedTx) && (offset == 0x34 || offset == 0x38 || offset == 0x3C || offset >= 0xE0))
        return false;
    if (!(features & kFeatLed1) && (offset == 0x60 || offset == 0x64)) return false;
    if (!(features & kFeatLed2) && (offset == 0x68 || offset == 0x6C)) return false;
    if (!(features & kFeatBusmaster) && (offset == 0x70 || offset == 0x74)) return false;
    if (!(features & QELACC_FEAT_CAN_FD) && (offset == 0x14 || offset == 0x5C)) return false;
    return true;
}

bool overview_row_present(ULONG offset, USHORT features) {
    return (features & kFeatBusmaster) || (offset != 0x70 && offset != 0x74);
}

void print_register(PUCHAR block, ULONG offset, const QELACC_REG_DESC &row, bool present) {
    static constexpr PCSTR kAccess[4] = {" [--", " [RO", " [WO", " [RW"};
    Line line;
    line.add("0x%04X: ", offset);
    line.add("%25s", row.name);
    line.add("%s", kAccess[row.flags & QELACC_REG_ACCESS]);
    line.add("%s", (row.flags & QELACC_REG_IMPLEMENTED) && present ? "     ]" : ", n/a]");
    DbgPrint("%s: 0x%08X\n", line.text(), qelacc_read(block, offset));
}

ULONG le32(const UCHAR *p) {
    ULONG v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
USHORT le16(const UCHAR *p) {
    USHORT v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
ULONG64 le64(const UCHAR *p) {
    ULONG64 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void add_fifo_status(Line &line, ULONG status) {
    line.set_length(qelacc_format_fifo_status(line.text(), line.length(), status));
}

void add_message(Line &line, const UCHAR *m) {
    switch (m[0]) {
    case BM_MSG_ID_EMPTY: line.add("Empty    | ---"); break;
    case BM_MSG_ID_RXTX_DONE:
        if (m[12] & (BM_LEN_TX_DONE | BM_LEN_TX_DONE_RX))
            line.add("TX Done  | ID: 0x%08X, DLC: 0x%02X TX FIFO: %d", le32(m + 8), m[12], m[13]);
        else
            line.add("RX Done  | ID: 0x%08X Len: %X", le32(m + 8), m[12]);
        break;
    case BM_MSG_ID_TX_ABORT:
        line.add("Abort    | \tTXFL: 0x%02X, TSFL: 0x%02X; TXAM: 0x%04X, TSAM: 0x%04X", m[1], m[4], le16(m + 2),
                 le16(m + 6));
        break;
    case BM_MSG_ID_OVERRUN: line.add("Overrun  | undecoded"); break;
    case BM_MSG_ID_BUS_ERROR:
        line.add("Bus err. | ");
        line.add("\tTXFL: 0x%02X, TSFL: 0x%02X; ECC: 0x%02x", m[1], m[4], m[2]);
        add_fifo_status(line, le32(m + 16));
        break;
    case BM_MSG_ID_ERROR_PASSIVE:
    case BM_MSG_ID_ERROR_WARNING:
        line.add(m[0] == BM_MSG_ID_ERROR_PASSIVE ? "E.Passive| " : "E.Warn   | ");
        line.add("\tTXFL: 0x%02X, TSFL: 0x%02X;          ", m[1], m[4]);
        add_fifo_status(line, le32(m + 16));
        break;
    case BM_MSG_ID_TIMESLICE: line.add("Timeslice| undecoded"); break;
    case BM_MSG_ID_HW_TIMER: line.add("HW Timer | undecoded"); break;
    case BM_MSG_ID_HOTPLUG: line.add("Hotplug  | undecoded"); break;
    case BM_MSG_ID_CAN_FD_DATA_0:
    case BM_MSG_ID_CAN_FD_DATA_1:
        line.add(m[0] == BM_MSG_ID_CAN_FD_DATA_0 ? "CAN FD 0 |" : "CAN FD 1 |");
        for (ULONG i = 4; i <= 30; ++i) line.add(" %02X", m[i]);
        break;
    case BM_MSG_ID_STATISTIC:
        line.add("Statistic| Idle Cnt: %u TS: 0x%x %08x", le32(m + 20), le32(m + 12), le32(m + 8));
        break;
    case BM_MSG_ID_LIN_DONE:
        line.add("LIN Done  | LSR: 0x%02X LER: 0x%02X ID: 0x%02X DL: 0x%04X TS=0x%08llX", m[1], m[2], m[4],
                 static_cast<ULONG>(m[7]) << 8 | m[6], le64(m + 8));
        break;
    default: line.add("UNKNOWN  | BL TODO"); break;
    }
}

ULONG write_counter(const BM_RING_HOST &ring) { return ring.counter ? ReadULongAcquire(ring.counter) : 0; }

bool ring_active(PCAN_CARD card, LONG r) { return r < 32 && (card->ring_mask & (1u << r)); }

void print_memory(PCAN_CARD card) {
    DbgPrint("Busmaster memory addresses:\n");
    DbgPrint("Allocated    (Virt) : %16p\n", card->dma_virtual);
    DbgPrint("Aligned base (Virt) : %16p\n", card->window_virtual);
    DbgPrint("Allocated    (Phys) : 0x%08X\n", static_cast<ULONG>(card->dma_logical));
    DbgPrint("Aligned base (Phys) : 0x%08X\n", static_cast<ULONG>(card->window_physical));
    DbgPrint("Size allocated      : 0x%08X\n", static_cast<ULONG>(card->dma_size));
    DbgPrint("Size per ringbuffer : 0x%08X\n", BM_RING_BYTES);
    DbgPrint("Counter section     : 0x%08X\n",
             static_cast<ULONG>((card->highest_ring + 1) * BM_RING_BYTES + card->window_physical));
}

void print_counters(PCAN_CARD card) {
    DbgPrint("Current IRQ counter:\n");
    Line fpga;
    Line local;
    fpga.add("qelACC:");
    local.add("Local :");
    for (LONG r = 0; r <= card->highest_ring && r < static_cast<LONG>(QELCAN_CARD_RINGS); ++r) {
        if (!ring_active(card, r)) continue;
        fpga.add(" 0x%08X", write_counter(card->rings[r]));
        local.add(" 0x%08X", ReadULongAcquire(&card->rings[r].acked));
    }
    DbgPrint("%s\n", fpga.text());
    DbgPrint("%s\n", local.text());
}

void print_ring(PCAN_CARD card, LONG r, ULONG messages) {
    const BM_RING_HOST &ring = card->rings[r];
    const ULONG first_lin = qelacc_field_get<QELACC_OV_LIN_FIRST_RING>(qelacc_read(card->overview_regs, QELACC_OV_LIN_CONFIG));
    const ULONG ur = static_cast<ULONG>(r);
    if (r == 0)
        DbgPrint("Ringbuffer #0, Overview (%p)\n", ring.ring);
    else if (ur <= card->can_core_count)
        DbgPrint("Ringbuffer #%d, qelACC Core #%d (%p)\n", r, r - 1, ring.ring);
    else if (ur >= first_lin && ur < first_lin + card->lin_core_count)
        DbgPrint("Ringbuffer #%d, qelLIN Core #%d (%p)\n", r, static_cast<LONG>(ur - first_lin), ring.ring);

    const ULONG counter = write_counter(ring);
    const ULONG acked = ReadULongAcquire(&ring.acked);
    const ULONG tail = ReadULongAcquire(&ring.read_index);
    DbgPrint("qelACC(new): 0x%08X, Local: 0x%08X, Tail: 0x%08X, \n", counter, acked, tail);
    DbgPrint("Tag> %-*s Idx |ID|Msg Type | Message dependend data\n", kAddressWidth, "Addr");
    DbgPrint("--------------------------------------------------------------------------\n");
    if (!ring.ring) return;

    const ULONG head = counter & BM_COUNTER_INDEX;
    for (ULONG k = 0; k < messages; ++k) {
        const ULONG slot = (head - k) & BM_COUNTER_INDEX;
        const PBM_MSG msg = &ring.ring[slot];
        UCHAR bytes[sizeof(BM_MSG)];
        qelacc_ring_slot_copy(msg, bytes);
        Line line;
        line.add("%c%c%c> ", slot == head ? 'H' : ' ', slot == (acked & BM_COUNTER_INDEX) ? 'L' : ' ',
                 slot == tail ? 'T' : ' ');
        line.add("%*p %4d|%2d|", kAddressWidth, msg, -static_cast<LONG>(k), bytes[0]);
        add_message(line, bytes);
        DbgPrint("%s\n", line.text());
    }
}

}  // namespace

ULONG qelacc_format_fifo_status(PCHAR line, ULONG position, ULONG status) {
    if (position >= kLineBytes) return position;
    const NTSTATUS s = RtlStringCbPrintfA(
        line + position, kLineBytes - position, " TXFE %d, TXFF %d; TSFE %d, TSFF %d; FLAGS 0x%02X; TEC 0x%02X REC 0x%02x",
        qelacc_field_get<BM_STATUS_TX_EMPTY>(status), qelacc_field_get<BM_STATUS_TX_FULL>(status),
        qelacc_field_get<BM_STATUS_TS_EMPTY>(status), qelacc_field_get<BM_STATUS_TS_FULL>(status),
        qelacc_field_get<BM_STATUS_FLAGS>(status), qelacc_field_get<BM_STATUS_TEC>(status),
        qelacc_field_get<BM_STATUS_REC>(status));
    if (s != STATUS_SUCCESS) {
        line[position] = 0;
        return position;
    }
    return position + static_cast<ULONG>(strlen(line + position));
}

void qelacc_dump_overview_regs(PCAN_CARD card, USHORT features, ULONG) {
    PUCHAR block = card->overview_regs;
    DbgPrint("Overview registers (Base: %p)\n", block);
    for (ULONG i = 0; i < QELACC_OV_REG_COUNT; ++i)
        print_register(block, 4 * i, qelacc_overview_regs[i], overview_row_present(4 * i, features));
    DbgPrint("\n");
}

void qelacc_dump_core_regs(PCAN_CARD card, USHORT features, ULONG flags) {
    for (ULONG core = 0; core < card->can_core_count && core < kMaxSelected; ++core) {
        if (!(flags & (1u << core))) continue;
        PUCHAR block = card->bar0 + (core + 1) * QELACC_CORE_STRIDE;
        DbgPrint("qelACC Core #%d (Base: %p)\n", static_cast<LONG>(core), block);
        for (ULONG i = 0; i < QELACC_CORE_REG_COUNT; ++i)
            print_register(block, 4 * i, qelacc_core_regs[i], core_row_present(4 * i, features));
        DbgPrint("\n");
    }
    DbgPrint("\n");
}

void qelacc_busmaster_dump(PCAN_CARD card, ULONG flags) {
    DbgPrint("qelACC busmaster info\n");
    if (flags & kDumpMemory) print_memory(card);
    if (flags & kDumpCounters) print_counters(card);
    if (!(flags & kDumpRings)) return;
    const ULONG messages = (flags >> 12) & 0xFF;
    for (LONG r = 0; r <= card->highest_ring && r < static_cast<LONG>(QELCAN_CARD_RINGS); ++r) {
        if (!ring_active(card, r) || r >= static_cast<LONG>(kMaxSelected) || !(flags & (1u << r))) continue;
        print_ring(card, r, messages);
    }
}
