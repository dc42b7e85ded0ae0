// The information block at the end of the configuration flash: the board string, order and
// serial numbers, the FPGA type and the minimum updater version, guarded by a CRC-32.
#include <cstring>

#include "board.h"
#include "osif.h"

namespace {

constexpr ULONG kLevelTrace = 0x2;
constexpr ULONG kSerialNumberMax = 0x00FFFFFFu;  // bits 0-23 of the serial word

struct Model {
    const char *prefix;
    UCHAR bus_type;
    const char *identifier;
};
// Compared in this order over each prefix's length.
constexpr Model kModels[] = {
    {"CAN-PCI/719", 1, "CAN_PCI719"},   {"CPCIs-CAN/719", 2, "CAN_CPCIs719"}, {"CPCI-CAN/719", 3, "CAN_CPCI719"},
    {"XMC-CAN/719", 4, "CAN_XMC719"},   {"PMC-CAN/719", 5, "CAN_PMC719"},     {"PMC-CAN-KORAB", 5, "CAN_PMC_KORAB"},
};

// A text field of the block, terminated within `keep` bytes.
void copy_text(PCHAR out, const UCHAR *field, size_t keep) {
    size_t n = 0;
    for (; n < keep && field[n]; ++n) out[n] = static_cast<CHAR>(field[n]);
    out[n] = 0;
}

void forget_identification(PCAN_CARD card) {
    card->bus_type = 0;
    card->serial = 0;
    RtlZeroMemory(card->serial_text, sizeof card->serial_text);
    RtlZeroMemory(card->order_text, sizeof card->order_text);
    card->fpga_type = 0;
}

}  // namespace

ULONG board_serial_word(const CHAR *text, SIZE_T length) {
    if (length < 2 || text[0] < 'A' || text[0] > 'P' || text[1] < 'A' || text[1] > 'P') return 0;
    ULONG number = 0;
    for (SIZE_T i = 2; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + static_cast<ULONG>(text[i] - '0');
        // A number beyond bits 0-23 would change the letters: the word cannot tell this serial.
        if (number > kSerialNumberMax) return 0;
    }
    return number | (static_cast<ULONG>(text[0] - 'A') << 28) | (static_cast<ULONG>(text[1] - 'A') << 24);
}

NTSTATUS board_read_info_section(PCAN_CARD card) {
    UCHAR info[BOARD_INFO_SIZE];
    const BOOLEAN reverse = card->board->device != BOARD_DEVICE_K721;
    spi_flash_read(card->flash_regs, info, BOARD_INFO_SIZE, BOARD_INFO_ADDRESS, reverse);

    const ULONG computed = board_crc32(info, BOARD_INFO_CRC);
    const ULONG stored = (static_cast<ULONG>(info[BOARD_INFO_CRC]) << 24) | (static_cast<ULONG>(info[BOARD_INFO_CRC + 1]) << 16) |
                         (static_cast<ULONG>(info[BOARD_INFO_CRC + 2]) << 8) | info[BOARD_INFO_CRC + 3];
    if (computed != stored) {
        DbgPrint("CRC ERROR in info section (0x%08X, 0x%08X)!\n", computed, stored);
        const ULONG mode = card->nets[0] ? card->nets[0]->mode : qelcan_mode_flags;
        if (mode & BOARD_MODE_TOLERATE_INFO_CRC) {
            forget_identification(card);
            return STATUS_SUCCESS;
        }
        DbgPrint("Please contact qel gmbh.\n");
        return STATUS_UNSUCCESSFUL;
    }

    CHAR board_string[17];
    copy_text(board_string, info + BOARD_INFO_BOARD_STRING, 16);
    osif_print(kLevelTrace, "Board String:   %s\n", board_string);
    card->bus_type = 0;
    for (const Model &m : kModels) {
        const size_t n = strlen(m.prefix);
        if (RtlCompareMemory(info + BOARD_INFO_BOARD_STRING, m.prefix, n) == n) {
            card->bus_type = m.bus_type;
            card->board_copy.identifier = m.identifier;
            break;
        }
    }

    CHAR order[17], serial[17];
    copy_text(order, info + BOARD_INFO_ORDER_NUMBER, 16);
    copy_text(serial, info + BOARD_INFO_SERIAL, 16);
    osif_print(kLevelTrace, "Order Number:   %s\n", order);
    osif_print(kLevelTrace, "Serial Number:  %s\n", serial);
    osif_print(kLevelTrace, "Bus Type:       %d\n", card->bus_type);

    card->serial = board_serial_word(serial, strlen(serial));
    copy_text(card->serial_text, info + BOARD_INFO_SERIAL, sizeof card->serial_text - 1);
    copy_text(card->order_text, info + BOARD_INFO_ORDER_NUMBER, sizeof card->order_text - 1);

    const UCHAR board_info = info[BOARD_INFO_BOARD_INFO] ? info[BOARD_INFO_BOARD_INFO] : 1;
    for (PCAN_NODE node : card->nets)
        if (node) node->board_info = board_info;

    card->fpga_type = info[BOARD_INFO_FPGA_TYPE];
    if (card->fpga_type == 0) {
        const ULONG subsystem = card->board->subsystem;
        if (subsystem == 0x0718) {
            DbgPrint("Error: ZAV15 based device with invalid FLASH_TAIL data !\n");
            card->fpga_type = 15;
        } else if (subsystem == 0x0720 || subsystem == 0x1720) {
            DbgPrint("Error: ZAV30 based device with invalid FLASH_TAIL data !\n");
            card->fpga_type = 30;
        }
    }

    card->min_updater_version = info[BOARD_INFO_MIN_UPDATER];
    osif_print(kLevelTrace, "Min. solvi ver:  %d\n", card->min_updater_version);
    return STATUS_SUCCESS;
}
