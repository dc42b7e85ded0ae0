// The kernel side of the card fixture: the driver's device add, what hardware preparation and
// the entry to the working state do for a card, the device cleanup and the stop callback of the
// request queue, over the controller double.
#include "card_fixture.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ctrl_double/ctrl_double.h"
#include "driver_globals.h"
#include "k719sim/io_control.h"
#include "k719sim/kernel_control.h"
#include "k719sim/win32_control.h"
#include "k719sim/wdf_control.h"
#include "nucleus.h"
#include "qelcan_card.h"
#include "qelcan_dispatch.h"
#include "qelcan_entry.h"
#include "wdmsec.h"

namespace qelcan_fixture {
namespace {

constexpr ULONG kCtrlClock = 80000000;

struct State {
    DRIVER_OBJECT wdm{};
    WDFDRIVER driver = nullptr;
    MachineLayout layout;
    const CardLayout *adding = nullptr;  // the card that device add is creating
    std::vector<WDFDEVICE> devices;
    std::map<uint32_t, PCAN_NODE> nets;
};

// Callbacks may run in the stand-in's threads after static destructors: the state lives forever.
State &st() {
    static auto *s = new State();
    return *s;
}

PCAN_NODE net_of(uint32_t net) {
    auto it = st().nets.find(net);
    if (it == st().nets.end()) {
        std::fprintf(stderr, "card fixture: no net %X\n", net);
        std::abort();
    }
    return it->second;
}

PCAN_CARD card_of(size_t index) { return qelcan_get_card(st().devices.at(index)); }

// A counted copy of a text in its own pool buffer.
bool make_name(PUNICODE_STRING name, const char *format, ULONG number) {
    char text[64];
    std::snprintf(text, sizeof text, format, number);
    const size_t n = std::strlen(text);
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(qelcan_pool_type, (n + 1) * sizeof(WCHAR), QELCAN_POOL_TAG));
    if (!buffer) return false;
    for (size_t i = 0; i <= n; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
    name->Buffer = buffer;
    name->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    name->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
    return true;
}

void free_name(PUNICODE_STRING name) {
    if (name->Buffer) ExFreePoolWithTag(name->Buffer, QELCAN_POOL_TAG);
    name->Buffer = nullptr;
    name->Length = name->MaximumLength = 0;
}

// The stop callback of the queue: a held read or write ends with the aborts of its handle; one
// whose frames are still in the board's FIFO is acknowledged and kept.
void io_stop(WDFQUEUE, WDFREQUEST request, ULONG) {
    PCAN_OPEN_HANDLE h = qelcan_request_handle(request);
    bool outstanding = true;
    if (h && h->net) {
        OsifMutexGuard lock(&h->net->mutex);
        nuc_tx_abort(h, STATUS_CANCELLED);
        if (h->ocb) nuc_rx_abort(h, STATUS_CANCELLED);
        outstanding = h->read_request == request || h->write_request == request;
    }
    if (outstanding) WdfRequestStopAcknowledge(request, FALSE);
}

// The card device's cleanup: the records of the nets, their links and the device name.
void card_cleanup(WDFOBJECT device) {
    PCAN_CARD card = qelcan_get_card(device);
    for (PCAN_NODE &node : card->nets) {
        if (!node) continue;
        // A net still attached here had files open at shutdown; its timers are gone with the
        // device, so its nucleus node is left as it is.
        if (node->nucleus) std::fprintf(stderr, "card fixture: net %X still attached at removal\n", node->net_number);
        if (node->link_name.Buffer) {
            IoDeleteSymbolicLink(&node->link_name);
            free_name(&node->link_name);
        }
        ctrl_double::forget(node);
        ExFreePoolWithTag(node, QELCAN_POOL_TAG);
        node = nullptr;
    }
    free_name(&card->device_name);
}

// Hardware preparation for the fixture's board: one net record per feature word, attached over
// the controller double, and its link.
bool prepare(PCAN_CARD card, const CardLayout &layout) {
    for (size_t i = 0; i < layout.nets.size() && i < QELCAN_CARD_NETS; ++i) {
        auto node = static_cast<PCAN_NODE>(ExAllocatePoolWithTag(qelcan_pool_type, sizeof(CAN_NODE), QELCAN_POOL_TAG));
        if (!node) return false;
        RtlZeroMemory(node, sizeof(*node));
        const bool lin = (layout.nets[i] & CAN_FEATURE_LIN) != 0;
        node->card = card;
        node->mode = qelcan_mode_flags;
        node->index = static_cast<ULONG>(i);
        node->net_number = card->base_net + static_cast<ULONG>(i);
        node->time_offset = CAN_NODE_TIME_OFFSET_DEFAULT;
        node->features = lin ? CAN_FEATURE_LIN : card->flags | layout.nets[i];
        node->ctrl_type = lin ? CAN_CTRL_TYPE_LIN_CORE : CAN_CTRL_TYPE_CAN_CORE;
        node->ctrl_clock = kCtrlClock;
        node->board_info = 1;
        ExInitializeFastMutex(&node->mutex);
        osif_spinlock_init(&node->spinlock);
        ctrl_double::forget(node);  // a net freed earlier may have had this address
        card->nets[i] = node;
        st().nets[node->net_number] = node;
        NTSTATUS status;
        {
            OsifMutexGuard lock(&node->mutex);
            status = nuc_node_attach(node);
        }
        if (!NT_SUCCESS(status)) return false;
        if (!make_name(&node->link_name, "\\DosDevices\\CAN%X", node->net_number)) return false;
        if (!NT_SUCCESS(IoCreateSymbolicLink(&node->link_name, &card->device_name))) return false;
        ++card->node_count;
    }
    return true;
}

// Entry to the working state for the first time: the card flags reach the CAN nets.
void enter_working(PCAN_CARD card) {
    for (PCAN_NODE node : card->nets)
        if (node && !(node->features & CAN_FEATURE_LIN)) node->features |= card->flags;
    WriteUCharRelease(&card->board_down, 0);
    card->power_state = QELCAN_POWER_D0;
    sim::io::device_enter_working(card->device);
}

}  // namespace
}  // namespace qelcan_fixture

using qelcan_fixture::st;

NTSTATUS QelcanEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    const qelcan_fixture::CardLayout &layout = *st().adding;
    const LONG index = InterlockedIncrement(&qelcan_card_count);

    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, QelcanEvtDeviceFileCreate, QelcanEvtFileClose, QelcanEvtFileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CAN_CARD);
    attributes.EvtCleanupCallback = qelcan_fixture::card_cleanup;

    UNICODE_STRING name{};
    if (!qelcan_fixture::make_name(&name, "\\Device\\CAN%X", layout.base_net)) return STATUS_NO_MEMORY;
    NTSTATUS status = WdfDeviceInitAssignName(init, &name);
    if (NT_SUCCESS(status)) {
        WdfDeviceInitSetExclusive(init, FALSE);
        WdfDeviceInitSetDeviceType(init, K719_DEVICE_TYPE);
        status = WdfDeviceInitAssignSDDLString(init, &SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RW_RES_R);
    }
    WDFDEVICE device = nullptr;
    if (NT_SUCCESS(status)) status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        qelcan_fixture::free_name(&name);
        InterlockedDecrement(&qelcan_card_count);
        return status;
    }
    osif_parent_device = device;

    PCAN_CARD card = qelcan_get_card(device);
    RtlZeroMemory(card, sizeof(*card));
    ExInitializeFastMutex(&card->mutex);
    card->device_name = name;
    card->card_number = static_cast<ULONG>(index);
    card->base_net = layout.base_net;
    card->flags = QELCAN_CARD_FLAGS_DEFAULT;
    card->fw_major = layout.fw_major;
    card->fw_minor = layout.fw_minor;
    card->fw_build = layout.fw_build;
    card->hw_major = layout.hw_major;
    card->hw_minor = layout.hw_minor;
    card->hw_build = layout.hw_build;
    card->serial = layout.serial;
    card->board_copy.identifier = layout.board_id;
    card->board = &card->board_copy;
    card->board_down = 1;
    card->device = device;

    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = QelcanEvtIoDeviceControl;
    queue.EvtIoStop = qelcan_fixture::io_stop;
    return WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, &card->queue);
}

namespace qelcan_fixture {

bool boot(const MachineLayout &layout) {
    State &s = st();
    if (s.driver) return false;
    s.layout = layout;
    s.nets.clear();
    s.devices.clear();
    morvek_test::reset_driver_globals();

    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\morvek");
    if (!NT_SUCCESS(DriverEntry(&s.wdm, &path))) return false;
    s.driver = WdfGetDriver();
    qelcan_mode_flags = layout.mode_flags;

    for (size_t i = 0; i < s.layout.cards.size(); ++i) {
        const CardLayout &card_layout = s.layout.cards[i];
        s.adding = &card_layout;
        WDFDEVICE device = nullptr;
        const std::string key = "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1234&DEV_0719\\" + std::to_string(i);
        const NTSTATUS status = sim::wdf::add_device(s.driver, key, &device);
        s.adding = nullptr;
        if (!NT_SUCCESS(status) || !device) return false;
        s.devices.push_back(device);
        PCAN_CARD card = qelcan_get_card(device);
        if (!prepare(card, card_layout)) return false;
        enter_working(card);
    }
    return true;
}

void shutdown() {
    State &s = st();
    if (!s.driver) return;
    for (WDFDEVICE device : s.devices) {
        PCAN_CARD card = qelcan_get_card(device);
        // Release of the hardware: possible only while no file holds a net.
        if (sim::io::open_files(device) == 0) {
            for (PCAN_NODE node : card->nets) {
                if (!node || !node->nucleus) continue;
                OsifMutexGuard lock(&node->mutex);
                nuc_node_detach(node);
            }
        }
        WdfObjectDelete(device);
    }
    s.devices.clear();
    s.nets.clear();
    sim::wdf::unload_driver(s.driver);
    sim::wdf::drain();
    s.driver = nullptr;
    morvek_test::reset_driver_globals();
}

bool booted() { return st().driver != nullptr; }

void boot_on_first_open(const MachineLayout &layout, bool &booted) {
    sim::win32::set_boot_hook([&layout, &booted] { booted = boot(layout); });
}

uint64_t end_machine() {
    sim::win32::set_boot_hook(nullptr);
    shutdown();
    return driver_pool_blocks();
}

void set_bitrate(uint32_t net, uint32_t code, uint32_t fd_data) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    node->nucleus->bitrate.baud_code = code;
    node->nucleus->fd_regs.data = fd_data;
}

void set_net_state(uint32_t net, uint32_t state) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    node->state = state;
}

uint32_t net_mode(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    return node->mode;
}

uint32_t net_features(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    return node->features;
}

uint32_t nucleus_handles(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    return node->nucleus ? node->nucleus->open_count : 0;
}

size_t queued(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    PNUC_LIST queue = &node->nucleus->txq.head;
    size_t n = 0;
    for (PNUC_ELEM e = nuc_list_first(queue); e; e = nuc_list_next(queue, e)) ++n;
    return n;
}

void set_abort_immediate(uint32_t net, bool immediate) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    ctrl_double::state(node).abort_mode =
        immediate ? ctrl_double::AbortMode::immediate : ctrl_double::AbortMode::deferred;
}

size_t complete_all(uint32_t net, int32_t status) { return ctrl_double::complete_all(net_of(net), status); }

bool complete_next(uint32_t net, int32_t status) { return ctrl_double::complete_next(net_of(net), status); }

size_t deliver_aborts(uint32_t net) { return ctrl_double::deliver_aborts(net_of(net)); }

size_t in_flight(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    const auto &s = ctrl_double::state(node);
    return s.normal.size() + s.timestamped.size();
}

std::vector<CanFrameX> sent(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    std::vector<CanFrameX> frames;
    for (const NUC_MSG &m : ctrl_double::state(node).sent) {
        CanFrameX f;
        std::memcpy(&f, &m, sizeof(f));
        frames.push_back(f);
    }
    return frames;
}

int32_t post_rx(uint32_t net, const CanFrameX &frame) {
    NUC_MSG m{};
    std::memcpy(&m, &frame, sizeof(frame));
    return ctrl_double::post_rx(net_of(net), m);
}

void put_locked(uint32_t net, const CanFrameX &frame) {
    PCAN_NODE node = net_of(net);
    for (PCAN_OPEN_HANDLE h = nuc_handle_next(node, nullptr); h; h = nuc_handle_next(node, h)) {
        NUC_MSG m{};
        std::memcpy(&m, &frame, sizeof(frame));
        nuc_fifo_put(h, &m);
    }
}

void put(uint32_t net, const CanFrameX &frame) {
    OsifMutexGuard lock(&net_of(net)->mutex);
    put_locked(net, frame);
}

void with_net_locked(uint32_t net, const std::function<void()> &body) {
    OsifMutexGuard lock(&net_of(net)->mutex);
    body();
}

bool read_cancel_requested_locked(uint32_t net) {
    PCAN_NODE node = net_of(net);
    for (PCAN_OPEN_HANDLE h = nuc_handle_next(node, nullptr); h; h = nuc_handle_next(node, h))
        if (h->read_request && WdfRequestIsCanceled(h->read_request)) return true;
    return false;
}

void set_controller_commands(uint32_t net, ControllerCommand handler) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    auto &s = ctrl_double::state(node);
    if (!handler) {
        s.ioctl = nullptr;
        return;
    }
    s.ioctl = [handler](ULONG command, PVOID in, ULONG in_len, PVOID out, PULONG out_len) -> NTSTATUS {
        uint32_t length = out_len ? *out_len : 0;
        const int32_t status = handler(command, in, in_len, out, &length);
        if (out_len) *out_len = length;
        return status;
    };
}

size_t controller_calls(uint32_t net, const std::string &name) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    return ctrl_double::state(node).count(name);
}

void keep_controller_commands(uint32_t net, const std::vector<uint32_t> &commands) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    auto &s = ctrl_double::state(node);
    s.keep.assign(commands.begin(), commands.end());
    s.kept.clear();  // their callers are gone or were answered
}

size_t kept_commands(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    return ctrl_double::state(node).kept.size();
}

size_t finish_kept(uint32_t net, int32_t status) { return ctrl_double::finish_kept(net_of(net), status); }

int32_t autobaud_step(uint32_t net, uint32_t error) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    return nuc_autobaud_step(node, error);
}

bool autobaud_detecting(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    return ctrl_double::state(node).autobaud;
}

uint32_t controller_baud_code(uint32_t net) {
    PCAN_NODE node = net_of(net);
    OsifMutexGuard lock(&node->mutex);
    return ctrl_double::state(node).last_baud_code;
}

void set_board_down(size_t card, bool down) { WriteUCharRelease(&card_of(card)->board_down, down ? 1 : 0); }

void set_compatibility(size_t card, uint16_t state) { card_of(card)->compatibility = state; }

int32_t card_open_count(size_t card) {
    PCAN_CARD c = card_of(card);
    OsifMutexGuard lock(&c->mutex);
    return c->open_count;
}

size_t power_registrations() { return sim::kernel::system_state_registrations(); }

size_t open_files(size_t card) { return sim::io::open_files(st().devices.at(card)); }

size_t outstanding_requests() { return sim::io::outstanding_requests(); }

uint32_t trace_mask() { return ReadULongNoFence(&osif_trace_mask); }

uint64_t driver_pool_blocks() { return sim::kernel::pool_outstanding(QELCAN_POOL_TAG); }

}  // namespace qelcan_fixture
