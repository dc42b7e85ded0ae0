// The driver frame of a card device: device add, hardware preparation and release, the power
// transitions, the interrupt callbacks, surprise removal and the stop callback of the request
// queue. The framework calls them for one card one after another at passive level (the
// interrupt service routine at the device's interrupt level).
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "qelcan_card.h"

// Device-interface class of the board family.
inline constexpr GUID QELCAN_INTERFACE_GUID = {0x3F6A9C21, 0x7D04, 0x4E8B, {0xA7, 0x19, 0x51, 0x0C, 0x2E, 0x71, 0x90, 0x4D}};

// Text buffers of the device and link names (characters).
#define QELCAN_NAME_CHARS 128u

// ---- Device add ------------------------------------------------------------------------------
EVT_WDF_DRIVER_DEVICE_ADD QelcanEvtDeviceAdd;
NTSTATUS qelcan_interrupt_create(PCAN_CARD card);
EVT_WDF_OBJECT_CONTEXT_CLEANUP QelcanEvtDeviceContextCleanup;

// ---- Hardware preparation and release --------------------------------------------------------
EVT_WDF_DEVICE_PREPARE_HARDWARE QelcanEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE QelcanEvtDeviceReleaseHardware;
NTSTATUS qelcanPrepareHardware(PCAN_CARD card, WDFCMRESLIST translated);
NTSTATUS qelcan_map_resources(PCAN_CARD card, WDFCMRESLIST translated);
// Detaches the nucleus nodes that no open file holds and, once no net keeps a node, unmaps the
// board's memory ranges. What is still held is released by a later call (the device cleanup).
NTSTATUS qelcan_release_resources(PCAN_CARD card);

// ---- Power transitions, interrupts and removal -----------------------------------------------
EVT_WDF_DEVICE_D0_ENTRY QelcanEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED QelcanEvtDeviceD0EntryPostInterruptsEnabled;
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED QelcanEvtDeviceD0ExitPreInterruptsDisabled;
EVT_WDF_DEVICE_D0_EXIT QelcanEvtDeviceD0Exit;
EVT_WDF_INTERRUPT_ISR QelcanEvtInterruptIsr;
EVT_WDF_INTERRUPT_ENABLE QelcanEvtInterruptEnable;
EVT_WDF_INTERRUPT_DISABLE QelcanEvtInterruptDisable;
EVT_WDF_DEVICE_SURPRISE_REMOVAL QelcanEvtDeviceSurpriseRemoval;
EVT_WDF_IO_QUEUE_IO_STOP QelcanEvtIoStop;

// Ends the pending reads and writes of every handle open on the net with STATUS_CANCELLED.
// Net mutex held.
void qelcan_abort_net_handles(PCAN_NODE node);
// False when the board reads all ones: it was pulled out or stopped answering, and reports
// nothing any more (no DMA, no interrupt). Its window must be mapped.
bool qelcan_board_answers(PCAN_CARD card);
// The watchdog of a running board, on the host's clock: a timer of the OS provider (the card's
// own timer is what a silent board stops), whose routine looks every 100 ms whether the board
// still answers. A board that stops answering without a removal raises no timer message any
// more: the watchdog marks it down and from then on triggers the overview ring's procedure
// whenever a card timer comes due by the host's clock, so that the read and write timeouts of
// its nets still end. Started after a successful board start; stopped when the board leaves the
// working state and when its rings are released, each stop returning once a running look has
// ended (so that no look reads the window or triggers a ring's procedure after they are gone).
// Passive level.
void qelcan_watchdog_start(PCAN_CARD card);
void qelcan_watchdog_stop(PCAN_CARD card);
