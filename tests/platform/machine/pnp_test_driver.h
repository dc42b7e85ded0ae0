// A small driver for the machine's boards, written the way the board's real driver uses its
// platform: it records the plug-and-play and power callbacks in order, maps the board's window,
// reads its configuration space through the bus interface, sets up a ring window in a common
// buffer, and takes the board's interrupts through an ISR and its DPC.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ntddk.h"
#include "wdf.h"

struct PnpTestCard;

namespace pnp_test {

// What the tests make the driver do.
struct Options {
    NTSTATUS prepare_status = STATUS_SUCCESS;
    NTSTATUS post_status = STATUS_SUCCESS;        // of D0 entry after interrupts enabled
    NTSTATUS resume_entry_status = STATUS_SUCCESS;  // of D0 entry from a sleep state
    bool create_dpc = true;
};

// One message that the DPC took from a ring.
struct Seen {
    unsigned ring;
    uint8_t id;
    uint32_t word4;  // bytes 4-7
};

// What the driver observed. Callbacks append to `events` ("prepare", "d0entry D3Final", ...).
struct Observed {
    std::mutex lock;
    std::vector<std::string> events;
    std::vector<Seen> seen;
    // Found at hardware preparation.
    USHORT vendor = 0, device = 0, subsystem = 0;
    ULONG class_dword = 0;
    ULONG interrupt_level = 0;  // of the interrupt resource
    bool message_signalled = false;
    ULONG64 window_physical = 0;
    size_t buffer_length = 0;
    ULONG64 buffer_logical = 0;
    std::u16string friendly_name;  // empty: none
    NTSTATUS friendly_status = STATUS_SUCCESS;
    // Found at interrupt enable.
    WDF_INTERRUPT_INFO info{};
    KIRQL enable_irql = 0;
    uint32_t msi_address = 0, msi_data = 0;
    // Interrupts.
    std::atomic<unsigned> isr_calls{0};
    std::atomic<unsigned> isr_claimed{0};
    std::atomic<unsigned> dpc_calls{0};
    std::atomic<KIRQL> isr_irql{0};
    std::atomic<KIRQL> dpc_irql{0};
    std::atomic<bool> lock_held_by_test{false};
    std::atomic<unsigned> isr_inside_lock{0};  // service routines that ran while a test held the lock

    std::vector<std::string> take_events();
};

Observed &observed();
void reset(const Options &options = {});

// The driver's entry; its service name is the last part of the registry path.
NTSTATUS driver_entry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

// Card of a device of this driver: its mapped window, interrupt and ring window.
using Card = ::PnpTestCard;
Card *card_of(WDFDEVICE device);
PUCHAR card_window(WDFDEVICE device);       // the mapped register window
WDFINTERRUPT card_interrupt(WDFDEVICE device);

// The device interface class the driver registers.
inline constexpr GUID kInterfaceGuid = {0x6A2C1E10, 0x5B7D, 0x4C1F, {0x9E, 0x31, 0x42, 0x07, 0x19, 0x00, 0x00, 0x01}};

}  // namespace pnp_test
