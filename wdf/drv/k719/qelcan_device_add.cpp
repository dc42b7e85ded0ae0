// Device add: one card device "\Device\CAN%X" per board with its context, interrupt object,
// request queue and device interface. Nothing here touches the board.
#include <ntstrsafe.h>
#include <wdmsec.h>

#include "k719_ioctl.h"
#include "qelcan_dispatch.h"
#include "qelcan_entry.h"
#include "qelcan_event_log.h"
#include "qelcan_handle.h"
#include "qelcan_pnp.h"

namespace {

constexpr WCHAR kUnknown[] = u"Unknown";

// Formats "\Device\CAN%X" into `text` and points `name` at it; the text stays terminated.
void format_device_name(PWCHAR text, PUNICODE_STRING name, ULONG base_net) {
    RtlZeroMemory(text, QELCAN_NAME_CHARS * sizeof(WCHAR));
    name->Buffer = text;
    name->Length = 0;
    // One character less than the buffer holds, because the formatting call writes no terminator.
    // The zeroed last character then ends the text even at full length, and the caller prints and
    // logs it as a plain string. For net 10 the text is "\Device\CANA", 12 characters, so Length
    // becomes 24 bytes.
    name->MaximumLength = static_cast<USHORT>((QELCAN_NAME_CHARS - 1) * sizeof(WCHAR));
    RtlUnicodeStringPrintf(name, u"\\Device\\CAN%X", base_net);
}

// The framework takes these callbacks from the init structure when it creates the device, so this
// has to run before WdfDeviceCreate.
void register_pnp_power_callbacks(PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDeviceD0Entry = QelcanEvtDeviceD0Entry;
    callbacks.EvtDeviceD0EntryPostInterruptsEnabled = QelcanEvtDeviceD0EntryPostInterruptsEnabled;
    callbacks.EvtDeviceD0Exit = QelcanEvtDeviceD0Exit;
    callbacks.EvtDeviceD0ExitPreInterruptsDisabled = QelcanEvtDeviceD0ExitPreInterruptsDisabled;
    callbacks.EvtDevicePrepareHardware = QelcanEvtDevicePrepareHardware;
    callbacks.EvtDeviceReleaseHardware = QelcanEvtDeviceReleaseHardware;
    callbacks.EvtDeviceSurpriseRemoval = QelcanEvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
}

// The device's friendly name, at most 19 characters; "Unknown" when the system has none.
void read_friendly_name(PCAN_CARD card, WDFDEVICE device) {
    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfDeviceAllocAndQueryProperty(device, DevicePropertyFriendlyName, qelcan_pool_type,
                                                     WDF_NO_OBJECT_ATTRIBUTES, &memory);
    if (!NT_SUCCESS(status)) {
        osif_print(0x20, "%s: Getting friendly name failed with %x\n", QELCAN_FAMILY_NAME, status);
        // Copies 16 bytes, seven letters and the terminator, which fit the 20-character field.
        RtlCopyMemory(card->friendly_name, kUnknown, sizeof kUnknown);
        return;
    }
    size_t bytes = 0;
    auto text = static_cast<const WCHAR *>(WdfMemoryGetBuffer(memory, &bytes));
    // Whole characters in the returned buffer. The loop is bound by this as well as by a zero, so
    // a text without a terminator is not read past its end.
    const size_t available = text ? bytes / sizeof(WCHAR) : 0;
    size_t n = 0;
    while (n < QELCAN_FRIENDLY_NAME_CHARS - 1 && n < available && text[n] != 0) {
        card->friendly_name[n] = text[n];
        ++n;
    }
    // n is at most 19 here, the last index of the field. A name of 30 characters keeps its first
    // 19 and the terminator goes to index 19.
    card->friendly_name[n] = 0;
    WdfObjectDelete(memory);
}

// Gives the card index back and returns the failing status.
NTSTATUS give_back(NTSTATUS status) {
    InterlockedDecrement(&qelcan_card_count);
    return status;
}

}  // namespace

// Settings go into the init structure first, then the device is created from it, then the card
// context is filled and the interrupt, queue and interface are added. After the count is raised,
// every failing return goes through give_back. Once the device exists, a failing return leaves it
// to the framework to delete, and the context cleanup frees what the card owns.
NTSTATUS QelcanEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init) {
    if (!init) return STATUS_INVALID_PARAMETER;

    const LONG index = InterlockedIncrement(&qelcan_card_count);
    // Clears the reason before the first step that can fail. Reasons are stored through init until
    // the device exists and through the device afterwards, since a successful WdfDeviceCreate sets
    // init to null.
    qelcan_set_fail_reason(nullptr, init, 0);
    register_pnp_power_callbacks(init);
    const ULONG base_net = qelcan_get_base_net(init, index);

    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, QelcanEvtDeviceFileCreate, QelcanEvtFileClose, QelcanEvtFileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CAN_CARD);
    attributes.EvtCleanupCallback = QelcanEvtDeviceContextCleanup;

    WCHAR name_text[QELCAN_NAME_CHARS];
    UNICODE_STRING name;
    format_device_name(name_text, &name, base_net);
    PVOID driver_object = WdfDriverWdmGetDriverObject(driver);

    NTSTATUS status = WdfDeviceInitAssignName(init, &name);
    if (!NT_SUCCESS(status)) {
        osif_print(0x20, "%s - Failed to assign device name %S (%08x)\n", QELCAN_FAMILY_NAME, name_text, status);
        // The event and the fail reason carry the same step number: 1 for the name or its security
        // string, 2 for the name copy, 8 for the queue.
        qelcan_log_event(driver_object, QELCAN_MSG_NO_RESOURCES, 1, 0, nullptr, 1, name_text);
        qelcan_set_fail_reason(nullptr, init, qelcan_fail_reason(QELCAN_MSG_NO_RESOURCES, 1));
        return give_back(status);
    }
    WdfDeviceInitSetExclusive(init, FALSE);
    WdfDeviceInitSetDeviceType(init, K719_DEVICE_TYPE);
    // System gets full access, administrators read, write and execute, everyone else read and
    // write, and restricted code read only.
    status = WdfDeviceInitAssignSDDLString(init, &SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RW_RES_R);
    if (!NT_SUCCESS(status)) {
        osif_print(0x20, "%s - Failed to assign sedevice name %S (%08x)\n", QELCAN_FAMILY_NAME, name_text, status);
        qelcan_log_event(driver_object, QELCAN_MSG_NO_RESOURCES, 1, 0, nullptr, 1, name_text);
        qelcan_set_fail_reason(nullptr, init, qelcan_fail_reason(QELCAN_MSG_NO_RESOURCES, 1));
        return give_back(status);
    }

    WDFDEVICE device = nullptr;
    // The name was only recorded until now. The named object is made here, so a name already in
    // use fails at this call.
    status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        osif_print(0x20, "%s - WdfDeviceCreate (card %d) failed - %X\n", QELCAN_FAMILY_NAME, base_net, status);
        WCHAR net_text[12];
        RtlStringCchPrintfW(net_text, 12, u"%X", base_net);
        qelcan_log_event(driver_object, QELCAN_MSG_NET_DEVICE_FAILED, base_net + 0x100, 0, nullptr, 2, net_text, kUnknown);
        qelcan_set_fail_reason(nullptr, init, qelcan_fail_reason(QELCAN_MSG_NET_DEVICE_FAILED, base_net));
        return give_back(status);
    }

    // A failure here is only printed and the add goes on; the status is overwritten by the
    // interrupt creation below.
    status = qelcan_read_device_caps(device);
    if (!NT_SUCCESS(status))
        osif_print(0x20, "%s - Initializing registry (card %d) failed - %X\n", QELCAN_FAMILY_NAME, base_net, status);

    osif_parent_device = device;

    PCAN_CARD card = qelcan_get_card(device);
    // Must come before the mutex and the fields below are set. The context cleanup relies on the
    // zeros too: a null net slot is skipped and a null name buffer is not freed.
    RtlZeroMemory(card, sizeof(*card));
    ExInitializeFastMutex(&card->mutex);
    read_friendly_name(card, device);
    card->card_number = static_cast<ULONG>(index);
    card->base_net = base_net;
    card->flags = QELCAN_CARD_FLAGS_DEFAULT;
    // Until the board layer fills in the version, the hardware version word reads 1.0.0, which is
    // 0x1000.
    card->hw_major = 1;
    // While this is 1, board_lost makes the requests that need the board fail with
    // STATUS_INVALID_DEVICE_STATE.
    card->board_down = 1;
    card->device = device;
    PVOID device_object = qelcan_card_io_object(card);

    // The text in `name` lives on this function's stack, so the card needs its own copy. The
    // context cleanup frees it with the same tag, also when a later step here fails.
    auto copy = static_cast<PWSTR>(ExAllocatePoolWithTag(qelcan_pool_type, name.MaximumLength, QELCAN_POOL_TAG));
    if (!copy) {
        osif_print(0x20, "%s - Unable to allocate %d bytes for copy of name\n", QELCAN_FAMILY_NAME, name.MaximumLength);
        qelcan_log_event(device_object, QELCAN_MSG_NO_RESOURCES, 2, 0, nullptr, 1, name_text);
        qelcan_set_fail_reason(device, nullptr, qelcan_fail_reason(QELCAN_MSG_NO_RESOURCES, 2));
        return give_back(STATUS_NO_MEMORY);
    }
    card->device_name.Buffer = copy;
    card->device_name.Length = 0;
    card->device_name.MaximumLength = name.MaximumLength;
    RtlCopyUnicodeString(&card->device_name, &name);

    status = qelcan_interrupt_create(card);
    if (!NT_SUCCESS(status)) return give_back(status);

    WDF_IO_QUEUE_CONFIG queue;
    // Parallel dispatch lets requests of different nets run side by side; those of one net are
    // serialised by its mutex in QelcanEvtIoDeviceControl.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = QelcanEvtIoDeviceControl;
    queue.EvtIoStop = QelcanEvtIoStop;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, &card->queue);
    if (!NT_SUCCESS(status)) {
        osif_print(0x20, "%s - Error in configuring ioctl Queue 0x%x\n\n", QELCAN_FAMILY_NAME, status);
        qelcan_log_event(device_object, QELCAN_MSG_NO_RESOURCES, 8, 0, nullptr, 1, name_text);
        qelcan_set_fail_reason(device, nullptr, qelcan_fail_reason(QELCAN_MSG_NO_RESOURCES, 8));
        return give_back(status);
    }

    status = WdfDeviceCreateDeviceInterface(device, &QELCAN_INTERFACE_GUID, nullptr);
    if (!NT_SUCCESS(status)) {
        osif_print(0x20, "%s - Error creating device interface 0x%x\n", QELCAN_FAMILY_NAME, status);
        qelcan_log_event(device_object, QELCAN_MSG_INTERFACE_FAILED, 0, 0, nullptr, 1, name_text);
        qelcan_set_fail_reason(device, nullptr, qelcan_fail_reason(QELCAN_MSG_INTERFACE_FAILED, 0));
        return give_back(status);
    }
    return status;
}

// Needs card->device to be set already. No DPC callback is given to the framework's interrupt
// object; the ring records of the card hold DPC handles of their own.
NTSTATUS qelcan_interrupt_create(PCAN_CARD card) {
    WDF_INTERRUPT_CONFIG config;
    WDF_INTERRUPT_CONFIG_INIT(&config, QelcanEvtInterruptIsr, nullptr);
    config.EvtInterruptEnable = QelcanEvtInterruptEnable;
    config.EvtInterruptDisable = QelcanEvtInterruptDisable;
    return WdfInterruptCreate(card->device, &config, WDF_NO_OBJECT_ATTRIBUTES, &card->interrupt);
}
