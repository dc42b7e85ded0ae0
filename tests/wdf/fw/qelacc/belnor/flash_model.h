// The driver's side of the flash commands, as a model for the updater's tests: it answers the
// CanDebugCommand records of flash open, flash base, page fill and commit and flash close the
// way the driver's debug-command interface does (access word with its lock-out, maker tag and
// protocol version against the board's FPGA type and minimum updater version, the driver-wide
// page buffer, erase of a 64 KB sector before its first page with data, program and read-back
// verify), over a 2 MB serial flash that behaves like one: a sector erase sets its bytes to 0xFF
// and programming can only clear bits, so a page programmed over an unerased sector fails its
// verify. The flash starts with an older design in it.
//
// Faults: any command can be made to fail at its n-th occurrence without effect, and a page's
// commit can be made to read back wrong a number of times.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "k719_flash_access.h"
#include "k719_ioctl.h"

namespace belnor_test {

// Statuses as the driver completes the requests with them.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
inline constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000Du);
inline constexpr int32_t kStatusNotSupported = static_cast<int32_t>(0xC00000BBu);
inline constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009Au);
inline constexpr int32_t kStatusInvalidHardware = static_cast<int32_t>(0xE000000Fu);

inline constexpr uint32_t kFlashSize = 0x200000;
inline constexpr uint32_t kSectorSize = 0x10000;

struct FlashBoard {
    bool can_fd = true;              // card flag 0x8000
    uint8_t fpga_type = 30;          // info section byte 0x49
    uint8_t min_updater_version = 1; // info section byte 0xF8
};

enum class Op { open, base, fill, commit, close, other };

struct Logged {
    Op op;
    uint32_t access;
    uint32_t address;    // fill: offset in the page; commit: flash address as sent
    uint16_t operation;  // page commands: the operation word as sent
    uint8_t maker[3];    // open
    uint8_t version;     // open
    int32_t status;
};

class FlashModel {
public:
    explicit FlashModel(FlashBoard board = {});

    // Runs one debug command; the record comes back changed as the driver changes it.
    int32_t command(CanDebugCommand *record);

    // The `occurrence`-th command of `op` (counted from 0) fails with `status` and does nothing.
    void fail(Op op, size_t occurrence, int32_t status);
    // The next `times` commits of the page at `address` read back a wrong byte.
    void fail_verify(uint32_t address, size_t times);

    std::vector<Logged> log() const;
    size_t count(Op op) const;
    std::vector<uint8_t> flash() const;
    std::vector<uint32_t> erased_sectors() const;  // in the order erased
    bool page_buffers() const;                     // the driver's buffer block exists
    int32_t wrong_words() const;

private:
    int32_t run(CanDebugCommand *record, Op op);
    int32_t page(CanDebugCommand *record, Op op);
    void reset_page();

    mutable std::mutex lock_;
    FlashBoard board_;
    std::vector<uint8_t> flash_;
    std::vector<Logged> log_;
    std::map<std::pair<Op, size_t>, int32_t> faults_;
    std::map<Op, size_t> seen_;  // commands of each kind so far
    std::map<uint32_t, size_t> bad_verifies_;
    std::vector<uint32_t> erased_;
    bool buffers_ = false;
    uint8_t page_[CAN_DBG_PAGE_SIZE];
    uint32_t base_ = 0xFFFFFFFFu;
    bool erase_pending_ = false;
    bool blank_ = true;
    int32_t wrong_ = 0;
};

}  // namespace belnor_test
