// The updater's side of the driver's flash commands: 40-byte CanDebugCommand records sent with
// canIoctl(CANCMD_RAW_STATUS), in the order enter, erase, page fills and commits in ascending
// address order, exit.
#pragma once

#include <cstdint>
#include <cstdio>

#include "k719_flash_access.h"
#include "k719_ioctl.h"
#include "updater.h"

namespace belnor {

// The flash protocol version the updater speaks; the driver refuses boards whose minimum is
// higher.
inline constexpr uint8_t kProtocolVersion = 1;
// The access word of the driver's debug commands on boards with CAN FD, the only boards the
// updater programs.
inline constexpr uint32_t kAccessWord = K719_FLASH_ACCESS_FD;

inline constexpr uint32_t kPageSize = CAN_DBG_PAGE_SIZE;
inline constexpr uint32_t kFillBytes = 16;
inline constexpr uint32_t kCommitAttempts = 11;  // a failed commit is sent again up to 10 times
inline constexpr uint32_t kRetryPauseMs = 1000;

struct FlashClient {
    const TelvoApi *api;
    CAN_HANDLE handle;
    uint32_t access;
    std::FILE *out;
    void (*sleep_ms)(uint32_t ms);
};

// The records, as they go to the driver.
CanDebugCommand flash_open_command(uint32_t access);
CanDebugCommand flash_base_command(uint32_t access, uint32_t base_pages);
CanDebugCommand flash_fill_command(uint32_t access, uint32_t offset, const uint8_t (&bytes)[kFillBytes]);
CanDebugCommand flash_commit_command(uint32_t access, uint32_t address);
CanDebugCommand flash_close_command(uint32_t access);

uint32_t flash_mode_enter(const FlashClient &client);
// Sets the flash base (in 256-byte pages); the driver erases each 64 KB sector before the first
// page with data that is committed into it.
uint32_t flash_erase(const FlashClient &client, uint32_t base_pages);
// Fills and commits every page of the image from flash address 0, with progress lines. A failed
// commit is sent again after a pause, 11 attempts in all; a failed fill ends the programming.
uint32_t flash_program(const FlashClient &client, const uint8_t *image, uint32_t length);
uint32_t flash_mode_exit(const FlashClient &client);

}  // namespace belnor
