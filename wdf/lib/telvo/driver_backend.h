// The driver back end: the operations table for the nets the driver serves. Each slot turns one
// operation into one device-control request and the returned bytes into a record count.
#pragma once

#include "library.h"

namespace telvo {

const CanOpsTable &driver_backend();

// Opens the net's device file and sets it up (queue sizes, mode, timeouts) and checks the
// driver's version; sets the record's table to the back end's and its device field.
uint32_t canDevOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                    int32_t rxtimeout, CanHandleRecord *record);

uint32_t canDevClose(CanHandleRecord *record);
uint32_t canDevStatus(CanHandleRecord *record, CanStatusInfo *status);
uint32_t canDevIoctl(CanHandleRecord *record, uint32_t command, void *argument);

// The path of a net's device file: "\\.\CAN%X\%X" with the net twice.
void format_device_path(uint32_t net, char (&path)[32]);

}  // namespace telvo
