// Extended bit-rate records (CanBitrateX) as the baud tests write them: a mode and its flags, then
// the member of each phase that the mode reads, for the nominal phase alone or with a data phase
// (whose records carry the data-phase flag unless a test says otherwise).
#pragma once

#include <type_traits>

#include "baud.h"

namespace baud_test {

inline CanBitrateX record(USHORT mode, USHORT flags) {
    CanBitrateX r{};
    r.mode = mode;
    r.flags = flags;
    return r;
}

template <typename T>
CanBitrateX nominal_record(USHORT mode, T CanBitratePhase::*field, std::type_identity_t<T> nominal, USHORT flags) {
    CanBitrateX r = record(mode, flags);
    r.nominal.*field = nominal;
    return r;
}

template <typename T>
CanBitrateX fd_record(USHORT mode, T CanBitratePhase::*field, std::type_identity_t<T> nominal,
                      std::type_identity_t<T> data, USHORT flags) {
    CanBitrateX r = nominal_record(mode, field, nominal, flags);
    r.data.*field = data;
    return r;
}

inline CanBitrateX index_record(USHORT index, USHORT flags = 0) {
    return nominal_record(CAN_BRX_MODE_INDEX, &CanBitratePhase::index, index, flags);
}
inline CanBitrateX raw_record(ULONG reg, USHORT flags = 0) {
    return nominal_record(CAN_BRX_MODE_RAW, &CanBitratePhase::reg, reg, flags);
}
inline CanBitrateX timing_record(USHORT brp, USHORT tseg1, USHORT tseg2, USHORT sjw, USHORT flags = 0) {
    return nominal_record(CAN_BRX_MODE_TIMING, &CanBitratePhase::timing, {brp, tseg1, tseg2, sjw}, flags);
}
inline CanBitrateX rate_record(ULONG rate, USHORT flags = 0) {
    return nominal_record(CAN_BRX_MODE_RATE, &CanBitratePhase::rate, rate, flags);
}

inline CanBitrateX fd_index(USHORT nominal, USHORT data, USHORT flags = CAN_BRX_FLAG_DATA_PHASE) {
    return fd_record(CAN_BRX_MODE_INDEX, &CanBitratePhase::index, nominal, data, flags);
}
inline CanBitrateX fd_rate(ULONG nominal, ULONG data, USHORT flags = CAN_BRX_FLAG_DATA_PHASE) {
    return fd_record(CAN_BRX_MODE_RATE, &CanBitratePhase::rate, nominal, data, flags);
}
inline CanBitrateX fd_timing(CanBitTiming nominal, CanBitTiming data, USHORT flags = CAN_BRX_FLAG_DATA_PHASE) {
    return fd_record(CAN_BRX_MODE_TIMING, &CanBitratePhase::timing, nominal, data, flags);
}

}  // namespace baud_test
