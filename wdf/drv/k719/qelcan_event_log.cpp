// Entries of the driver's message table in the system event log.
#include <cstdarg>

#include <ntstrsafe.h>

#include "qelcan_entry.h"
#include "qelcan_event_log.h"

namespace {

constexpr size_t kPacketBytes = sizeof(IO_ERROR_LOG_PACKET);  // 48: the header with one dump word
constexpr size_t kDumpOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
constexpr size_t kMaxStrings = 16;

size_t wide_length(PCWSTR text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

}  // namespace

PVOID qelcan_card_io_object(PCAN_CARD card) { return WdfDeviceWdmGetDeviceObject(card->device); }

NTSTATUS qelcan_log_event(PVOID io_object, ULONG message, ULONG unique, USHORT dump_bytes, const VOID *dump,
                          ULONG string_count, ...) {
    PCWSTR strings[kMaxStrings] = {};
    size_t lengths[kMaxStrings] = {};
    if (string_count > kMaxStrings) string_count = kMaxStrings;
    va_list args;
    va_start(args, string_count);
    for (ULONG i = 0; i < string_count; ++i) {
        strings[i] = va_arg(args, PCWSTR);
        lengths[i] = wide_length(strings[i]);
    }
    va_end(args);

    const USHORT dump_size = static_cast<USHORT>((dump_bytes + 3u) & ~3u);
    size_t size = kPacketBytes + dump_size;
    for (ULONG i = 0; i < string_count; ++i) size += (lengths[i] + 1) * sizeof(WCHAR);
    const bool whole = size <= ERROR_LOG_MAXIMUM_SIZE;
    if (!whole) size = kPacketBytes;

    auto entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(io_object, static_cast<UCHAR>(size)));
    if (!entry) return STATUS_NO_MEMORY;
    RtlZeroMemory(entry, size);
    entry->ErrorCode = static_cast<NTSTATUS>(message);
    entry->UniqueErrorValue = unique;
    if (whole) {
        entry->DumpDataSize = dump_size;
        entry->NumberOfStrings = static_cast<USHORT>(string_count);
        entry->StringOffset = static_cast<USHORT>(kDumpOffset + dump_size);
        // Only the caller's bytes are copied; the rounding stays zero.
        if (dump && dump_bytes) RtlCopyMemory(entry->DumpData, dump, dump_bytes);
        auto out = reinterpret_cast<PUCHAR>(entry) + entry->StringOffset;
        for (ULONG i = 0; i < string_count; ++i) {
            const size_t bytes = (lengths[i] + 1) * sizeof(WCHAR);
            if (strings[i]) RtlCopyMemory(out, strings[i], bytes);
            out += bytes;
        }
    }
    IoWriteErrorLogEntry(entry);
    return STATUS_SUCCESS;
}

void qelcan_log_board_info(PCAN_CARD card) {
    WCHAR index[4], identifier[20], driver[20], firmware[20], fw_low[20], fw_high[20], hardware[20], hw_low[20],
        hw_high[20];
    RtlStringCchPrintfW(index, 4, u"%u", card->card_number);
    PCSTR id = qelcan_board_identifier(card);
    size_t n = 0;
    for (; id[n] && n < 19; ++n) identifier[n] = static_cast<UCHAR>(id[n]);
    identifier[n] = 0;
    const USHORT fw = static_cast<USHORT>((card->fw_major * 16 + card->fw_minor) * 256 + card->fw_build);
    const USHORT hw = static_cast<USHORT>((card->hw_major * 16 + card->hw_minor) * 256 + card->hw_build);
    RtlStringCchPrintfW(driver, 20, u"%X", QELCAN_VERSION_WORD);
    RtlStringCchPrintfW(firmware, 20, u"%X", fw);
    RtlStringCchPrintfW(fw_low, 20, u"%X", 0u);
    RtlStringCchPrintfW(fw_high, 20, u"%X", 0xFFFFu);
    RtlStringCchPrintfW(hardware, 20, u"%X", hw);
    RtlStringCchPrintfW(hw_low, 20, u"%X", 0u);
    RtlStringCchPrintfW(hw_high, 20, u"%X", 0xFFFFu);

    PVOID device = qelcan_card_io_object(card);
    qelcan_log_event(device, QELCAN_MSG_BOARD_INFO, 0, 0, nullptr, 9, index, identifier, driver, firmware, fw_low,
                     fw_high, hardware, hw_low, hw_high);
    if (card->compatibility == QELCAN_BOARD_FW_INCOMPATIBLE) {
        qelcan_log_event(device, QELCAN_MSG_FW_INCOMPATIBLE, 0, 0, nullptr, 1, identifier);
        qelcan_set_fail_reason(card->device, nullptr, qelcan_fail_reason(QELCAN_MSG_FW_INCOMPATIBLE, 0));
    }
}

void qelcan_log_board_refused(PCAN_CARD card) {
    if (!card->refusal) return;
    qelcan_log_event(qelcan_card_io_object(card), QELCAN_MSG_BOARD_REFUSED, card->refusal, 0, nullptr, 1,
                     card->friendly_name);
    qelcan_set_fail_reason(card->device, nullptr, qelcan_fail_reason(QELCAN_MSG_BOARD_REFUSED, card->refusal));
}
