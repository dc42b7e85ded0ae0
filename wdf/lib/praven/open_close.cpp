// Opening, changing and closing SDO handles, and the bit rate of a net.
#include <new>

#include "cal_handle.h"

namespace praven {
namespace {

constexpr uint32_t kNoRemoteFrames = CAN_MODE_NO_RTR;
constexpr uint32_t kRemoteOnly = CAN_MODE_NO_DATA;
constexpr uint32_t kRemoteOnlyAnswered = CAN_MODE_NO_DATA | CAN_MODE_KEEP_RTR_OFF;
constexpr uint32_t kAltReceive = CAL_FLAG_ID_ADD_ALT | CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER;
constexpr uint32_t kAnswerRemote = CAL_FLAG_RTR_HANDLE | CAL_FLAG_RTR_ANSWER;
constexpr int32_t kBlockQueue = 127;
// Room for one frame beside the one a transfer sent last: the abort a transfer sends when its
// answer does not come may have to wait behind a request the bus has not carried yet, and with a
// single entry telvo refused it and the peer never heard of the abort.
constexpr int32_t kSingleFrameTxQueue = 2;
constexpr uint16_t kOldestLibrary = 0x22FF;  // telvo versions up to this one lack what praven uses

// A 29-bit identifier enabled on a telvo handle lets the other 29-bit identifiers through that
// differ only in the handle's don't-care bits: with none, only that identifier passes.
bool exact_29bit(CAN_HANDLE handle, int32_t id) {
    if (!(static_cast<uint32_t>(id) & CAN_ID_EXT_FLAG)) return true;
    uint32_t exact = 0;
    return canIoctl(handle, CANCMD_SET_ACC_MASK29, &exact) == TELVO_SUCCESS;
}

// Undoes an open that got as far as the main handle.
CalHandle *undo_open(CalHandle *h) {
    if (h->rtr != CAN_INVALID_HANDLE) canClose(h->rtr);
    canClose(h->net);
    h->tag = 0;
    free_handle(h);
    return nullptr;
}

}  // namespace
}  // namespace praven

using namespace praven;

extern "C" CalHandle *canCalOpen(uint32_t net, int32_t txId, int32_t rxId, uint32_t flags, int32_t txTimeout,
                                 int32_t rxTimeout) {
    net &= 0xFFu;
    flags &= 0xFFFFu;
    int32_t alt_rx = -1;
    if ((flags & kAltReceive) == kAltReceive) {
        alt_rx = rxId;
        rxId = -1;
    }
    const bool tx = id_present(txId), rx = id_present(rxId);
    if (!tx && !rx) return nullptr;
    if (tx != rx && (flags & (CAL_FLAG_SDO | CAL_FLAG_BLOCK))) return nullptr;
    if (flags & CAL_FLAG_REFUSED) return nullptr;
    if (!id_valid(txId) || !id_valid(rxId)) return nullptr;

    CalHandle *h = new_handle();
    if (!h) return nullptr;
    h->tag = CAL_HANDLE_TAG;
    h->flags = static_cast<uint16_t>(flags);
    h->tx_id = txId;
    h->rx_id = rxId;
    h->tx.id = static_cast<uint32_t>(txId);
    h->rx.id = static_cast<uint32_t>(rxId);
    h->tx_timeout = txTimeout;
    h->rx_timeout = rxTimeout;
    h->rtr = CAN_INVALID_HANDLE;
    h->net = CAN_INVALID_HANDLE;

    const bool block = (flags & CAL_FLAG_BLOCK) != 0;
    const int32_t tx_queue = block ? kBlockQueue : (tx ? kSingleFrameTxQueue : -1);
    const int32_t rx_queue = block ? kBlockQueue : (rx ? 1 : -1);
    if (canOpen(net, kNoRemoteFrames, tx_queue, rx_queue, txTimeout, rxTimeout, &h->net) != TELVO_SUCCESS) {
        h->tag = 0;
        free_handle(h);
        return nullptr;
    }

    if (tx && (flags & CAL_FLAG_RTR_HANDLE)) {
        const bool answer = (flags & kAnswerRemote) == kAnswerRemote;
        if (canOpen(net, answer ? kRemoteOnlyAnswered : kRemoteOnly, -1, 1, txTimeout, rxTimeout, &h->rtr) !=
            TELVO_SUCCESS) {
            h->rtr = CAN_INVALID_HANDLE;
            return undo_open(h);
        }
        if (canIdAdd(h->rtr, txId) != TELVO_SUCCESS) return undo_open(h);
        if (!exact_29bit(h->rtr, txId)) return undo_open(h);
        if (id_present(alt_rx) && canIoctl(h->net, CANCMD_ID_ADD_ALT, &alt_rx) != TELVO_SUCCESS) return undo_open(h);
        if (answer) {
            // A new transmit object answers nothing until its answer is switched on.
            canIoctl(h->rtr, CANCMD_OBJ_CREATE, &h->tx);
            canIoctl(h->rtr, CANCMD_OBJ_AUTOANSWER_ON, &h->tx);
        }
    }

    CanStatusInfo info{};
    if (canStatus(h->net, &info) != TELVO_SUCCESS || info.lib_version <= kOldestLibrary) return undo_open(h);

    if (rx) {
        if (canIdAdd(h->net, rxId) != TELVO_SUCCESS) return undo_open(h);
        if (!exact_29bit(h->net, rxId)) return undo_open(h);
    }
    return h;
}

extern "C" int32_t canCalClose(CalHandle *handle) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (handle->rtr != CAN_INVALID_HANDLE) canClose(handle->rtr);
    const uint32_t r = canClose(handle->net);
    handle->tag = 0;
    free_handle(handle);
    return canCalMapError(r);
}

extern "C" int32_t canCalChgHndParams(CalHandle *handle, int32_t txId, int32_t rxId, int32_t txTimeout,
                                      int32_t rxTimeout) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    auto settable = [](int32_t id) { return id == -1 || (id >= 0 && id <= static_cast<int32_t>(CAN_ID_STD_MAX)); };
    if (!settable(txId) || !settable(rxId)) return CAL_INVALID_PARAMETER;

    if (rxId != -1 && rxId != handle->rx_id) {
        const uint32_t r = canIdAdd(handle->net, rxId);
        if (r == TELVO_SUCCESS) {
            if (id_present(handle->rx_id)) canIdDelete(handle->net, handle->rx_id);
        } else if (r != TELVO_ID_ALREADY_ENABLED) {
            return canCalMapError(r);
        }
        handle->rx_id = rxId;
        handle->rx.id = static_cast<uint32_t>(rxId);
    }
    if (txId != -1) {
        handle->tx_id = txId;
        handle->tx.id = static_cast<uint32_t>(txId);
    }

    int32_t result = CAL_SUCCESS;
    if (rxTimeout != -1) {
        const uint32_t r = canIoctl(handle->net, CANCMD_SET_RX_TIMEOUT, &rxTimeout);
        if (r == TELVO_SUCCESS)
            handle->rx_timeout = rxTimeout;
        else
            result = canCalMapError(r);
    }
    if (txTimeout != -1) {
        const uint32_t r = canIoctl(handle->net, CANCMD_SET_TX_TIMEOUT, &txTimeout);
        if (r == TELVO_SUCCESS)
            handle->tx_timeout = txTimeout;
        else if (result == CAL_SUCCESS)
            result = canCalMapError(r);
    }
    return result;
}

extern "C" int32_t canCalSetBaudrate(uint32_t net, uint32_t baud) {
    CAN_HANDLE temporary = CAN_INVALID_HANDLE;
    const uint32_t opened = canOpen(net, 0, 2, 2, 0, 0, &temporary);
    if (opened != TELVO_SUCCESS) return canCalMapError(opened);
    const uint32_t set = canSetBaudrate(temporary, baud);
    const uint32_t closed = canClose(temporary);
    return canCalMapError(set != TELVO_SUCCESS ? set : closed);
}
