#include "flash_model.h"

#include <algorithm>
#include <cstring>

namespace belnor_test {

FlashModel::FlashModel(FlashBoard board) : board_(board), flash_(kFlashSize) {
    for (uint32_t i = 0; i < kFlashSize; ++i) flash_[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    std::memset(page_, 0xFF, sizeof page_);
}

void FlashModel::fail(Op op, size_t occurrence, int32_t status) {
    std::lock_guard g(lock_);
    faults_[{op, occurrence}] = status;
}

void FlashModel::fail_verify(uint32_t address, size_t times) {
    std::lock_guard g(lock_);
    bad_verifies_[address] = times;
}

std::vector<Logged> FlashModel::log() const {
    std::lock_guard g(lock_);
    return log_;
}

size_t FlashModel::count(Op op) const {
    std::lock_guard g(lock_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [op](const Logged &l) { return l.op == op; }));
}

std::vector<uint8_t> FlashModel::flash() const {
    std::lock_guard g(lock_);
    return flash_;
}

std::vector<uint32_t> FlashModel::erased_sectors() const {
    std::lock_guard g(lock_);
    return erased_;
}

bool FlashModel::page_buffers() const {
    std::lock_guard g(lock_);
    return buffers_;
}

int32_t FlashModel::wrong_words() const {
    std::lock_guard g(lock_);
    return wrong_;
}

int32_t FlashModel::command(CanDebugCommand *record) {
    std::lock_guard g(lock_);
    Op op = Op::other;
    switch (record->command) {
        case CAN_DBG_FLASH_OPEN: op = Op::open; break;
        case CAN_DBG_FLASH_BASE: op = Op::base; break;
        case CAN_DBG_FLASH_CLOSE: op = Op::close; break;
        case CAN_DBG_FLASH_PAGE: op = (record->u.page.op & CAN_DBG_PAGE_FILL) ? Op::fill : Op::commit; break;
        default: break;
    }
    Logged l{op, record->access, 0, 0, {}, 0, 0};
    if (op == Op::fill || op == Op::commit) {
        l.address = can_debug_page_address(record);
        l.operation = record->u.page.op;
    }
    if (op == Op::open) {
        std::memcpy(l.maker, record->u.open.maker, 3);
        l.version = record->u.open.version;
    }
    const size_t occurrence = seen_[op]++;
    const auto fault = faults_.find({op, occurrence});
    l.status = fault != faults_.end() ? fault->second : run(record, op);
    log_.push_back(l);
    return l.status;
}

int32_t FlashModel::run(CanDebugCommand *record, Op op) {
    if (op == Op::other) return kStatusInvalidParameter;
    const uint32_t expected = board_.can_fd ? K719_FLASH_ACCESS_FD : K719_FLASH_ACCESS_CLASSIC;
    if (record->access != expected) {
        ++wrong_;
        return kStatusInvalidParameter;
    }
    if (wrong_ >= 100) return kStatusInvalidParameter;
    wrong_ = 0;
    switch (op) {
        case Op::open: {
            buffers_ = true;
            reset_page();
            base_ = 0xFFFFFFFFu;
            const uint8_t tag[3] = {K719_FLASH_MAKER_TAG0, K719_FLASH_MAKER_TAG1, K719_FLASH_MAKER_TAG2};
            const uint8_t v = std::memcmp(record->u.open.maker, tag, 3) == 0 ? record->u.open.version : 0;
            if (v == 0 && board_.fpga_type != 0 && board_.fpga_type != 22) return kStatusInvalidHardware;
            if (v < board_.min_updater_version) return kStatusNotSupported;
            return kStatusSuccess;
        }
        case Op::base:
            if (!buffers_) return kStatusInsufficientResources;
            base_ = record->u.param * CAN_DBG_PAGE_SIZE;
            erase_pending_ = true;
            return kStatusSuccess;
        case Op::close:
            buffers_ = false;
            return kStatusSuccess;
        default:
            return page(record, op);
    }
}

int32_t FlashModel::page(CanDebugCommand *record, Op op) {
    if (!buffers_) return kStatusInsufficientResources;
    if (op == Op::fill) {
        const uint32_t count = record->u.page.op & CAN_DBG_PAGE_COUNT_MASK;
        const uint32_t offset = can_debug_page_address(record);
        if (count > CAN_DBG_FILL_MAX || offset > CAN_DBG_PAGE_SIZE || count > CAN_DBG_PAGE_SIZE - offset)
            return kStatusInvalidParameter;
        record->u.page.op = static_cast<uint16_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
            page_[offset + i] = record->u.page.data[i];
            if (page_[offset + i] != 0xFF) blank_ = false;
        }
        return kStatusSuccess;
    }
    const uint32_t count = record->u.page.op;
    if (count > CAN_DBG_PAGE_SIZE) return kStatusInvalidParameter;
    uint32_t address = can_debug_page_address(record);
    if (base_ != 0xFFFFFFFFu) address += base_;
    can_debug_set_page_address(record, address);
    if ((address & 0xFFFF) == 0) erase_pending_ = true;
    if (blank_) {
        reset_page();
        return kStatusSuccess;
    }
    if (address >= kFlashSize || count > kFlashSize - address) return kStatusInvalidParameter;
    if (erase_pending_) {
        const uint32_t sector = address & ~(kSectorSize - 1);
        std::fill_n(flash_.begin() + sector, kSectorSize, 0xFF);
        erased_.push_back(sector);
        erase_pending_ = false;
    }
    auto bad = bad_verifies_.find(address);
    if (bad != bad_verifies_.end() && bad->second > 0) {
        --bad->second;
        return kStatusUnsuccessful;  // read back differs; the page stays in the buffer
    }
    for (uint32_t i = 0; i < count; ++i) flash_[address + i] &= page_[i];
    for (uint32_t i = 0; i < count; ++i) {
        if (flash_[address + i] != page_[i]) return kStatusUnsuccessful;
    }
    reset_page();
    return kStatusSuccess;
}

void FlashModel::reset_page() {
    std::memset(page_, 0xFF, sizeof page_);
    blank_ = true;
}

}  // namespace belnor_test
