// The probe of the board's FPGA at attach: identification word, core version, core counts,
// feature flags and the I/O-port unit, with the board report in the trace.
#include "qelacc.h"

namespace {

constexpr PCSTR kFamily = "K719";
constexpr ULONG kLevelReport = 0x2;
constexpr ULONG kLevelDetail = 0x4;
constexpr UCHAR kFpgaTypeDefault = 22;

// Card flags that the FPGA's features set.
constexpr ULONG kCardSelfTest = CAN_FEATURE_SELF_TEST;
constexpr ULONG kCardDar = CAN_FEATURE_NO_RETRANSMIT | CAN_FEATURE_NO_RETRANSMIT2;

char sign(ULONG flags, ULONG bit) { return (flags & bit) ? '+' : '-'; }

struct FlagName {
    ULONG bit;
    PCSTR text;  // printed with its sign behind it
};

// One report line of flags: "Label+, Label-, ..." in a bounded buffer.
void print_flag_line(ULONG flags, const FlagName *names, size_t count, bool last) {
    CHAR line[512];
    size_t used = 0;
    line[0] = '\0';
    for (size_t i = 0; i < count && used < sizeof line - 1; ++i) {
        const LONG n = osif_snprintf(line + used, sizeof line - used, "%s%s%c", i ? ", " : "", names[i].text,
                                     sign(flags, names[i].bit));
        used += static_cast<size_t>(n > 0 ? n : 0);
    }
    osif_print(kLevelDetail, last ? "                %s\n" : "                %s,\n", line);
}

void read_io_ports(PCAN_CARD card) {
    const ULONG word = qelacc_read_le(card->io_regs, 0);
    card->io_version = static_cast<USHORT>(qelacc_field_get<QELACC_IO_INFO_VERSION>(word));
    card->io_features = static_cast<UCHAR>(qelacc_field_get<QELACC_IO_INFO_FEATURES>(word));
    card->io_count = static_cast<UCHAR>(qelacc_field_get<QELACC_IO_INFO_PORTS>(word));
    // The count comes from the board: a count beyond 32 still gives one bit per existing port.
    const ULONG n = card->io_count;
    card->io_mask = n == 0 ? 0 : n >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu >> (32 - n);
}

}  // namespace

void qelacc_print_features(USHORT features) {
    static const FlagName line1[] = {{0x0001, "Acceptance Filter"}, {0x0002, "Overload Frames"}};
    static const FlagName line2[] = {{0x0004, "Triple Sampling"}, {0x0008, "ALC"}, {0x0010, "Timestamped TX"}};
    static const FlagName line3[] = {{0x0020, "LED1 Control"}, {0x0040, "LED2 Control"}, {0x0080, "Busmaster"}};
    static const FlagName line4[] = {{0x0100, "Error Injection"}, {0x0200, "Broken Frame Reception"}};
    static const FlagName line5[] = {{0x0400, "External Timestamp"}, {0x0800, "CAN FD"}, {0x1000, "New Prescaler"}};
    static const FlagName line6[] = {{0x2000, "Statistic"}, {0x4000, "DAR"}, {0x8000, "Extended Features"}};
    osif_print(kLevelReport, "%s - Feature flags:  0x%04X\n", kFamily, features);
    print_flag_line(features, line1, 2, false);
    print_flag_line(features, line2, 3, false);
    print_flag_line(features, line3, 3, false);
    print_flag_line(features, line4, 2, false);
    print_flag_line(features, line5, 3, false);
    print_flag_line(features, line6, 3, true);
}

void qelacc_print_ext_features(ULONG features) {
    static const FlagName line[] = {
        {QELACC_EXT_TX_PAUSE, "TX Pause"}, {QELACC_EXT_TERMINATORS, "Switchable Terminators"}, {QELACC_EXT_GPIO, "GPIO"}};
    osif_print(kLevelReport, "%s - Ext. Features:  0x%08X\n", kFamily, features);
    print_flag_line(features, line, 3, true);
}

NTSTATUS qelacc_probe(PCAN_CARD card) {
    if (!card) return STATUS_UNSUCCESSFUL;
    PUCHAR ov = card->overview_regs;

    // The identification word tells a board of the family; anything else is no board the driver serves.
    const ULONG w = qelacc_read(ov, QELACC_OV_PROBE);
    osif_print(kLevelReport, "%s - Probe:          %c%c%c%c%c%c\n", kFamily, static_cast<int>(w >> 24),
               static_cast<int>((w >> 16) & 0xFF), static_cast<int>(0x60 + ((w >> 12) & 0xF)),
               static_cast<int>(0x60 + ((w >> 8) & 0xF)), static_cast<int>(0x60 + ((w >> 4) & 0xF)),
               static_cast<int>(0x60 + (w & 0xF)));
    if (w != QELACC_FAMILY_PROBE_WORD) {
        osif_print(kLevelReport, "%s - (0x%08X)\n", kFamily, w);
        return STATUS_UNSUCCESSFUL;
    }

    // The controller version: one out of range only marks the board incompatible, so that the
    // status request and the updater can still reach it.
    const ULONG v = qelacc_read(ov, QELACC_OV_VERSION);
    card->fw_minor = 0;
    card->fw_major = qelacc_field_get<QELACC_OV_VERSION_MAJOR>(v);
    card->fw_build = qelacc_field_get<QELACC_OV_VERSION_BUILD>(v);
    const ULONG version = qelacc_field_get<QELACC_OV_VERSION_CORE>(v);
    if (version < QELACC_VERSION_MIN || version > QELACC_VERSION_MAX) {
        DbgPrint("\n%s - This CAN driver is not compatible with the version\n", kFamily);
        DbgPrint("%s - of the qelACC controller currently installed in your device.\n", kFamily);
        DbgPrint("%s - Current version: 0x%04X, Valid range: 0x%04X <= x <= 0x%04X)\n", kFamily, version,
                 QELACC_VERSION_MIN, QELACC_VERSION_MAX);
        DbgPrint("%s - Please do a firmware up-/downgrade.\n\n", kFamily);
        card->compatibility = QELCAN_BOARD_FW_INCOMPATIBLE;
    }

    // The hardware version is the FPGA type the info section named.
    card->hw_major = 1;
    card->hw_minor = 0;
    card->hw_build = card->fpga_type ? card->fpga_type : kFpgaTypeDefault;
    osif_print(kLevelReport, "%s - Version (hex):  %02X.00.%02X\n", kFamily, card->fw_major, card->fw_build);

    // Each core needs a ring: a board that reports more cores than rings keeps one CAN core and
    // is marked incompatible.
    const ULONG cores = qelacc_read(ov, QELACC_OV_CORES);
    const LONG highest = static_cast<LONG>(qelacc_field_get<QELACC_OV_CORES_HIGHEST_RING>(cores));
    card->highest_ring = highest;
    card->node_count = static_cast<LONG>(card->can_core_count + card->lin_core_count);
    if (card->node_count > highest) {
        DbgPrint("%s - Not enough cores in FPGA (%d,%d/%d)!!!\n", kFamily, static_cast<int>(card->can_core_count),
                 static_cast<int>(card->lin_core_count), static_cast<int>(highest));
        DbgPrint("%s - This should not occur. Please contact the qel gmbh support.\n", kFamily);
        card->lin_core_count = 0;
        card->can_core_count = 1;
        card->node_count = 1;
        card->compatibility = QELCAN_BOARD_FW_INCOMPATIBLE;
    }

    // The banner lines of the cores and the feature flags.
    osif_print(kLevelReport, "%s - CAN cores:      %d\n", kFamily, static_cast<int>(card->can_core_count));
    osif_print(kLevelReport, "%s - LIN cores:      %d\n", kFamily, static_cast<int>(card->lin_core_count));
    const USHORT features = static_cast<USHORT>(qelacc_field_get<QELACC_OV_VERSION_FEATURES>(v));
    qelacc_print_features(features);

    // What the features give the card's nets, and the prescaler mode they need.
    if (features & QELACC_FEAT_NEW_PRESCALER) qelacc_modify(ov, QELACC_OV_MODE, 0, QELACC_OV_MODE_NEW_PRESCALER);
    card->flags |= kCardSelfTest;
    if (features & QELACC_FEAT_CAN_FD) card->flags |= CAN_FEATURE_FD;
    if (features & QELACC_FEAT_ERROR_INJECTION) card->flags |= CAN_FEATURE_ERROR_INJECTION;
    if (features & QELACC_FEAT_DAR) card->flags |= kCardDar;
    if (features & QELACC_FEAT_EXTENDED) {
        const ULONG e = qelacc_read(ov, QELACC_OV_EXT_FEATURES);
        qelacc_print_ext_features(e);
        if (e & QELACC_EXT_TX_PAUSE) card->flags |= CAN_FEATURE_TX_PAUSE;
        if (e & QELACC_EXT_TERMINATORS) card->flags |= CAN_FEATURE_TERMINATION;
        if (e & QELACC_EXT_GPIO) {
            card->flags |= CAN_FEATURE_GPIO;
            read_io_ports(card);
        }
    }

    // The banner lines of the I/O ports, the strappings and the two clocks.
    osif_print(kLevelReport, "%s - IO  ports:      %d (Ver: 0x%04X / Features: 0x%02X)\n", kFamily,
               static_cast<int>(card->io_count), card->io_version, card->io_features);
    board_print_strappings(static_cast<USHORT>(qelacc_field_get<QELACC_OV_CORES_STRAPPINGS>(cores)));
    const ULONG can_clock = qelacc_read(ov, QELACC_OV_CAN_CLOCK);
    osif_print(kLevelReport, "%s - Freq (CAN):    %10d Hz (0x%08X)\n", kFamily, can_clock, can_clock);
    osif_print(kLevelReport, "%s - Freq (TS):     %10I64d Hz (0x%08X%08X)\n", kFamily, card->ts_freq,
               static_cast<ULONG>(card->ts_freq >> 32), static_cast<ULONG>(card->ts_freq));

    // An incompatible board keeps its nets for the status request only.
    const LONG nets = card->node_count < static_cast<LONG>(QELCAN_CARD_NETS) ? card->node_count
                                                                             : static_cast<LONG>(QELCAN_CARD_NETS);
    for (LONG i = 0; i < nets; ++i) {
        if (card->nets[i] && card->compatibility == QELCAN_BOARD_FW_INCOMPATIBLE) card->nets[i]->state = 1;
    }
    return STATUS_SUCCESS;
}
