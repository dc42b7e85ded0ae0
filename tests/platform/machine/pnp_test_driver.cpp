/*
 * Takes a board through the framework's callbacks and keeps their order and findings in one
 * process-wide record that the tests read. Adding a device creates its card and interrupt;
 * preparation maps the window and lays out the rings; interrupt enable gives the ring address to
 * the board. From then on the ISR detects moved counters, the DPC copies the messages into the
 * record, and release undoes the mappings. reset() has to run before a boot, because the callbacks
 * read the options it stores. The record's mutex guards its plain fields, while the ISR touches
 * only atomics and takes no lock.
 */
#include "pnp_test_driver.h"

#include <cstring>

// Lives in the device's context memory. Every initializer is null, false or zero, which agrees
// with zero-filled memory.
struct PnpTestCard {
    WDFDEVICE device = nullptr;
    WDFINTERRUPT interrupt = nullptr;
    BUS_INTERFACE_STANDARD bus{};
    PUCHAR window = nullptr;  // mapped registers
    SIZE_T window_length = 0;
    bool msi = false;
    ULONG msi_address = 0, msi_data = 0;  // read at preparation: the interrupt enable runs above passive level
    WDFDMAENABLER dma = nullptr;
    WDFCOMMONBUFFER buffer = nullptr;
    PUCHAR rings = nullptr;  // the 64 KB ring window in the buffer
    ULONG64 rings_physical = 0;
    unsigned highest_ring = 0;
    // Counter value up to which each ring has been handled. The DPC writes it and the ISR compares
    // against it, hence atomic.
    std::atomic<ULONG> acked[8]{};
    // Next slot to read in each ring, 0 to 255. It needs no atomic because the ISR does not use
    // it.
    ULONG read_index[8]{};
};

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PnpTestCard, pnp_test_card)

namespace pnp_test {
namespace {

Options g_options;
int g_devices = 0;  // numbers the device names of a boot

constexpr ULONG kMode = 0x2C, kCores = 0x08, kBmCounter = 0x70, kBmMask = 0x74;
// The last three are relative to kBridge and are added to it at each use.
constexpr ULONG kBridge = 0x10000, kIrqEnable = 0x50, kDmaLow = 0x1000, kDmaHigh = 0x1004;
constexpr ULONG kModeRun = 1u << 11, kModeBusmaster = 1u << 4, kModeIrq = 0x3, kModeMsi = 1u << 14;

// The tests compare these names literally as part of the event texts.
const char *state_name(WDF_POWER_DEVICE_STATE s) {
    switch (s) {
    case WdfPowerDeviceD0: return "D0";
    case WdfPowerDeviceD1: return "D1";
    case WdfPowerDeviceD2: return "D2";
    case WdfPowerDeviceD3: return "D3";
    case WdfPowerDeviceD3Final: return "D3Final";
    case WdfPowerDevicePrepareForHibernation: return "Hibernate";
    default: return "?";
    }
}

// Takes the record's mutex, which is not recursive, so a caller must not hold it already.
void event(std::string text) {
    std::lock_guard<std::mutex> guard(observed().lock);
    observed().events.push_back(std::move(text));
}

// Registers of the overview block and the cores are big-endian; the bridge is little-endian.
ULONG read_be(Card *c, ULONG offset) { return RtlUlongByteSwap(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(c->window + offset))); }
void write_be(Card *c, ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(c->window + offset), RtlUlongByteSwap(value));
}
void write_le(Card *c, ULONG offset, ULONG value) { WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(c->window + offset), value); }

// The counters follow the last ring, and a ring takes 0x2000 bytes, 256 slots of 32. With
// highest_ring 1, the counter of ring 1 is at 2 * 0x2000 + 4 = 0x4004. The acquire read keeps the
// message reads that follow from moving ahead of it.
ULONG counter(Card *c, unsigned ring) {
    auto *word = reinterpret_cast<ULONG *>(c->rings + (c->highest_ring + 1) * 0x2000 + 4 * ring);
    return ReadULongAcquire(word);
}

ULONG config32(Card *c, ULONG offset) {
    ULONG v = 0;
    c->bus.GetBusData(c->bus.Context, PCI_WHICHSPACE_CONFIG, &v, offset, sizeof v);
    return v;
}

BOOLEAN evt_isr(WDFINTERRUPT interrupt, ULONG) {
    Observed &o = observed();
    o.isr_calls.fetch_add(1);
    o.isr_irql.store(KeGetCurrentIrql());
    if (o.lock_held_by_test.load()) o.isr_inside_lock.fetch_add(1);
    Card *c = card_of(WdfInterruptGetDevice(interrupt));
    ULONG mask = 0;
    // Each ring has two bits in the mask register: the upper one silences it and the lower one,
    // written by the DPC, opens it again. Ring 2 gives 0x20 here and 0x10 there.
    for (unsigned r = 0; r <= c->highest_ring; ++r)
        if (counter(c, r) != c->acked[r].load()) mask |= 2u << (2 * r);
    // No counter moved, so the interrupt is not this board's; on a shared line the next handler
    // gets its turn.
    if (!mask) return FALSE;
    if (!c->msi) write_be(c, kBmMask, mask);  // the line stays quiet until the DPC is done
    WdfInterruptQueueDpcForIsr(interrupt);
    o.isr_claimed.fetch_add(1);
    return TRUE;
}

void evt_dpc(WDFINTERRUPT interrupt, WDFOBJECT) {
    Observed &o = observed();
    o.dpc_irql.store(KeGetCurrentIrql());
    Card *c = card_of(WdfInterruptGetDevice(interrupt));
    std::vector<Seen> seen;
    for (unsigned r = 0; r <= c->highest_ring; ++r) {
        // One snapshot serves the whole pass. A message that arrives later leaves the counter
        // different from the acknowledged value and is found by the next interrupt.
        const ULONG count = counter(c, r);
        if (count == c->acked[r].load()) continue;
        // The low byte of the count is the slot after the newest message. With a count of 0x102
        // and a read index of 0xFE, the loop takes slots 254, 255, 0 and 1.
        while ((count & 0xFF) != c->read_index[r]) {
            const UCHAR *m = c->rings + r * 0x2000 + c->read_index[r] * 32;
            ULONG word4;
            std::memcpy(&word4, m + 4, 4);
            seen.push_back(Seen{r, m[0], word4});
            c->read_index[r] = (c->read_index[r] + 1) & 0xFF;
        }
        // Stored before the ring is opened again; otherwise the ISR could compare with the old
        // value and claim messages that were already taken.
        c->acked[r].store(count);
        write_be(c, r * 0x2000 + kBmCounter, count);
        if (!c->msi) write_be(c, kBmMask, 1u << (2 * r));
    }
    {
        std::lock_guard<std::mutex> guard(o.lock);
        o.seen.insert(o.seen.end(), seen.begin(), seen.end());
    }
    // Raised after the messages are stored, so a test that sees the new count finds them in the
    // record.
    o.dpc_calls.fetch_add(1);
}

NTSTATUS evt_interrupt_enable(WDFINTERRUPT interrupt, WDFDEVICE device) {
    Observed &o = observed();
    Card *c = card_of(device);
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    {
        // Appends its event directly, since calling event() under this guard would lock the same
        // mutex twice.
        std::lock_guard<std::mutex> guard(o.lock);
        o.events.push_back("enable");
        o.info = info;
        o.enable_irql = KeGetCurrentIrql();
        o.msi_address = c->msi_address;
        o.msi_data = c->msi_data;
    }
    // The ISR and the DPC choose their masking by this flag, so it is set before the board may
    // interrupt.
    c->msi = info.MessageSignaled != FALSE;
    write_le(c, kBridge + kDmaLow, static_cast<ULONG>(c->rings_physical));
    // The upper address half is written as 0, so the ring window has to lie below 4 GB.
    write_le(c, kBridge + kDmaHigh, 0);
    // Bus mastering starts only after the ring address is in place. The value is 0x4813 with
    // message-signalled interrupts and 0x813 with a line.
    write_be(c, kMode, kModeRun | kModeBusmaster | kModeIrq | (c->msi ? kModeMsi : 0));
    // The bridge's gate opens last, when everything the ISR needs has been set.
    write_le(c, kBridge + kIrqEnable, 1);
    return STATUS_SUCCESS;
}

NTSTATUS evt_interrupt_disable(WDFINTERRUPT, WDFDEVICE device) {
    event("disable");
    // Closes only the bridge's gate. The rings stay mapped until release.
    write_le(card_of(device), kBridge + kIrqEnable, 0);
    return STATUS_SUCCESS;
}

NTSTATUS evt_prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST translated) {
    event("prepare");
    Observed &o = observed();
    Card *c = card_of(device);
    // Comes first because all reads of configuration space below go through this interface.
    NTSTATUS s = WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD, reinterpret_cast<PINTERFACE>(&c->bus),
                                         sizeof(BUS_INTERFACE_STANDARD), 1, nullptr);
    if (!NT_SUCCESS(s)) return s;
    USHORT ids[3] = {};
    c->bus.GetBusData(c->bus.Context, PCI_WHICHSPACE_CONFIG, &ids[0], 0x00, 2);
    c->bus.GetBusData(c->bus.Context, PCI_WHICHSPACE_CONFIG, &ids[1], 0x02, 2);
    c->bus.GetBusData(c->bus.Context, PCI_WHICHSPACE_CONFIG, &ids[2], 0x2E, 2);
    c->msi_address = config32(c, 0x54);
    c->msi_data = config32(c, 0x5C);
    WdfDeviceSetAlignmentRequirement(device, FILE_64_BYTE_ALIGNMENT);
    WDF_DMA_ENABLER_CONFIG dma;
    WDF_DMA_ENABLER_CONFIG_INIT(&dma, WdfDmaProfilePacket, 4096);
    s = WdfDmaEnablerCreate(device, &dma, WDF_NO_OBJECT_ATTRIBUTES, &c->dma);
    if (!NT_SUCCESS(s)) return s;
    ULONG level = 0;
    bool message = false;
    for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, i);
        // Only the first memory range is mapped. After a rebalance the pointer is null again, so
        // the new address gets mapped.
        if (d->Type == CmResourceTypeMemory && !c->window) {
            c->window_length = d->u.Memory.Length;
            c->window = static_cast<PUCHAR>(MmMapIoSpace(d->u.Memory.Start, c->window_length, MmNonCached));
            if (!c->window) return STATUS_DEVICE_CONFIGURATION_ERROR;
        } else if (d->Type == CmResourceTypeInterrupt && !level) {
            level = d->u.Interrupt.Level;
            message = (d->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
        }
    }
    // The ring window is the first 64 KB boundary inside the buffer.
    s = WdfCommonBufferCreate(c->dma, 0x10000, WDF_NO_OBJECT_ATTRIBUTES, &c->buffer);
    // A 64 KB buffer is enough if it happens to start on a 64 KB boundary. If not, it is deleted
    // before its handle is overwritten, and twice the size is taken, which contains an aligned 64
    // KB wherever it starts.
    if (NT_SUCCESS(s) && (WdfCommonBufferGetAlignedLogicalAddress(c->buffer).QuadPart & 0xFFFF) != 0) {
        WdfObjectDelete(c->buffer);
        s = WdfCommonBufferCreate(c->dma, 0x20000, WDF_NO_OBJECT_ATTRIBUTES, &c->buffer);
    }
    if (!NT_SUCCESS(s)) return s;
    const ULONG64 logical = static_cast<ULONG64>(WdfCommonBufferGetAlignedLogicalAddress(c->buffer).QuadPart);
    // Zeroed counters match the acknowledged values and read indexes set to 0 below, so no ring
    // seems to hold messages at the start.
    std::memset(WdfCommonBufferGetAlignedVirtualAddress(c->buffer), 0, WdfCommonBufferGetLength(c->buffer));
    // Rounds up to the boundary: 0x12345000 becomes 0x12350000. The virtual address then moves by
    // the same 0xB000, so both name the same byte.
    c->rings_physical = (logical + 0xFFFF) & ~0xFFFFull;
    c->rings = static_cast<PUCHAR>(WdfCommonBufferGetAlignedVirtualAddress(c->buffer)) + (c->rings_physical - logical);
    // Read through the window, so it has to follow the mapping.
    c->highest_ring = read_be(c, kCores) & 0xFF;
    for (auto &a : c->acked) a.store(0);
    std::memset(c->read_index, 0, sizeof c->read_index);

    WDFMEMORY name = nullptr;
    // Kept in a status of its own, because a device without a friendly name still prepares
    // successfully.
    NTSTATUS named = WdfDeviceAllocAndQueryProperty(device, DevicePropertyFriendlyName, NonPagedPoolNx,
                                                    WDF_NO_OBJECT_ATTRIBUTES, &name);
    std::u16string friendly;
    if (NT_SUCCESS(named)) {
        size_t size = 0;
        auto *text = static_cast<const char16_t *>(WdfMemoryGetBuffer(name, &size));
        // The size is in bytes and includes the terminator: 10 bytes give 4 characters. The test
        // for 0 keeps the subtraction from wrapping.
        friendly.assign(text, size / 2 ? size / 2 - 1 : 0);
        WdfObjectDelete(name);
    }
    {
        std::lock_guard<std::mutex> guard(o.lock);
        o.vendor = ids[0];
        o.device = ids[1];
        o.subsystem = ids[2];
        o.class_dword = config32(c, 0x08);
        o.interrupt_level = level;
        o.message_signalled = message;
        o.window_physical = c->rings_physical;
        o.buffer_length = WdfCommonBufferGetLength(c->buffer);
        o.buffer_logical = logical;
        o.friendly_name = friendly;
        o.friendly_status = named;
    }
    // The requested failure comes after all the work, so release then has a real mapping and
    // buffer to undo.
    return g_options.prepare_status;
}

// Handles a card that was only partly prepared, and clearing the pointers makes a second call
// harmless.
void release_card(Card *c) {
    if (c->window) MmUnmapIoSpace(c->window, c->window_length);
    c->window = nullptr;
    if (c->buffer) WdfObjectDelete(c->buffer);
    c->buffer = nullptr;
    c->rings = nullptr;
}

NTSTATUS evt_release(WDFDEVICE device, WDFCMRESLIST) {
    event("release");
    release_card(card_of(device));
    return STATUS_SUCCESS;
}

NTSTATUS evt_d0_entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
    event(std::string("d0entry ") + state_name(previous));
    // D3Final as the previous state means a start, also the one after a rebalance. The option
    // affects returns from sleep only.
    return previous == WdfPowerDeviceD3Final ? STATUS_SUCCESS : g_options.resume_entry_status;
}

NTSTATUS evt_d0_post(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
    event(std::string("post ") + state_name(previous));
    // Unlike the entry status, this one applies to every entry into D0.
    return g_options.post_status;
}

NTSTATUS evt_d0_pre(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    event(std::string("pre ") + state_name(target));
    return STATUS_SUCCESS;
}

NTSTATUS evt_d0_exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    event(std::string("d0exit ") + state_name(target));
    return STATUS_SUCCESS;
}

void evt_surprise(WDFDEVICE) { event("surprise"); }

// Attached to the device object alone, so it marks the deletion of the device, not of its
// interrupt or buffer.
void evt_cleanup(WDFOBJECT) { event("cleanup"); }

NTSTATUS evt_device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = evt_prepare;
    pnp.EvtDeviceReleaseHardware = evt_release;
    pnp.EvtDeviceD0Entry = evt_d0_entry;
    pnp.EvtDeviceD0EntryPostInterruptsEnabled = evt_d0_post;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = evt_d0_pre;
    pnp.EvtDeviceD0Exit = evt_d0_exit;
    pnp.EvtDeviceSurpriseRemoval = evt_surprise;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    UNICODE_STRING u;
    // One digit, so the third device of a boot is PNP2 and the eleventh would be PNP0 again.
    std::u16string text = u"\\Device\\PNP" + std::u16string(1, static_cast<char16_t>(u'0' + g_devices++ % 10));
    // The string only points into text, which must live until the name is assigned. Lengths are in
    // bytes: 12 characters give 24.
    u.Buffer = text.data();
    u.Length = u.MaximumLength = static_cast<USHORT>(text.size() * 2);
    WdfDeviceInitAssignName(init, &u);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PnpTestCard);
    attributes.EvtCleanupCallback = evt_cleanup;
    WDFDEVICE device;
    // Callbacks, name and context type have to be in the init structure before this call, which
    // uses it up.
    NTSTATUS s = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(s)) return s;
    Card *c = card_of(device);
    c->device = device;
    WDF_INTERRUPT_CONFIG config;
    WDF_INTERRUPT_CONFIG_INIT(&config, evt_isr, evt_dpc);
    config.EvtInterruptEnable = evt_interrupt_enable;
    config.EvtInterruptDisable = evt_interrupt_disable;
    s = WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &c->interrupt);
    if (!NT_SUCCESS(s)) return s;
    return WdfDeviceCreateDeviceInterface(device, &kInterfaceGuid, nullptr);
}

}  // namespace

std::vector<std::string> Observed::take_events() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    // The swap empties the record under the lock, so an event is handed out once.
    out.swap(events);
    return out;
}

Observed &observed() {
    // Never deleted, so callbacks that run while the process ends still find it.
    static auto *o = new Observed();
    return *o;
}

// Restarts the device names at PNP0. Findings such as the vendor number or interrupt info stay
// until the next preparation or enable overwrites them.
void reset(const Options &options) {
    g_options = options;
    g_devices = 0;
    Observed &o = observed();
    std::lock_guard<std::mutex> guard(o.lock);
    o.events.clear();
    o.seen.clear();
    o.friendly_name.clear();
    o.isr_calls = 0;
    o.isr_claimed = 0;
    o.dpc_calls = 0;
    o.isr_irql = 0;
    o.dpc_irql = 0;
    o.lock_held_by_test = false;
    o.isr_inside_lock = 0;
}

NTSTATUS driver_entry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, evt_device_add);
    return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

Card *card_of(WDFDEVICE device) { return pnp_test_card(device); }
// Null before preparation and after release; a rebalance changes it, so callers should fetch it
// again.
PUCHAR card_window(WDFDEVICE device) { return card_of(device)->window; }
WDFINTERRUPT card_interrupt(WDFDEVICE device) { return card_of(device)->interrupt; }

}  // namespace pnp_test
