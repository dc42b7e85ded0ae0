// The second name of every export: the same arguments, results and behaviour.
#include "telvo.h"

extern "C" {

uint32_t _canOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                  int32_t rxtimeout, CAN_HANDLE *handle) {
    return canOpen(net, mode, txqueuesize, rxqueuesize, txtimeout, rxtimeout, handle);
}
uint32_t _canClose(CAN_HANDLE handle) { return canClose(handle); }
uint32_t _canSetBaudrate(CAN_HANDLE handle, uint32_t baud) { return canSetBaudrate(handle, baud); }
uint32_t _canGetBaudrate(CAN_HANDLE handle, uint32_t *baud) { return canGetBaudrate(handle, baud); }
uint32_t _canSetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud) { return canSetBaudrateX(handle, baud); }
uint32_t _canGetBaudrateX(CAN_HANDLE handle, CanBitrateX *baud) { return canGetBaudrateX(handle, baud); }
uint32_t _canIdAdd(CAN_HANDLE handle, int32_t id) { return canIdAdd(handle, id); }
uint32_t _canIdDelete(CAN_HANDLE handle, int32_t id) { return canIdDelete(handle, id); }
uint32_t _canIdRegionAdd(CAN_HANDLE handle, int32_t idStart, int32_t *idCount) {
    return canIdRegionAdd(handle, idStart, idCount);
}
uint32_t _canIdRegionDelete(CAN_HANDLE handle, int32_t idStart, int32_t *idCount) {
    return canIdRegionDelete(handle, idStart, idCount);
}
uint32_t _canIoctl(CAN_HANDLE handle, uint32_t command, void *argument) { return canIoctl(handle, command, argument); }

#define FRAME_TWINS(suffix, Record)                                                                               \
    uint32_t _canTake##suffix(CAN_HANDLE handle, Record *frames, int32_t *count) {                                \
        return canTake##suffix(handle, frames, count);                                                            \
    }                                                                                                             \
    uint32_t _canRead##suffix(CAN_HANDLE handle, Record *frames, int32_t *count, struct _OVERLAPPED *overlapped) { \
        return canRead##suffix(handle, frames, count, overlapped);                                                \
    }                                                                                                             \
    uint32_t _canSend##suffix(CAN_HANDLE handle, Record *frames, int32_t *count) {                                \
        return canSend##suffix(handle, frames, count);                                                            \
    }                                                                                                             \
    uint32_t _canWrite##suffix(CAN_HANDLE handle, Record *frames, int32_t *count, struct _OVERLAPPED *overlapped) { \
        return canWrite##suffix(handle, frames, count, overlapped);                                               \
    }                                                                                                             \
    uint32_t _canGetOverlappedResult##suffix(CAN_HANDLE handle, struct _OVERLAPPED *overlapped, int32_t *count,   \
                                             int32_t wait) {                                                      \
        return canGetOverlappedResult##suffix(handle, overlapped, count, wait);                                   \
    }

FRAME_TWINS(, CanFrame)
FRAME_TWINS(T, CanFrameT)
FRAME_TWINS(X, CanFrameX)

uint32_t _canSendEvent(CAN_HANDLE handle, CanEvent *event) { return canSendEvent(handle, event); }
uint32_t _canReadEvent(CAN_HANDLE handle, CanEvent *event, struct _OVERLAPPED *overlapped) {
    return canReadEvent(handle, event, overlapped);
}
uint32_t _canStatus(CAN_HANDLE handle, CanStatusInfo *status) { return canStatus(handle, status); }
uint32_t _canFormatError(uint32_t error, uint32_t type, char *buffer, uint32_t bufsize) {
    return canFormatError(error, type, buffer, bufsize);
}
uint32_t _canFormatEvent(const CanEvent *event, EventFormatContext *context, char *buffer, uint32_t bufsize) {
    return canFormatEvent(event, context, buffer, bufsize);
}
uint32_t _canFormatFrameX(const CanFrameX *frame, CanFrameBitsX *bits, uint32_t flags) {
    return canFormatFrameX(frame, bits, flags);
}
uint32_t _canFormatFrame(const CanFrame *frame, CanFrameBits *bits, uint32_t flags) {
    return canFormatFrame(frame, bits, flags);
}

}  // extern "C"
