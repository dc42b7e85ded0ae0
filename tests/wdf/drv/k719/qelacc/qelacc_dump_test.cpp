// The register and ring dumps as the debug print shows them, taken from the simulated board.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "k719sim/kernel_control.h"
#include "qelacc_debug.h"
#include "qelacc_rig.h"

namespace qelacc_test {
namespace {

// Checks the text of the register and ring dumps by capturing the debug print and comparing it
// with values read back from the simulated board. One fixture builds the board and wraps the dump
// calls so that each returns its text; a second fixture brings the rings up first and cuts the
// text into slot lines. Tests take either the debug command path, where the board supplies the
// features, or call a dump function directly to choose the features or flags themselves. Expected
// addresses come from the running rig, so they are formatted at run time, while layout and wording
// are compared literally.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    // vsnprintf cuts longer text at 599 characters and still terminates it, so a longer expected
    // string would silently lose its end and no longer match.
    char buf[600];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// A pointer as the debug print shows it.
std::string ptr(const void *p) { return format("%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p))); }

// The search resumes one character after each hit, so overlapping hits count too. A rule of
// exactly 74 dashes counts once for a 74-dash needle, while one of 75 dashes would count twice.
// This makes the count a check on the rule's length as well.
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Base fixture with the nets already made. It offers two ways into the dumps: debug() goes through
// the command interface of net 0, while the other helpers call the dump functions directly.
class DumpTest : public RigTest {
protected:
    void SetUp() override {
        RigTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_rig({.nets = RigNets::made}));
    }
    PCAN_CARD card() { return rig_->card(); }

    // The command is zeroed first so that fields the test does not set have a known value. The
    // capture starts before the call, and the net's mutex is held while cif_debug runs. The status
    // is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string debug(ULONG number, ULONG param) {
        CanDebugCommand c;
        std::memset(&c, 0, sizeof c);
        c.command = number;
        c.u.param = param;
        sim::kernel::DebugCapture out;
        PCAN_NODE net = rig_->net(0);
        OsifMutexGuard lock(&net->mutex);
        EXPECT_EQ(cif_debug(net, nullptr, &c), STATUS_SUCCESS);
        return out.text();
    }
    // Takes the features as an argument instead of from the card, so one rig can stand for boards
    // with different features. The flags here only need the core bits: 0x1 selects core 0 without
    // the block bits that the debug command needs.
    std::string core_dump(USHORT features, ULONG flags) {
        sim::kernel::DebugCapture out;
        qelacc_dump_core_regs(card(), features, flags);
        return out.text();
    }
    std::string overview_dump(USHORT features) {
        sim::kernel::DebugCapture out;
        qelacc_dump_overview_regs(card(), features, 0);
        return out.text();
    }
};

// ---- Register dumps ----------------------------------------------------------------------------------

TEST_F(DumpTest, RegisterDumpFlagsChooseTheBlocks) {
    struct Case {
        ULONG flags;
        bool overview;
        std::vector<int> cores;
    };
    // Bit 24 asks for the overview block and bit 26 for the core blocks, with one low bit for each
    // core. In 0x0500000A both blocks are on and the low bits 1 and 3 pick cores 1 and 3. Core
    // bits without bit 26, as in 0x00000003, print nothing.
    const Case cases[] = {
        {0x01000000, true, {}},
        {0x04000003, false, {0, 1}},
        {0x05000000, true, {}},
        {0x0500000A, true, {1, 3}},
        {0x04000FF0, false, {}},  // beyond the board's four CAN cores
        {0x00000003, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        const std::string text = debug(CAN_DBG_REG_DUMP, c.flags);
        EXPECT_EQ(count_of(text, "Overview registers (Base: " + ptr(card()->overview_regs) + ")\n"), c.overview ? 1u : 0u);
        EXPECT_EQ(count_of(text, "qelACC Core #"), c.cores.size());
        // A core's registers start one stride later than its index suggests: core 0 is at one
        // stride from BAR0 and core 3 at four.
        for (int core : c.cores)
            EXPECT_EQ(count_of(text, format("qelACC Core #%d (Base: %s)\n", core,
                                            ptr(rig_->bar0() + (core + 1) * QELACC_CORE_STRIDE).c_str())),
                      1u);
        // The overview has 36 register lines and a core 64. With 0x0500000A that makes 36 + 2 * 64
        // = 164 lines, each counted by the "]: 0x" between its access mark and its value.
        const size_t lines = (c.overview ? 36 : 0) + 64 * c.cores.size();
        EXPECT_EQ(count_of(text, "]: 0x"), lines);
        // The ending tells which blocks ran. Neither block bit set gives no output, a core dump
        // that matches no core leaves a single newline, and a dump with register lines ends in an
        // empty line.
        if (!(c.flags & 0x05000000))
            EXPECT_EQ(text, "");
        else if (!c.overview && c.cores.empty())
            EXPECT_EQ(text, "\n") << "the core dump's closing line";
        else
            EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    }
}

TEST_F(DumpTest, RegisterLineShowsOffsetNameAccessAndValue) {
    // A known value is planted in the register, so the line proves that the dump reads the board
    // and not a constant.
    rig_->set_ov(0x44, 0x0000A55A);
    const std::string text = debug(CAN_DBG_REG_DUMP, 0x04000001 | 0x01000000);
    EXPECT_NE(text.find(format("0x0044: %25s [RW     ]: 0x0000A55A\n", "LED XOR")), std::string::npos) << text;
    // A row marked n/a still prints a value. For this row, and for the two core rows checked last,
    // the match stops at "0x" because only the name and access mark matter.
    EXPECT_NE(text.find(format("0x0048: %25s [RO, n/a]: 0x", "reserved")), std::string::npos);
    EXPECT_NE(text.find(format("0x0000: %25s [RO     ]: 0x%08X\n", "Probe", QELACC_FAMILY_PROBE_WORD)),
              std::string::npos);
    // Core 0: its bit-timing register as the core holds it.
    const ULONG bt = rig_->core(1, QELACC_CAN_BT_ARB);
    EXPECT_NE(text.find(format("0x0010: %25s [RW     ]: 0x%08X\n", "Bit Timing Arbitration", bt)), std::string::npos);
    EXPECT_NE(text.find(format("0x0078: %25s [RW, n/a]: 0x", "Acceptance Code?")), std::string::npos);
    EXPECT_NE(text.find(format("0x00C0: %25s [WO     ]: 0x", "FIFO TX CAN ID")), std::string::npos);
}

TEST_F(DumpTest, RowsOfMissingFeaturesShowNotAvailableForThatBoardOnly) {
    // Core rows governed by a feature, implemented in the table.
    const ULONG governed[] = {0x14, 0x34, 0x38, 0x3C, 0x5C, 0x60, 0x64, 0x68, 0x6C, 0x70, 0x74,
                              0xE0, 0xE4, 0xE8, 0xEC, 0xF0, 0xF4};
    // The same core is dumped twice, once as a board without features and once with the default
    // set, so a difference in a row's mark comes from the features alone.
    const std::string bare = core_dump(0, 0x1);
    const std::string full = core_dump(sim::board::feature::kDefault, 0x1);
    for (ULONG off : governed) {
        SCOPED_TRACE(testing::Message() << std::hex << off);
        // The leading newline ties the match to the start of a line, so the offset cannot be found
        // in the middle of another row.
        const std::string at = format("\n0x%04X: ", off);
        const size_t b = bare.find(at);
        const size_t f = full.find(at);
        ASSERT_NE(b, std::string::npos);
        ASSERT_NE(f, std::string::npos);
        // The line starts after the '\n': offset (8), name (25), access (4), then the mark.
        EXPECT_EQ(bare.substr(b + 1 + 37, 6), ", n/a]");
        EXPECT_EQ(full.substr(f + 1 + 37, 6), "     ]");
    }
    // Each feature governs its own rows only.
    const std::string no_busmaster = core_dump(sim::board::feature::kDefault & ~sim::board::feature::kBusmaster, 0x1);
    // Taking away the bus master feature alone must turn exactly two more core rows to n/a; a
    // larger difference would mean that it also hides rows of other features.
    EXPECT_EQ(count_of(no_busmaster, ", n/a]"), count_of(full, ", n/a]") + 2);
    EXPECT_NE(no_busmaster.find(format("0x0070: %25s [RW, n/a]", "BM IRQ Counter")), std::string::npos);

    const std::string ov_bare = overview_dump(0);
    EXPECT_NE(ov_bare.find(format("0x0070: %25s [RW, n/a]", "BM IRQ Counter")), std::string::npos);
    EXPECT_NE(ov_bare.find(format("0x0074: %25s [WO, n/a]", "BM IRQ Mask")), std::string::npos);
    // Another board with the feature, dumped later, shows its rows.
    const std::string ov_full = overview_dump(sim::board::feature::kBusmaster);
    EXPECT_NE(ov_full.find(format("0x0070: %25s [RW     ]", "BM IRQ Counter")), std::string::npos);
    // The register table is shared by the dumps, so marking a row n/a for one board must not clear
    // its flag there. Index 0x70 / 4 = 28 is the row that the featureless dump has just shown as
    // n/a.
    EXPECT_EQ(qelacc_overview_regs[0x70 / 4].flags & QELACC_REG_IMPLEMENTED, QELACC_REG_IMPLEMENTED);
}

TEST_F(DumpTest, RegisterDumpTakesTheFeaturesFromTheBoard) {
    // No features are passed here, so the command has to look them up itself. If it passed none,
    // both rows below would read n/a.
    const std::string text = debug(CAN_DBG_REG_DUMP, 0x05000001);
    EXPECT_NE(text.find(format("0x0070: %25s [RW     ]", "BM IRQ Counter")), std::string::npos) << "default board has it";
    EXPECT_NE(text.find(format("0x0014: %25s [RW     ]", "Bit Timing DATA")), std::string::npos);
}

// ---- Status fields --------------------------------------------------------------------------------------

TEST_F(DumpTest, FifoStatusFieldsAppendWhereTheyFit) {
    char line[512] = "head";
    // The text is appended at position 4, after "head", and the result is the line's new length.
    // From 0x4A0B0C0D the low three bytes give FLAGS 0x0B, TEC 0x0C and REC 0x0d, and the top byte
    // gives the four FIFO marks. REC prints in lower-case hex, unlike the other fields.
    const ULONG end = qelacc_format_fifo_status(line, 4, 0x4A0B0C0D);
    EXPECT_STREQ(line, "head TXFE 1, TXFF 0; TSFE 0, TSFF 1; FLAGS 0x0B; TEC 0x0C REC 0x0d");
    EXPECT_EQ(end, strlen(line));
    const char *all_flags = " TXFE 1, TXFF 1; TSFE 1, TSFF 0; FLAGS 0xFF; TEC 0x00 REC 0x00";
    // Position 0 overwrites the earlier text, so the piece must bring its own terminator or the
    // old characters would show behind it.
    EXPECT_EQ(qelacc_format_fifo_status(line, 0, 0x38FF0000), strlen(all_flags));
    EXPECT_STREQ(line, all_flags);

    // Near the end of the line the piece is left out whole.
    std::memset(line, 'x', sizeof line);
    // The piece is 62 characters long, but from position 480 only 32 bytes are left in the
    // 512-byte line, terminator included. The position must come back unchanged and the line must
    // keep its length, with no partial text.
    line[480] = 0;
    EXPECT_EQ(qelacc_format_fifo_status(line, 480, 0x4A0B0C0D), 480u);
    EXPECT_EQ(strlen(line), 480u);
    // A position equal to the buffer size leaves no room even for a terminator, and it too is
    // returned as it came.
    EXPECT_EQ(qelacc_format_fifo_status(line, 512, 0), 512u);
}

// ---- Ring dump ------------------------------------------------------------------------------------------

class RingDumpTest : public DumpTest {
protected:
    void SetUp() override {
        DumpTest::SetUp();
        rig_->rings();
        rig_->run();
        PCAN_CARD c = card();
        // The allocation fields are set to the window itself, so the allocated and aligned
        // addresses print the same value, and the size prints as 0x00010000.
        c->dma_virtual = c->window_virtual;
        c->dma_logical = c->window_physical;
        c->dma_size = 0x10000;
    }
    // Calls the ring dump directly, without the command interface or the net's mutex.
    std::string dump(ULONG flags) {
        sim::kernel::DebugCapture out;
        qelacc_busmaster_dump(card(), flags);
        return out.text();
    }
    // The slot lines of a dump, without the header lines.
    static std::vector<std::string> slot_lines(const std::string &text) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            // A slot line starts with three tag characters, for head, local and tail, followed by
            // "> ". The column heading "Tag> " has the same shape and is excluded by name. The
            // length test comes first because substr throws when its start lies beyond the end of
            // the string.
            if (line.size() > 4 && line.substr(3, 2) == "> " && line.rfind("Tag> ", 0) != 0) out.push_back(line);
            at = end + 1;
        }
        return out;
    }
    // The message text of a slot line (after "|ID|").
    static std::string message(const std::string &line) { return line.substr(line.find('|', line.find('|') + 1) + 1); }
};

TEST_F(RingDumpTest, MemoryCountersAndNewestSlotsOfRingZero) {
    // Bits 24, 25 and 26 select the memory addresses, the counters and the rings. The low 12 bits
    // choose the rings and the bits from 12 up give the number of slots, so 0x07008001 asks for
    // everything with 8 slots of ring 0.
    const std::string text = dump(0x07008001);
    PCAN_CARD c = card();
    const std::string want_head =
        "qelACC busmaster info\n"
        "Busmaster memory addresses:\n" +
        format("Allocated    (Virt) : %s\n", ptr(c->dma_virtual).c_str()) +
        format("Aligned base (Virt) : %s\n", ptr(c->window_virtual).c_str()) +
        "Allocated    (Phys) : 0x40000000\n"
        "Aligned base (Phys) : 0x40000000\n"
        "Size allocated      : 0x00010000\n"
        "Size per ringbuffer : 0x00002000\n"
        "Counter section     : 0x4000C000\n"
        "Current IRQ counter:\n";
    ASSERT_EQ(text.substr(0, want_head.size()), want_head);
    // The two rows set the board's message counters against what the driver has acknowledged for
    // the same rings.
    std::string fpga = "qelACC:";
    std::string local = "Local :";
    for (LONG r = 0; r <= c->highest_ring; ++r) {
        fpga += format(" 0x%08X", rig_->counter(r));
        local += format(" 0x%08X", c->rings[r].acked);
    }
    EXPECT_NE(text.find(fpga + "\n" + local + "\n"), std::string::npos) << text;
    const std::string header = format("Ringbuffer #0, Overview (%s)\n", ptr(c->rings[0].ring).c_str()) +
                               format("qelACC(new): 0x%08X, Local: 0x00000000, Tail: 0x00000000, \n", rig_->counter(0)) +
                               "Tag> Addr             Idx |ID|Msg Type | Message dependend data\n" +
                               std::string(74, '-') + "\n";
    EXPECT_NE(text.find(header), std::string::npos) << text;
    const auto lines = slot_lines(text);
    ASSERT_EQ(lines.size(), 8u);
    // The counter runs on while the slot index is its low byte, as a ring has 256 slots. Local and
    // tail still stand at 0, so the L and T tags share the head's line only if the head index is 0
    // as well.
    const ULONG head = rig_->counter(0) & 0xFF;
    EXPECT_EQ(lines[0].substr(0, 5 + 16 + 6), format("H%c%c> %s    0|", head == 0 ? 'L' : ' ', head == 0 ? 'T' : ' ',
                                                      ptr(rig_->ring_slot(0, head)).c_str()));
    EXPECT_EQ(lines[7].substr(4 + 1 + 16, 6), "   -7|");
    EXPECT_EQ(count_of(text, "Ringbuffer #"), 1u);
}

TEST_F(RingDumpTest, EveryMessageKindHasItsText) {
    std::vector<BM_MSG> msgs;
    BM_MSG tx = tx_done_msg(5, 0x28, 1);
    msgs.push_back(tx);
    msgs.push_back(rx_msg(0x20000456, 0x08));
    BM_MSG ab = abort_msg(0x0003, 0x8000, 2);
    ab.abort.tx_level = 2;
    ab.abort.ts_level = 1;
    msgs.push_back(ab);
    BM_MSG be = status_msg(BM_MSG_ID_BUS_ERROR, 0x4A0B0C0D, 3, 0x3C);
    be.status.tx_level = 1;
    msgs.push_back(be);
    msgs.push_back(status_msg(BM_MSG_ID_ERROR_PASSIVE, 0x00040000));
    BM_MSG warn = status_msg(BM_MSG_ID_ERROR_WARNING, 0x00020105);
    warn.status.ts_level = 3;
    msgs.push_back(warn);
    BM_MSG fd{};
    fd.fd_data.id = BM_MSG_ID_CAN_FD_DATA_0;
    for (UCHAR i = 0; i < 28; ++i) fd.fd_data.data[i] = i;
    msgs.push_back(fd);
    fd.fd_data.id = BM_MSG_ID_CAN_FD_DATA_1;
    msgs.push_back(fd);
    msgs.push_back(status_msg(BM_MSG_ID_STATISTIC, 0, 0x1122334455667788ull, 0, 1000));
    BM_MSG lin{};
    // The LIN message is filled byte by byte to pin its layout. Bytes 6 and 7 form the DL field
    // with the low byte first, so 0x08 and 0x01 print as 0x0108.
    lin.bytes[0] = BM_MSG_ID_LIN_DONE;
    lin.bytes[1] = 0x11;
    lin.bytes[2] = 0x22;
    lin.bytes[4] = 0x33;
    lin.bytes[6] = 0x08;
    lin.bytes[7] = 0x01;
    lin.lin.timestamp = 0xABCDEF;
    msgs.push_back(lin);
    // The first four ids have a name but no decoded fields; 99 is not a known id and must fall
    // through to the UNKNOWN text.
    for (UCHAR id : {3, 7, 8, 9, 99}) {
        BM_MSG m{};
        m.bytes[0] = id;
        msgs.push_back(m);
    }
    for (const BM_MSG &m : msgs) rig_->inject(1, m);

    // One slot more than the messages is requested, because the head slot is still empty and the
    // dump starts there. With 15 messages the flags become 0x04010002: 16 slots of ring 1.
    const std::string text = dump(0x04000002 | ((msgs.size() + 1) << 12));
    EXPECT_NE(text.find(format("Ringbuffer #1, qelACC Core #0 (%s)\n", ptr(card()->rings[1].ring).c_str())),
              std::string::npos);
    const auto lines = slot_lines(text);
    ASSERT_EQ(lines.size(), msgs.size() + 1);
    // Newest first, so this list runs opposite to the order of injection: the empty head slot
    // leads and the TX message injected first comes last.
    const std::vector<std::string> want = {
        "Empty    | ---",
        "UNKNOWN  | BL TODO",
        "Hotplug  | undecoded",
        "HW Timer | undecoded",
        "Timeslice| undecoded",
        "Overrun  | undecoded",
        "LIN Done  | LSR: 0x11 LER: 0x22 ID: 0x33 DL: 0x0108 TS=0x00ABCDEF",
        "Statistic| Idle Cnt: 1000 TS: 0x11223344 55667788",
        "CAN FD 1 | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A",
        "CAN FD 0 | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A",
        "E.Warn   | \tTXFL: 0x00, TSFL: 0x03;           TXFE 0, TXFF 0; TSFE 0, TSFF 0; FLAGS 0x02; TEC 0x01 REC 0x05",
        "E.Passive| \tTXFL: 0x00, TSFL: 0x00;           TXFE 0, TXFF 0; TSFE 0, TSFF 0; FLAGS 0x04; TEC 0x00 REC 0x00",
        "Bus err. | \tTXFL: 0x01, TSFL: 0x00; ECC: 0x3c TXFE 1, TXFF 0; TSFE 0, TSFF 1; FLAGS 0x0B; TEC 0x0C REC 0x0d",
        "Abort    | \tTXFL: 0x02, TSFL: 0x01; TXAM: 0x0003, TSAM: 0x8000",
        "RX Done  | ID: 0x20000456 Len: 8",
        "TX Done  | ID: 0x00000123, DLC: 0x28 TX FIFO: 5",
    };
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(message(lines[i]), want[i]);
        EXPECT_EQ(lines[i].substr(4 + 1 + 16, 6), format(" %4d|", -static_cast<int>(i)));
    }
    // The id column prints the raw message id in decimal: 99 for the unknown message and 128 for
    // LIN done.
    EXPECT_EQ(lines[1].substr(4 + 1 + 16 + 6, 3), "99|");
    EXPECT_EQ(lines[6].substr(4 + 1 + 16 + 6, 4), "128|");
    // The oldest slot is where the driver's counters stand.
    EXPECT_EQ(lines.back().substr(0, 5), " LT> ");
    // With byte 12 = 0x08 an id-1 message is a reception, with 0x20 or 0x40 a completion.
    EXPECT_EQ(message(lines[14]).rfind("RX Done", 0), 0u);
}

TEST_F(RingDumpTest, RingSelectionAndNoSlots) {
    PCAN_CARD c = card();
    // Ring 5 is the LIN core's on the default board.
    std::string text = dump(0x04000021);
    EXPECT_NE(text.find(format("Ringbuffer #5, qelLIN Core #0 (%s)\n", ptr(c->rings[5].ring).c_str())), std::string::npos)
        << text;
    EXPECT_NE(text.find("Ringbuffer #0, Overview ("), std::string::npos);
    EXPECT_EQ(count_of(text, "Ringbuffer #"), 2u);
    EXPECT_TRUE(slot_lines(text).empty()) << "N = 0 prints the headers only";
    EXPECT_EQ(count_of(text, std::string(74, '-')), 2u);

    // A ring outside the ring mask is left out; only the selected parts print.
    c->ring_mask &= ~(1u << 2);
    // Asks for 3 slots of ring 2, which has just left the mask. Not even its heading may appear,
    // so only the title line is left.
    text = dump(0x04003004);
    EXPECT_EQ(text, "qelACC busmaster info\n");
    text = dump(0x02000000);
    EXPECT_EQ(count_of(text, " 0x"), 2u * static_cast<size_t>(c->highest_ring));
    EXPECT_EQ(text.find("Ringbuffer"), std::string::npos);
}

TEST_F(RingDumpTest, RingDumpCommandPassesItsFlags) {
    // The flags must reach the ring dump unchanged through the command: ring 1 from the low bits
    // and 2 slots from the bits above. The slots print although no message was injected in this
    // test.
    const std::string text = debug(CAN_DBG_RING_DUMP, 0x04002002);
    EXPECT_NE(text.find("Ringbuffer #1, qelACC Core #0"), std::string::npos);
    EXPECT_EQ(slot_lines(text).size(), 2u);
}

}  // namespace
}  // namespace qelacc_test
