// File objects of the card device: create picks the net from the file name and makes the
// record of the open; cleanup closes the nucleus handle and waits until the nucleus has freed
// it; close frees the record. The card's open count and its keep-awake registration change
// under the card mutex, which is never taken inside a net mutex.
#include "qelacc_ctrl.h"
#include "qelcan_dispatch_internal.h"
#include "qelcan_entry.h"
#include "qelcan_pnp.h"

namespace {

// How often a cleanup that waits for the nucleus looks whether the board went down meanwhile.
constexpr LONGLONG kCleanupPoll100ns = 100LL * 10000;
constexpr ULONG kSystemRequiredContinuous = ES_SYSTEM_REQUIRED | ES_CONTINUOUS;

bool is_hex_digit(WCHAR c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The net number of a file name "\<hex>". Anything else is refused: the name comes from the
// client and must not select a net by accident.
NTSTATUS parse_net_number(PCUNICODE_STRING name, PULONG number) {
    const USHORT chars = name->Length / sizeof(WCHAR);
    if (name->Length < 2 * sizeof(WCHAR) || name->Buffer[0] != u'\\') {
        osif_print(0x100000, "%s: Net number not indicated in FileName\n", QELCAN_FAMILY_NAME);
        return static_cast<NTSTATUS>(TELVO_INVALID_DRIVER);
    }
    UNICODE_STRING rest;
    rest.Buffer = name->Buffer + 1;
    rest.Length = rest.MaximumLength = static_cast<USHORT>((chars - 1) * sizeof(WCHAR));
    bool digits = true;
    for (USHORT i = 0; i < chars - 1; ++i) digits = digits && is_hex_digit(rest.Buffer[i]);
    if (!digits || !NT_SUCCESS(RtlUnicodeStringToInteger(&rest, 16, number))) {
        osif_print(0x100000, "%s: Invalid net number in FileName\n", QELCAN_FAMILY_NAME);
        return static_cast<NTSTATUS>(TELVO_INVALID_DRIVER);
    }
    return STATUS_SUCCESS;
}

NTSTATUS find_net(PCAN_CARD card, PCUNICODE_STRING name, PCAN_NODE *net) {
    *net = nullptr;
    if (!name || name->Length == 0) {
        *net = card->nets[0];
        return *net ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    }
    ULONG number = 0;
    NTSTATUS status = parse_net_number(name, &number);
    if (!NT_SUCCESS(status)) return status;
    for (PCAN_NODE candidate : card->nets) {
        if (candidate && candidate->net_number == (number & 0xFFu)) {
            *net = candidate;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_SUCH_DEVICE;
}

// Card mutex held for both.
void raise_open_count(PCAN_CARD card, PCAN_OPEN_HANDLE h) {
    h->card_counted = 1;
    if (InterlockedIncrement(&card->open_count) != 1) return;
    PVOID registration = nullptr;
    if (qelcan_mode_flags & QELCAN_MODE_SMART_SUSPEND) {
        registration = PoRegisterSystemState(nullptr, kSystemRequiredContinuous);
        osif_print(0x20, "%s - PoRegisterSystemState for net %d (%p)\n", QELCAN_FAMILY_NAME, card->base_net,
                   registration);
    }
    InterlockedExchangePointer(&card->power_registration, registration);
}

void lower_open_count(PCAN_CARD card, PCAN_OPEN_HANDLE h) {
    if (!h->card_counted) return;
    h->card_counted = 0;
    if (InterlockedDecrement(&card->open_count) != 0) return;
    PVOID registration = InterlockedExchangePointer(&card->power_registration, nullptr);
    if (registration) {
        PoUnregisterSystemState(registration);
        osif_print(0x20, "%s - PoUnregisterSystemState(%p)\n", QELCAN_FAMILY_NAME, registration);
    }
}

PCAN_OPEN_HANDLE new_record(PCAN_NODE net) {
    auto h = static_cast<PCAN_OPEN_HANDLE>(ExAllocatePoolWithTag(qelcan_pool_type, sizeof(CAN_OPEN_HANDLE), QELCAN_POOL_TAG));
    if (!h) return nullptr;
    RtlZeroMemory(h, sizeof(*h));
    h->mode_flags = CAN_MODE_UNSET;
    h->net = net;
    KeInitializeEvent(&h->close_event, NotificationEvent, FALSE);
    return h;
}

NTSTATUS create_record(WDFDEVICE device, WDFFILEOBJECT file) {
    PCAN_CARD card = qelcan_get_card(device);
    PCAN_NODE net = nullptr;
    NTSTATUS status = find_net(card, WdfFileObjectGetFileName(file), &net);
    if (!NT_SUCCESS(status)) return status;
    PCAN_OPEN_HANDLE h = new_record(net);
    if (!h) return STATUS_NO_MEMORY;

    OsifMutexGuard lock(&card->mutex);
    raise_open_count(card, h);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FILE_CONTEXT);
    PVOID context = nullptr;
    status = WdfObjectAllocateContext(file, &attributes, &context);
    if (NT_SUCCESS(status)) {
        static_cast<PFILE_CONTEXT>(context)->handle = h;
    } else {
        lower_open_count(card, h);
        ExFreePoolWithTag(h, QELCAN_POOL_TAG);
    }
    return status;
}

// The nucleus entries of a handle that a board which is down will never report complete here as
// cancelled, so that the close can finish. Net mutex held.
void finish_in_flight_here(PCAN_OPEN_HANDLE h) {
    PNUC_NODE n = h->net->nucleus;
    if (!n) return;
    // With the board down the controller completes each aborted entry at once.
    nuc_tx_abort(h, STATUS_CANCELLED);
    // Nothing else drains the done-queue of a board that is down.
    if (!nuc_list_empty(&n->done) && n->backend) n->backend(n->backend_arg);
}

// A board that stops answering without a removal event (it reads all ones, does no DMA, raises
// no interrupt) would never report the aborts the close asked for: it is taken as down. The
// window is read under the net mutex while the board is not down yet: the exit from the working
// state, which precedes every unmapping of it, takes that mutex first.
void note_dead_board(PCAN_OPEN_HANDLE h, PCAN_CARD card) {
    if (ReadUCharAcquire(&card->board_down) || !h->net->nucleus) return;
    if (!qelcan_board_answers(card)) WriteUCharRelease(&card->board_down, 1);
}

void wait_for_close(PCAN_OPEN_HANDLE h, PCAN_CARD card) {
    LARGE_INTEGER poll;
    poll.QuadPart = -kCleanupPoll100ns;
    for (;;) {
        if (card) {
            OsifMutexGuard lock(&h->net->mutex);
            note_dead_board(h, card);
            if (ReadUCharAcquire(&card->board_down))
                finish_in_flight_here(h);
            else
                // An entry the controller no longer holds would keep the close waiting for ever.
                qelacc_tx_release_unheld(h->net, h, STATUS_CANCELLED);
        }
        if (KeWaitForSingleObject(&h->close_event, Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS) return;
    }
}

void cleanup_record(PCAN_OPEN_HANDLE h) {
    PCAN_NODE net = h->net;
    PCAN_CARD card = net->card;
    NTSTATUS status = STATUS_INVALID_HANDLE;
    {
        OsifMutexGuard lock(&net->mutex);
        h->cleaned_up = 1;
        if (h->ocb) status = nuc_handle_close(h);
    }
    // 0: slot 0 already ran; STATUS_DEVICE_BUSY: it runs once the last entry is done.
    if (status == STATUS_SUCCESS || status == STATUS_DEVICE_BUSY) wait_for_close(h, card);
    if (card) {
        OsifMutexGuard lock(&card->mutex);
        lower_open_count(card, h);
    }
}

PCAN_OPEN_HANDLE record_of(WDFFILEOBJECT file) {
    PFILE_CONTEXT context = qelcan_file_context(file);
    return context ? context->handle : nullptr;
}

}  // namespace

void QelcanEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
    WdfRequestComplete(request, create_record(device, file));
}

void QelcanEvtFileCleanup(WDFFILEOBJECT file) {
    PCAN_OPEN_HANDLE h = record_of(file);
    if (h && h->net) cleanup_record(h);
}

void QelcanEvtFileClose(WDFFILEOBJECT file) {
    PFILE_CONTEXT context = qelcan_file_context(file);
    PCAN_OPEN_HANDLE h = context ? context->handle : nullptr;
    if (!h || !h->net || !h->net->card) return;
    PCAN_CARD card = h->net->card;
    // Cleanup comes first for every file; a record that missed it is closed the same way.
    bool cleaned_up;
    {
        OsifMutexGuard lock(&h->net->mutex);
        cleaned_up = h->cleaned_up != 0;
    }
    if (!cleaned_up) cleanup_record(h);
    OsifMutexGuard lock(&card->mutex);
    lower_open_count(card, h);
    context->handle = nullptr;
    ExFreePoolWithTag(h, QELCAN_POOL_TAG);
}
