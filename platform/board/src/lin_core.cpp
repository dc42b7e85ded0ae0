/*
 * Connects a LIN controller's registers to its node on the bus. Control writes set flags for a
 * wanted header, an armed response or a declined one, and wake the bus. The bus callbacks read
 * these flags in the order poll(), header_started() for a master, header_end(), response_poll()
 * and response_end(). The two end callbacks post a completion message to the board's ring, which
 * is how the driver learns of progress.
 */
#include "lin_core.h"

namespace sim::board {

LinCore::LinCore(Board::Impl &board, unsigned ring) : b_(board), ring_(ring) {}

LinCore::~LinCore() { detach(); }

BitRate LinCore::rate() const {
    // Low byte 0x34 and high byte 0x01 give a prescaler of 0x134, or 308, and so a divisor of 16 *
    // 308 = 4928.
    const uint32_t prescaler = (regs_[reg::lin::kRateLow / 4] & 0xFF) | (regs_[reg::lin::kRateHigh / 4] & 0xFF) << 8;
    if (prescaler == 0) return BitRate{};
    return BitRate{b_.lin_clock(), uint64_t{16} * prescaler};
}

uint32_t LinCore::read(uint32_t off, bool side_effects) {
    using namespace reg::lin;
    switch (off) {
    case kData: {
        // Reading past the received bytes yields 0. Without side_effects the position stays, so
        // the same byte can be read again.
        const uint8_t v = rx_pos_ < rx_length_ ? rx_[rx_pos_] : 0;
        if (side_effects && rx_pos_ < rx_length_) ++rx_pos_;
        return v;
    }
    case kBmCounter: return b_.rings[ring_].count;
    case kBmMask: return b_.rings[ring_].masked ? 2u : 0u;
    default: return off < regs_.size() * 4 ? regs_[off / 4] : 0;
    }
}

void LinCore::write(uint32_t off, uint32_t value) {
    using namespace reg::lin;
    switch (off) {
    case kData:
        // A ninth byte is dropped; the fill position returns to 0 through the pointer register or
        // a reset.
        if (tx_count_ < tx_.size()) tx_[tx_count_++] = static_cast<uint8_t>(value);
        return;
    case kPointer:
        regs_[off / 4] = value;
        if (value & 0x80) {
            tx_count_ = 0;
            rx_pos_ = 0;
        }
        return;
    case kControl:
        regs_[off / 4] = value & 0xFF;
        control(static_cast<uint8_t>(value));
        return;
    case kBmCounter: b_.ack(ring_, value); return;
    // With both bits set the mask is applied last, so the ring ends up masked.
    case kBmMask:
        if (value & 1) b_.set_mask(ring_, false);
        if (value & 2) b_.set_mask(ring_, true);
        return;
    default:
        if (off < regs_.size() * 4) regs_[off / 4] = value;
        // These registers decide what poll() reports, so the bus has to ask again.
        if (off == kEnable || off == kRateLow || off == kRateHigh) wake_bus();
        return;
    }
}

void LinCore::control(uint8_t code) {
    using namespace reg::lin;
    if (code == kCtrlHeader) {
        header_wanted_ = true;
        header_id_ = static_cast<uint8_t>(regs_[kHeaderId / 4] & 0x3F);
        // A fresh token makes header_started() refuse a header that was polled before this command
        // replaced it.
        ++token_;
    } else if (code == kCtrlCancel) {
        // Whatever was pending stops; the core always reports the cancel, so that a transfer
        // that finished just before it cannot leave the driver waiting.
        header_wanted_ = false;
        response_armed_ = false;
        post_done(bm::kLinFinished | bm::kLinCancelled, 0, last_id_, 0);
    } else if (code == kCtrlReceive || code == kCtrlIdle) {
        declined_ = true;
    } else if ((code & 3) == 2) {
        // Bits 2 to 5 hold the response length: 0x12 arms 4 bytes. Lengths of 0 or above 8 leave
        // the armed state as it was.
        const unsigned n = (code >> 2) & 0x0F;
        if (n >= 1 && n <= 8) {
            response_armed_ = true;
            response_length_ = static_cast<uint8_t>(n);
        }
    }
    wake_bus();
}

// token_ keeps counting across the reset, so a later header cannot match a token polled before it.
void LinCore::fpga_reset() {
    regs_.fill(0);
    header_wanted_ = response_armed_ = in_phase_ = declined_ = false;
    tx_count_ = rx_length_ = rx_pos_ = 0;
    wake_bus();
}

void LinCore::post_done(uint8_t status, uint8_t error, uint8_t id, uint16_t length) {
    BmMessage m;
    m.set_u8(0, static_cast<uint8_t>(BmId::lin_done));
    m.set_u8(bm::kLinStatus, status);
    m.set_u8(bm::kLinError, error);
    m.set_u8(bm::kLinId, id);
    m.set_u16(bm::kLinLength, length);
    m.set_u64(bm::kTimestamp, b_.ts_now());
    b_.post(ring_, std::span<const BmMessage>(&m, 1), PostKind::other);
}

void LinCore::poll(uint64_t, LinNodePoll &out) {
    Board::Impl::Guard lock(b_);
    out.on_bus = b_.running() && (regs_[reg::lin::kEnable / 4] & 0xFF) != 0;
    out.rate = rate();
    out.wants_header = header_wanted_;
    out.header_id = header_id_;
    out.token = token_;
}

bool LinCore::header_started(uint64_t token) {
    Board::Impl::Guard lock(b_);
    // A cancel, a reset or a newer header command may come between poll() and this call; the bus
    // then drops the attempt and polls afresh.
    if (!header_wanted_ || token != token_) return false;
    header_wanted_ = false;
    return true;
}

void LinCore::header_end(const LinHeaderEnd &end) {
    Board::Impl::Guard lock(b_);
    last_id_ = end.id;
    switch (end.role) {
    case LinRole::sender:
        in_phase_ = true;
        // Forgets a decline given before this header. response_armed_ is kept, so a response can
        // be armed ahead of its header.
        declined_ = false;
        post_done(bm::kLinFinished, 0, end.id, 0);
        break;
    case LinRole::receiver:
        in_phase_ = true;
        declined_ = false;
        post_done(bm::kLinFinished | bm::kLinHeaderOnly, 0, end.id, 0);
        break;
    case LinRole::mismatch:
        in_phase_ = false;
        post_done(bm::kLinFinished | bm::kLinErrorFlag, bm::kLerSync, end.id, 0);
        break;
    }
}

void LinCore::response_poll(uint8_t, LinResponsePoll &out) {
    Board::Impl::Guard lock(b_);
    // An armed response wins over a decline. Undecided makes the bus ask again until its time is
    // up.
    if (response_armed_) {
        out.decision = LinDecision::respond;
        out.length = response_length_;
        out.data = tx_;
    } else if (declined_ || !in_phase_) {
        out.decision = LinDecision::declined;
    } else {
        out.decision = LinDecision::undecided;
    }
}

void LinCore::response_end(const LinResponseEnd &end) {
    Board::Impl::Guard lock(b_);
    in_phase_ = false;
    declined_ = false;
    if (end.role == LinRole::sender) {
        // Disarmed on errors too: each answer needs its own control command.
        response_armed_ = false;
        if (end.error) post_done(bm::kLinFinished | bm::kLinErrorFlag, end.error, end.id, end.length);
        else post_done(bm::kLinFinished, 0, end.id, end.length);
        return;
    }
    if (end.error) {
        post_done(bm::kLinFinished | bm::kLinErrorFlag, end.error, end.id, end.length);
    } else if (end.none) {
        post_done(bm::kLinFinished, 0, end.id, 0);
    } else {
        rx_ = end.data;
        rx_length_ = end.length;
        rx_pos_ = 0;
        // The upper four bits carry the length plus one: 2 bytes give 0x30 and 8 bytes give 0x90,
        // which still fits the status byte.
        post_done(static_cast<uint8_t>(bm::kLinFinished | (end.length + 1) << 4), 0, end.id, end.length);
    }
}

}  // namespace sim::board
