// Extended bit-rate records (CanBitrateX) as the tests write them: a mode and its flags, then the
// member of each phase that the mode reads, for the nominal phase alone or with a data phase
// (whose records carry the data-phase flag unless a test says otherwise).
#pragma once

#include <cstdint>
#include <type_traits>

#include "telvo_types.h"

namespace k719_test {

inline CanBitrateX record(uint16_t mode, uint16_t flags) {
    CanBitrateX r{};
    r.mode = mode;
    r.flags = flags;
    return r;
}

template <typename T>
CanBitrateX nominal_record(uint16_t mode, T CanBitratePhase::*field, std::type_identity_t<T> nominal, uint16_t flags) {
    CanBitrateX r = record(mode, flags);
    r.nominal.*field = nominal;
    return r;
}

template <typename T>
CanBitrateX fd_record(uint16_t mode, T CanBitratePhase::*field, std::type_identity_t<T> nominal,
                      std::type_identity_t<T> data, uint16_t flags) {
    CanBitrateX r = nominal_record(mode, field, nominal, flags);
    r.data.*field = data;
    return r;
}

inline CanBitrateX index_record(uint16_t index, uint16_t flags = 0) {
    return nominal_record(CAN_BRX_MODE_INDEX, &CanBitratePhase::index, index, flags);
}
inline CanBitrateX raw_record(uint32_t reg, uint16_t flags = 0) {
    return nominal_record(CAN_BRX_MODE_RAW, &CanBitratePhase::reg, reg, flags);
}
inline CanBitrateX timing_record(uint16_t brp, uint16_t tseg1, uint16_t tseg2, uint16_t sjw, uint16_t flags = 0) {
    return nominal_record(CAN_BRX_MODE_TIMING, &CanBitratePhase::timing, {brp, tseg1, tseg2, sjw}, flags);
}
inline CanBitrateX rate_record(uint32_t rate, uint16_t flags = 0) {
    return nominal_record(CAN_BRX_MODE_RATE, &CanBitratePhase::rate, rate, flags);
}

inline CanBitrateX fd_index(uint16_t nominal, uint16_t data, uint16_t flags = CAN_BRX_FLAG_DATA_PHASE) {
    return fd_record(CAN_BRX_MODE_INDEX, &CanBitratePhase::index, nominal, data, flags);
}
inline CanBitrateX fd_rate(uint32_t nominal, uint32_t data, uint16_t flags = CAN_BRX_FLAG_DATA_PHASE) {
    return fd_record(CAN_BRX_MODE_RATE, &CanBitratePhase::rate, nominal, data, flags);
}
inline CanBitrateX fd_timing(CanBitTiming nominal, CanBitTiming data, uint16_t flags = CAN_BRX_FLAG_DATA_PHASE) {
    return fd_record(CAN_BRX_MODE_TIMING, &CanBitratePhase::timing, nominal, data, flags);
}

}  // namespace k719_test
