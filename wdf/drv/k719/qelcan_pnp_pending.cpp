// Power transitions, interrupts and removal as a card without a board
// layer has them. Replaced by the frame's own callbacks.
#include "qelcan_pnp.h"

NTSTATUS QelcanEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    // The release store makes what this thread wrote before visible to a reader that sees the new
    // value with acquire.
    WriteUCharRelease(&qelcan_get_card(device)->board_down, 0);
    return STATUS_SUCCESS;
}
NTSTATUS QelcanEvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    qelcan_get_card(device)->power_state = QELCAN_POWER_D0;
    return STATUS_SUCCESS;
}
NTSTATUS QelcanEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }
NTSTATUS QelcanEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    // The down mark is set before the power state changes, the reverse of entry, where it is
    // cleared first.
    WriteUCharRelease(&qelcan_get_card(device)->board_down, 1);
    qelcan_get_card(device)->power_state = QELCAN_POWER_OFF;
    return STATUS_SUCCESS;
}
// FALSE disowns the interrupt, so on a shared line the system goes on to the next service routine.
BOOLEAN QelcanEvtInterruptIsr(WDFINTERRUPT, ULONG) { return FALSE; }
NTSTATUS QelcanEvtInterruptEnable(WDFINTERRUPT, WDFDEVICE) { return STATUS_SUCCESS; }
NTSTATUS QelcanEvtInterruptDisable(WDFINTERRUPT, WDFDEVICE) { return STATUS_SUCCESS; }
void QelcanEvtDeviceSurpriseRemoval(WDFDEVICE device) { WriteUCharRelease(&qelcan_get_card(device)->board_down, 1); }
// FALSE means no requeue: the request stays with the driver, which still owes its completion.
void QelcanEvtIoStop(WDFQUEUE, WDFREQUEST request, ULONG) { WdfRequestStopAcknowledge(request, FALSE); }
