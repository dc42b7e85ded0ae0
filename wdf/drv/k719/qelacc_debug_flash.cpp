// The debug commands that need the access word, and the flash sequence: open, base, page fills
// and commits (erase, program, read back and compare), close. The page buffer and the read-back
// buffer are driver-wide; the file whose flash open made them holds them until its close (or
// until an open of its own is refused, or the file or its card goes away), so one updater's pages
// never mix with another's: every flash command of another file, on this board or another, is
// refused busy meanwhile.
#include "board.h"
#include "k719_flash_access.h"
#include "qelacc_debug.h"
#include "qelacc_regs.h"
#include "telvo_result.h"

namespace {

constexpr ULONG kNoBase = 0xFFFFFFFFu;
constexpr LONG kWrongWordsCap = 0x7FFFFFFF;  // the count stops there instead of wrapping
constexpr ULONG kBufferBytes = 2 * CAN_DBG_PAGE_SIZE;
constexpr UCHAR kMakerTag[3] = {K719_FLASH_MAKER_TAG0, K719_FLASH_MAKER_TAG1, K719_FLASH_MAKER_TAG2};
constexpr UCHAR kFpgaTypeUnknown = 0;
constexpr UCHAR kFpgaTypeOldUpdater = 22;  // the only FPGA type an updater without protocol version may program

// The flash turn: set while a guarded command runs, one at a time in the driver, whatever the
// net or board; it guards the sequence's fields below. Commands run to their end, so a command of
// another net waits its turn. Taken inside the command's net mutex (or alone, by the card's
// cleanup); no other lock is taken during a turn (lock order in qelcan_card.h).
volatile LONG g_busy = 0;
constexpr LONGLONG kTurnPoll100ns = 10000;  // 1 ms
// The page buffer (first 256 bytes) and the read-back buffer (next 256), the file whose sequence
// holds them and its card; all null while no sequence is open. Changed only during a turn; the
// owner is also read outside one (a closing file looks whether it holds a sequence).
PUCHAR g_buffers = nullptr;
PVOID volatile g_owner = nullptr;  // PCAN_OPEN_HANDLE
PCAN_CARD g_owner_card = nullptr;

class Turn {
public:
    Turn() {
        while (InterlockedCompareExchange(&g_busy, 1, 0) != 0) {
            LARGE_INTEGER pause;
            pause.QuadPart = -kTurnPoll100ns;
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
    }
    ~Turn() { InterlockedExchange(&g_busy, 0); }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
};

PUCHAR page_buffer() { return g_buffers; }
PUCHAR readback_buffer() { return g_buffers + CAN_DBG_PAGE_SIZE; }

PCAN_OPEN_HANDLE owner() { return static_cast<PCAN_OPEN_HANDLE>(ReadPointerAcquire(&g_owner)); }

// What another file's flash command gets while a sequence runs: the updater shows the code with
// its text ("... because CAN device is busy"), as for a schedule that another handle owns.
constexpr NTSTATUS kSequenceOfAnotherFile = static_cast<NTSTATUS>(TELVO_CONTR_BUSY);

// Whether the file may go on with a flash command: STATUS_SUCCESS when its sequence is open,
// busy while another file's is, STATUS_INSUFFICIENT_RESOURCES without a sequence.
NTSTATUS sequence_of(PCAN_OPEN_HANDLE file) {
    if (!g_buffers) return STATUS_INSUFFICIENT_RESOURCES;
    return owner() == file ? STATUS_SUCCESS : kSequenceOfAnotherFile;
}

void end_sequence() {
    ExFreePoolWithTag(g_buffers, QELCAN_POOL_TAG);
    g_buffers = nullptr;
    g_owner_card = nullptr;
    WritePointerRelease(&g_owner, nullptr);
}

void reset_page(PCAN_CARD card) {
    RtlFillMemory(g_buffers, kBufferBytes, 0xFF);
    card->flash_page_blank = 1;
}

bool reverse_bits(PCAN_CARD card) { return card->board && card->board->device != BOARD_DEVICE_K721; }

// The updater's protocol version for this board: a refusal, or 0.
NTSTATUS updater_check(PCAN_CARD card, const CanDebugCommand *cmd) {
    UCHAR version = 0;
    if (RtlCompareMemory(cmd->u.open.maker, kMakerTag, sizeof kMakerTag) == sizeof kMakerTag) version = cmd->u.open.version;
    if (version == 0 && card->fpga_type != kFpgaTypeUnknown && card->fpga_type != kFpgaTypeOldUpdater)
        return static_cast<NTSTATUS>(TELVO_INVALID_HARDWARE);
    if (version < card->min_updater_version) return STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

NTSTATUS flash_open(PCAN_OPEN_HANDLE file, PCAN_CARD card, CanDebugCommand *cmd) {
    // A sequence needs a file to belong to, whose close ends it.
    if (!file) return STATUS_INVALID_HANDLE;
    // Another file's sequence is open (another updater's, on this board or another); its pages
    // stay its own. Its own open again starts its pages afresh.
    if (g_buffers && owner() != file) return kSequenceOfAnotherFile;
    if (!g_buffers) {
        g_buffers = static_cast<PUCHAR>(ExAllocatePoolWithTag(qelcan_pool_type, kBufferBytes, QELCAN_POOL_TAG));
        if (!g_buffers) return STATUS_NO_MEMORY;
        g_owner_card = card;
        WritePointerRelease(&g_owner, file);
    }
    reset_page(card);
    card->flash_base = kNoBase;

    // A refused updater sends no close: the buffers go back now, or every other open would be
    // refused until this file goes away.
    const NTSTATUS status = updater_check(card, cmd);
    if (status != STATUS_SUCCESS) end_sequence();
    return status;
}

NTSTATUS flash_base(PCAN_OPEN_HANDLE file, PCAN_CARD card, const CanDebugCommand *cmd) {
    if (const NTSTATUS status = sequence_of(file); status != STATUS_SUCCESS) return status;
    // A base past the flash would wrap the byte offset and put the pages somewhere else.
    if (cmd->u.param >= BOARD_FLASH_SIZE / CAN_DBG_PAGE_SIZE) return STATUS_INVALID_PARAMETER;
    card->flash_base = cmd->u.param * CAN_DBG_PAGE_SIZE;
    card->flash_erase_pending = 1;
    return STATUS_SUCCESS;
}

NTSTATUS flash_close(PCAN_OPEN_HANDLE file) {
    const NTSTATUS status = sequence_of(file);
    if (status == STATUS_SUCCESS) end_sequence();
    // A close without a sequence has nothing to close.
    return status == STATUS_INSUFFICIENT_RESOURCES ? STATUS_SUCCESS : status;
}

NTSTATUS page_fill(PCAN_CARD card, CanDebugCommand *cmd) {
    const ULONG count = cmd->u.page.op & CAN_DBG_PAGE_COUNT_MASK;
    cmd->u.page.op = static_cast<uint16_t>(count);
    const ULONG offset = can_debug_page_address(cmd);
    if (count > CAN_DBG_FILL_MAX || offset > CAN_DBG_PAGE_SIZE || count > CAN_DBG_PAGE_SIZE - offset)
        return STATUS_INVALID_PARAMETER;
    PUCHAR page = page_buffer();
    for (ULONG i = 0; i < count; ++i) {
        page[offset + i] = cmd->u.page.data[i];
        if (cmd->u.page.data[i] != 0xFF) card->flash_page_blank = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS page_commit(PCAN_CARD card, CanDebugCommand *cmd) {
    const ULONG count = cmd->u.page.op;
    if (count == 0 || count > CAN_DBG_PAGE_SIZE) return STATUS_INVALID_PARAMETER;
    ULONG64 address = can_debug_page_address(cmd);
    if (card->flash_base != kNoBase) address += card->flash_base;
    // The bytes must lie in the flash and in one flash page: a page program wraps inside its page.
    if (address + count > BOARD_FLASH_SIZE || (address % BOARD_FLASH_PAGE) + count > BOARD_FLASH_PAGE)
        return STATUS_INVALID_PARAMETER;
    const ULONG at = static_cast<ULONG>(address);
    can_debug_set_page_address(cmd, at);
    if ((at & 0xFFFF) == 0) card->flash_erase_pending = 1;

    PUCHAR spi = card->flash_regs;
    // A sector is erased before its first committed page, blank or not: a sector whose new pages
    // are all 0xFF must not keep what an earlier image left there.
    if (card->flash_erase_pending) {
        const NTSTATUS status = spi_flash_sector_erase(spi, at & BOARD_FLASH_SECTOR_MASK);
        if (status != STATUS_SUCCESS) return status;
        card->flash_erase_pending = 0;
    }
    if (!card->flash_page_blank) {
        const BOOLEAN reverse = reverse_bits(card);
        const PUCHAR page = page_buffer();
        const PUCHAR back = readback_buffer();
        NTSTATUS status = spi_flash_page_program(spi, page, count, at, reverse);
        if (status == STATUS_SUCCESS) status = spi_flash_read(spi, back, count, at, reverse);
        if (status != STATUS_SUCCESS) return status;
        for (ULONG i = 0; i < count; ++i) {
            if (page[i] == back[i]) continue;
            // The page stays in the buffer: a repeated commit programs it again.
            DbgPrint("FLASH ERROR @0x%08X+0x%04X: expected/read 0x%02X!=0x%02X\n", at, i, page[i], back[i]);
            return STATUS_UNSUCCESSFUL;
        }
    }
    reset_page(card);
    return STATUS_SUCCESS;
}

NTSTATUS flash_page(PCAN_OPEN_HANDLE file, PCAN_CARD card, CanDebugCommand *cmd) {
    if (const NTSTATUS status = sequence_of(file); status != STATUS_SUCCESS) return status;
    return (cmd->u.page.op & CAN_DBG_PAGE_FILL) ? page_fill(card, cmd) : page_commit(card, cmd);
}

// The access word and the card's lock-out count: true when the command may run.
bool access_granted(PCAN_CARD card, ULONG word) {
    const ULONG expected = (card->flags & CAN_FEATURE_FD) ? K719_FLASH_ACCESS_FD : K719_FLASH_ACCESS_CLASSIC;
    if (word != expected) {
        if (card->debug_wrong_words < kWrongWordsCap) ++card->debug_wrong_words;
        return false;
    }
    if (card->debug_wrong_words >= QELACC_DEBUG_WRONG_WORDS_MAX) return false;
    card->debug_wrong_words = 0;
    return true;
}

}  // namespace

NTSTATUS qelacc_debug_guarded(PCAN_NODE node, PCAN_OPEN_HANDLE file, CanDebugCommand *cmd) {
    PCAN_CARD card = node->card;
    const Turn turn;
    if (!access_granted(card, cmd->access)) return STATUS_INVALID_PARAMETER;
    switch (cmd->command) {
    case CAN_DBG_DIRECT_MEMORY0:
    case CAN_DBG_DIRECT_MEMORY1:
        DbgPrint("%s: Direct memory access denied\n", qelcan_board_identifier(card));
        return STATUS_NOT_SUPPORTED;
    case CAN_DBG_FLASH_OPEN: return flash_open(file, card, cmd);
    case CAN_DBG_FLASH_BASE: return flash_base(file, card, cmd);
    case CAN_DBG_FLASH_CLOSE: return flash_close(file);
    case CAN_DBG_FLASH_PAGE: return flash_page(file, card, cmd);
    default: return STATUS_INVALID_PARAMETER;
    }
}

void qelacc_flash_release(PCAN_CARD card) {
    // No request of the card runs any more; another board's command may hold the turn briefly.
    const Turn turn;
    if (g_buffers && g_owner_card == card) end_sequence();
}

void qelacc_flash_release_file(PCAN_OPEN_HANDLE file) {
    // Only this file's own open makes it the owner, and the file runs no command any more: a file
    // that is not the owner now never becomes it, and the close of every other file goes on
    // without waiting for a turn.
    if (owner() != file) return;
    const Turn turn;
    if (owner() == file) end_sequence();
}
