// Requests that the interface layer answers from the record of the open, the nucleus handle,
// the net and the card: the open's settings, the receive FIFO, aborts, the identifier filter and
// the acceptance words.
#include <cstring>

#include "qelcan_dispatch_internal.h"

namespace qelcan {
namespace {

constexpr ULONG kKeep = static_cast<ULONG>(CAN_TIMEOUT_KEEP);
constexpr ULONG kMarks = NUC_MARK_DATA | NUC_MARK_REMOTE | NUC_MARK_OBJECT | NUC_MARK_AUTO_ANSWER | NUC_MARK_FD;

template <typename T>
T read_in(const Request &r) {
    PVOID in = nullptr;
    qelcan_input_record(r.request, sizeof(T), &in);  // the gates checked its length
    T value;
    std::memcpy(&value, in, sizeof(T));
    return value;
}

template <typename T>
Outcome answer(const Request &r, const T &value) {
    PVOID out = nullptr;
    qelcan_output_record(r.request, sizeof(T), &out);  // the gates checked its length
    std::memcpy(out, &value, sizeof(T));
    return done(STATUS_SUCCESS, sizeof(T));
}

// A queue size as the client gives it: -1 stands for 1; 1..16384.
bool queue_size(LONG value, PULONG size) {
    if (value == CAN_QUEUE_SIZE_ONE) value = 1;
    if (value < CAN_QUEUE_SIZE_MIN || value > CAN_QUEUE_SIZE_MAX) return false;
    *size = static_cast<ULONG>(value);
    return true;
}

Outcome set_mode(const Request &r) {
    const ULONG mode = read_in<ULONG>(r);
    if (mode == CAN_MODE_UNSET) return done(STATUS_INVALID_PARAMETER);
    r.handle->mode_flags = mode;
    if (r.handle->txq_size != 0 && r.handle->rxq_size != 0) return done(qelcan_handle_open(r.handle));
    return done(STATUS_SUCCESS);
}

Outcome set_queues(const Request &r) {
    const CanQueueSizes sizes = read_in<CanQueueSizes>(r);
    ULONG tx = 0, rx = 0;
    // Both are checked before either is kept: a refused pair leaves the open as it was.
    if (!queue_size(sizes.tx_size, &tx) || !queue_size(sizes.rx_size, &rx)) return done(STATUS_INVALID_PARAMETER);
    r.handle->txq_size = tx;
    r.handle->rxq_size = rx;
    if (r.handle->mode_flags != CAN_MODE_UNSET) return done(qelcan_handle_open(r.handle));
    return done(STATUS_SUCCESS);
}

Outcome set_timeouts(const Request &r) {
    const CanTimeouts t = read_in<CanTimeouts>(r);
    if (static_cast<ULONG>(t.read_timeout) != kKeep) r.handle->read_timeout = static_cast<ULONG>(t.read_timeout);
    if (static_cast<ULONG>(t.write_timeout) != kKeep) r.handle->write_timeout = static_cast<ULONG>(t.write_timeout);
    return done(STATUS_SUCCESS);
}

Outcome purge_rx(const Request &r) {
    POCB o = r.ocb();
    while (PNUC_ELEM e = nuc_list_pop(&o->fifo_filled)) nuc_list_append(&o->fifo_free, e);
    return done(STATUS_SUCCESS);
}

Outcome rx_count(const Request &r) {
    PNUC_LIST filled = &r.ocb()->fifo_filled;
    ULONG n = 0;
    for (PNUC_ELEM e = nuc_list_first(filled); e; e = nuc_list_next(filled, e)) ++n;
    return answer(r, n);
}

// Writes the 29-bit acceptance pair of the nucleus handle from the handle's code and don't-care word.
void set_acceptance29(PCAN_OPEN_HANDLE h) {
    const ULONG mask = ~h->acc29_dontcare & CAN_ID_EXT_MASK;
    h->ocb->acc[NUC_ACC_EXT].mask = mask;
    h->ocb->acc[NUC_ACC_EXT].code = h->acc29_code & mask;
}

Outcome id_range(const Request &r) {
    PCAN_OPEN_HANDLE h = r.handle;
    CanIdRange range = read_in<CanIdRange>(r);
    ULONG bits = h->filter_bits;
    if (range.first & CAN_ID_DISABLE) {
        range.first &= ~CAN_ID_DISABLE;
        range.last &= ~CAN_ID_DISABLE;
        bits |= NUC_ID_DELETE;
    }
    ULONG count = range.last - range.first + 1;
    if ((range.first & 0x60000000u) == CAN_ID_EXT_FLAG) {
        // A 29-bit identifier enables (or disables) the whole 29-bit space; the acceptance pair
        // then narrows it to what the don't-care word lets through.
        if (bits & kMarks) {
            count = CAN_ID_EXT_FLAG;
            const NTSTATUS status = nuc_id_range(h, bits, CAN_ID_EXT_FLAG, &count);
            if (status != STATUS_SUCCESS) return done(status);
        }
        h->acc29_code = range.first;
        set_acceptance29(h);
        return done(STATUS_SUCCESS);
    }
    // Checked also where the handle enters nothing (object mode): identifiers it could never name
    // are refused, not reported as done.
    if (!nuc_id_range_valid(h->mode_flags, range.first, count)) return done(STATUS_INVALID_PARAMETER);
    if (!(bits & kMarks)) return done(STATUS_SUCCESS);
    return done(nuc_id_range(h, bits, range.first, &count));
}

Outcome id_region(const Request &r) {
    PCAN_OPEN_HANDLE h = r.handle;
    PVOID in = nullptr;
    qelcan_input_record(r.request, sizeof(CanIdRegion), &in);
    auto *region = static_cast<CanIdRegion *>(in);  // the request's own record: the count goes back in it
    ULONG bits = h->filter_bits;
    if (h->mode_flags & CAN_MODE_LIN) {
        // A LIN region may name the kinds of record it enables (responses, headers); one that
        // names none enables what the handle receives, as a single identifier does: a region
        // that enabled nothing would be reported as enabled.
        const ULONG named = (region->first & CAN_ID_LIN_FILTER_MASK) >> CAN_ID_LIN_FILTER_SHIFT;
        if (named != 0) bits = named;
        region->first &= ~CAN_ID_LIN_FILTER_MASK;
    }
    if (region->first & CAN_ID_DISABLE) {
        region->first &= ~CAN_ID_DISABLE;
        bits |= NUC_ID_DELETE;
    }
    // Checked also where the handle enters nothing (object mode): identifiers it could never name
    // are refused, not reported as done.
    if (!nuc_id_range_valid(h->mode_flags, region->first, region->count)) {
        region->count = 0;
        return done(STATUS_INVALID_PARAMETER);
    }
    if (!(bits & kMarks)) return done(STATUS_SUCCESS);
    ULONG count = region->count;
    const NTSTATUS status = nuc_id_range(h, bits, region->first, &count);
    region->count = count;
    if (status != STATUS_SUCCESS) return done(status);
    // The updated record goes back to a caller who gave an output buffer: its bytes and no more.
    return done(STATUS_SUCCESS, r.out_len < sizeof(CanIdRegion) ? r.out_len : sizeof(CanIdRegion));
}

Outcome set_acc_mask29(const Request &r) {
    r.handle->acc29_dontcare = read_in<ULONG>(r);
    set_acceptance29(r.handle);
    return done(STATUS_SUCCESS);
}

Outcome set_acceptance(const Request &r) {
    const CanAcceptance a = read_in<CanAcceptance>(r);
    return done(nuc_set_acceptance(r.handle, a.code, a.mask, a.id_class));
}

}  // namespace

bool is_settings_request(ULONG code) {
    switch (code) {
        case CAN_IOC_SET_MODE: case CAN_IOC_SET_QUEUES: case CAN_IOC_SET_TIMEOUTS: case CAN_IOC_SET_TIMEOUTS2:
        case CAN_IOC_GET_RX_TIMEOUT: case CAN_IOC_GET_TX_TIMEOUT: case CAN_IOC_NOP:
        case CAN_IOC_PURGE_RX: case CAN_IOC_GET_RX_COUNT: case CAN_IOC_GET_SERIAL: case CAN_IOC_GET_FEATURES:
        case CAN_IOC_ABORT_RX: case CAN_IOC_ABORT_TX:
        case CAN_IOC_ID_RANGE: case CAN_IOC_ID_REGION: case CAN_IOC_SET_ACCEPTANCE: case CAN_IOC_SET_ACC_MASK29:
            return true;
        default:
            return false;
    }
}

Outcome serve_settings(const Request &r) {
    switch (r.code) {
        case CAN_IOC_SET_MODE: return set_mode(r);
        case CAN_IOC_SET_QUEUES: return set_queues(r);
        case CAN_IOC_SET_TIMEOUTS:
        case CAN_IOC_SET_TIMEOUTS2: return set_timeouts(r);
        case CAN_IOC_GET_RX_TIMEOUT: return answer(r, r.handle->read_timeout);
        case CAN_IOC_GET_TX_TIMEOUT: return answer(r, r.handle->write_timeout);
        case CAN_IOC_NOP: return done(STATUS_SUCCESS);
        case CAN_IOC_PURGE_RX: return purge_rx(r);
        case CAN_IOC_GET_RX_COUNT: return rx_count(r);
        case CAN_IOC_GET_SERIAL: return answer(r, r.card()->serial);
        case CAN_IOC_GET_FEATURES: return answer(r, r.net()->features);
        case CAN_IOC_ABORT_RX: return done(nuc_rx_abort(r.handle, STATUS_CANCELLED));
        case CAN_IOC_ABORT_TX: return done(nuc_tx_abort(r.handle, STATUS_CANCELLED));
        case CAN_IOC_ID_RANGE: return id_range(r);
        case CAN_IOC_ID_REGION: return id_region(r);
        case CAN_IOC_SET_ACCEPTANCE: return set_acceptance(r);
        default: return set_acc_mask29(r);  // CAN_IOC_SET_ACC_MASK29
    }
}

}  // namespace qelcan
