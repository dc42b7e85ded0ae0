// Driving a board's CAN cores the way the driver does.
#pragma once

#include <vector>

#include "board_rig.h"
#include "k719sim/board/can_peer.h"

namespace sim::board::test {

// Register words of 500 kbit/s nominal and 2 Mbit/s data phase at 80 MHz.
inline constexpr uint32_t kNominal500k = 0x0F0F013E;
inline constexpr uint32_t kData2M = 0x0303010E;

inline void set_bit_rate(Rig &rig, unsigned core, uint32_t nominal = kNominal500k, uint32_t data = kData2M) {
    const uint32_t base = Rig::core(core + 1);
    rig.w32(base + reg::can::kMode, rig.r32(base + reg::can::kMode) | reg::can::kModeReset);
    rig.w32(base + reg::can::kPrescaler, (nominal >> 8) & 0xFF);
    rig.w32(base + reg::can::kBitTiming, nominal & 0xFFFF00FF);
    rig.w32(base + reg::can::kBitTimingData, data);
}

inline void set_mode(Rig &rig, unsigned core, uint32_t mode) { rig.w32(Rig::core(core + 1) + reg::can::kMode, mode); }

// Running with bus-error messages on.
inline constexpr uint32_t kRunning = 0xBF00;

struct TxFrame {
    explicit TxFrame(uint32_t identifier = 0, uint8_t length = 0, std::vector<uint8_t> bytes = {})
        : id(identifier), dlc(length), data(std::move(bytes)) {}
    TxFrame &single() {
        single_shot = true;
        return *this;
    }
    uint32_t id = 0;       // identifier word, bit 29 for 29-bit
    uint8_t dlc = 0;
    bool fd = false;
    bool brs = false;
    bool remote = false;
    bool single_shot = false;
    std::vector<uint8_t> data;
};

inline void write_frame(Rig &rig, unsigned core, const TxFrame &f, bool timestamped = false, uint64_t due = 0) {
    using namespace reg::can;
    const uint32_t base = Rig::core(core + 1);
    const unsigned n = f.fd ? can_dlc_length(f.dlc, true) : (f.remote ? 0 : can_dlc_length(f.dlc, false));
    for (unsigned w = 0; w < (n + 3) / 4; ++w) {
        uint32_t v = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned i = 4 * w + k;
            v |= uint32_t{i < f.data.size() ? f.data[i] : uint8_t{0}} << (8 * k);
        }
        uint32_t off;
        if (w == 0) off = timestamped ? kTsData0 : kTxData0;
        else if (w == 1) off = timestamped ? kTsData1 : kTxData1;
        else off = (timestamped ? kTsDataMore : kTxDataMore) + 4 * (w - 2);
        rig.wl(base + off, v);  // payload words are not swapped
    }
    if (timestamped) {
        rig.w32(base + kTsDueHigh, static_cast<uint32_t>(due >> 32));
        rig.w32(base + kTsDueLow, static_cast<uint32_t>(due));
    }
    uint32_t dlc = f.dlc & 0xF;
    if (f.fd) dlc |= kDlcFd | (f.brs ? kDlcBrs : 0);
    else if (f.remote) dlc |= kDlcRemote;
    if (f.single_shot) dlc |= kDlcSingleShot;
    rig.w32(base + (timestamped ? kTsDlc : kTxDlc), dlc);
    rig.w32(base + (timestamped ? kTsId : kTxId), f.id);
}

inline std::vector<BmMessage> only(const std::vector<BmMessage> &msgs, BmId id) {
    std::vector<BmMessage> out;
    for (const BmMessage &m : msgs) {
        if (m.id() == id) out.push_back(m);
    }
    return out;
}

}  // namespace sim::board::test
