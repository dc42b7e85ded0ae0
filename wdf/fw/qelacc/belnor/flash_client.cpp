// The flash commands and the page loop with its progress line.
#include "flash_client.h"

#include <algorithm>
#include <cstring>

namespace belnor {
namespace {

constexpr char kSpinLeft[4] = {'|', '/', '-', '\\'};
constexpr char kSpinRight[4] = {'|', '\\', '-', '/'};
constexpr uint32_t kProgressEvery = 15;  // the first page and every 15th after it are shown

// Clears the whole record, union included, so whatever a builder below leaves unset reaches the
// driver as zero.
CanDebugCommand command(uint32_t access, uint32_t number) {
    CanDebugCommand c;
    std::memset(&c, 0, sizeof c);
    c.access = access;
    c.command = number;
    return c;
}

uint32_t send(const FlashClient &client, CanDebugCommand c) {
    return client.api->ioctl(client.handle, CANCMD_RAW_STATUS, &c);
}

// The carriage return redraws the same line and the trailing blanks cover leftovers of a longer
// one. Without a newline the text needs the explicit flush to show at once.
void print_spinner(const FlashClient &client, uint32_t index, uint32_t address) {
    std::fprintf(client.out, "\r%c %u Bytes flashed %c                ", kSpinLeft[index & 3], address,
                 kSpinRight[index & 3]);
    std::fflush(client.out);
}

}  // namespace

CanDebugCommand flash_open_command(uint32_t access) {
    CanDebugCommand c = command(access, CAN_DBG_FLASH_OPEN);
    c.u.open.maker[0] = K719_FLASH_MAKER_TAG0;
    c.u.open.maker[1] = K719_FLASH_MAKER_TAG1;
    c.u.open.maker[2] = K719_FLASH_MAKER_TAG2;
    c.u.open.version = kProtocolVersion;
    return c;
}

CanDebugCommand flash_base_command(uint32_t access, uint32_t base_pages) {
    CanDebugCommand c = command(access, CAN_DBG_FLASH_BASE);
    c.u.param = base_pages;
    return c;
}

// The address field holds the offset inside the page here, while the commit puts the flash address
// of the page there. The operation word joins the fill flag with the byte count.
CanDebugCommand flash_fill_command(uint32_t access, uint32_t offset, const uint8_t (&bytes)[kFillBytes]) {
    CanDebugCommand c = command(access, CAN_DBG_FLASH_PAGE);
    c.u.page.op = static_cast<uint16_t>(CAN_DBG_PAGE_FILL | kFillBytes);
    can_debug_set_page_address(&c, offset);
    std::memcpy(c.u.page.data, bytes, kFillBytes);
    return c;
}

// Without the fill flag the same command number asks for the commit of a whole page; the data
// bytes stay zero.
CanDebugCommand flash_commit_command(uint32_t access, uint32_t address) {
    CanDebugCommand c = command(access, CAN_DBG_FLASH_PAGE);
    c.u.page.op = static_cast<uint16_t>(kPageSize);
    can_debug_set_page_address(&c, address);
    return c;
}

CanDebugCommand flash_close_command(uint32_t access) { return command(access, CAN_DBG_FLASH_CLOSE); }

uint32_t flash_mode_enter(const FlashClient &client) { return send(client, flash_open_command(client.access)); }

uint32_t flash_erase(const FlashClient &client, uint32_t base_pages) {
    return send(client, flash_base_command(client.access, base_pages));
}

uint32_t flash_mode_exit(const FlashClient &client) { return send(client, flash_close_command(client.access)); }

// Each page is first filled in 16-byte pieces and then committed. No exit command is sent on
// either outcome, so leaving flash mode remains with the caller. A zero length sends nothing and
// succeeds.
uint32_t flash_program(const FlashClient &client, const uint8_t *image, uint32_t length) {
    std::fprintf(client.out, "\rFlashing...");
    std::fflush(client.out);
    uint32_t attempts = 0;   // every commit sent, for the spinner after a failure
    uint32_t countdown = 0;  // pages until the next progress line
    uint32_t address = 0;
    for (; address < length; address += kPageSize) {
        for (uint32_t offset = 0; offset < kPageSize; offset += kFillBytes) {
            // Past the end of the image the page holds what an erased flash holds.
            uint8_t bytes[kFillBytes];
            std::memset(bytes, 0xFF, sizeof bytes);
            const uint32_t at = address + offset;
            // The test keeps the unsigned difference from wrapping. With 5 image bytes left, 5 are
            // copied and the other 11 stay 0xFF.
            if (at < length) std::memcpy(bytes, image + at, std::min(kFillBytes, length - at));
            const uint32_t result = send(client, flash_fill_command(client.access, offset, bytes));
            if (result != TELVO_SUCCESS) {
                // A commit now would program a page that is only partly the image's.
                std::fprintf(client.out, "\n");
                return result;
            }
        }
        // Only the commit is repeated, not the fills. The count starts at 1, so the eleventh
        // failure ends the loop, after its own pause, and the driver's last result is returned.
        for (uint32_t tried = 1;; ++tried) {
            const uint32_t result = send(client, flash_commit_command(client.access, address));
            // Counts successful commits too and runs on across pages, so the spinner moves at each
            // retry.
            ++attempts;
            if (result == TELVO_SUCCESS) break;
            print_spinner(client, attempts % 4, address);
            client.sleep_ms(kRetryPauseMs);
            if (tried == kCommitAttempts) {
                std::fprintf(client.out, "\n");
                return result;
            }
        }
        // Page 0 is shown and sets the countdown to 14; pages 1 to 14 bring it down to 0, and page
        // 15 is shown next.
        if (countdown == 0) {
            print_spinner(client, address >> 7, address);
            countdown = kProgressEvery - 1;
        } else {
            --countdown;
        }
    }
    // The address has advanced by whole pages, so the figure is the image length rounded up to a
    // full page, padding included.
    std::fprintf(client.out, "\r* %u Bytes flashed *                \n", address);
    return TELVO_SUCCESS;
}

}  // namespace belnor
