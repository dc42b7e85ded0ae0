#include "qelacc_rig.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "driver_globals.h"

namespace qelacc_test {
namespace {

std::atomic<uint64_t> next_window{0};

std::mutex &recorded_lock() {
    static std::mutex m;
    return m;
}
std::map<PCAN_NODE, std::vector<Done>> &recorded_map() {
    static std::map<PCAN_NODE, std::vector<Done>> m;
    return m;
}
std::map<PCAN_NODE, size_t> &runs_map() {
    static std::map<PCAN_NODE, size_t> m;
    return m;
}

// Takes every record off the done-queue (net mutex held).
std::vector<Done> drain_locked(PCAN_NODE node) {
    std::vector<Done> out;
    PNUC_NODE n = node->nucleus;
    while (PNUC_ELEM e = nuc_list_pop(&n->done)) {
        auto rx = nuc_record<NUC_RX_ENTRY>(e);
        if (rx->kind == NUC_KIND_RX) {
            out.push_back({rx->msg, NUC_KIND_RX, 0, nullptr});
            nuc_list_append(&n->rx_free, &rx->elem);
        } else {
            auto tx = nuc_record<NUC_TX_ENTRY>(e);
            out.push_back({tx->msg, NUC_KIND_TX, tx->status, tx});
        }
    }
    return out;
}

// The board's configuration space through the bus interface.
ULONG get_bus_data(PVOID context, ULONG, PVOID buffer, ULONG offset, ULONG length) {
    auto board = static_cast<sim::board::Board *>(context);
    return static_cast<ULONG>(board->pci_config_read(offset, std::span<uint8_t>(static_cast<uint8_t *>(buffer), length)));
}

NTSTATUS no_device_add(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

}  // namespace

Framework::Framework() {
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\morvek");
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, no_device_add);
    EXPECT_EQ(WdfDriverCreate(&wdm_, &path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
    PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, "Machine\\Enum\\PCI\\K719\\0");
    EXPECT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device_), STATUS_SUCCESS);
}

Framework::~Framework() {
    WdfObjectDelete(device_);
    sim::wdf::unload_driver(driver_);
    sim::wdf::drain();
    sim::kernel::join_finished_system_threads();
}

Rig::Rig(sim::board::BoardConfig config)
    : board(std::move(config)), window_(board),
      physical_(0xE0000000ull + (next_window.fetch_add(1) % 64) * 0x100000ull) {
    sim::bus::add_region(physical_, sim::board::reg::kWindowSize, &window_);
    PHYSICAL_ADDRESS at;
    at.QuadPart = static_cast<LONGLONG>(physical_);
    bar0_ = static_cast<PUCHAR>(MmMapIoSpace(at, sim::board::reg::kWindowSize, MmNonCached));
    card_.reset(new CAN_CARD{});
    PCAN_CARD c = card_.get();
    c->bar0 = bar0_;
    c->overview_regs = bar0_;
    c->bridge_regs = bar0_ + QELACC_BRIDGE_BLOCK;
    c->io_regs = bar0_ + QELACC_IO_BLOCK;
    c->flags = QELCAN_CARD_FLAGS_DEFAULT;
    row_.vendor = row_.subsystem_vendor = sim::board::kMakerVendorId;
    row_.device = board.config().pci.device;
    row_.subsystem = board.config().pci.subsystem;
    row_.identifier = "CAN_PCIE719";
    c->board = &row_;
    c->bus_interface.Size = sizeof(BUS_INTERFACE_STANDARD);
    c->bus_interface.Version = 1;
    c->bus_interface.Context = &board;
    c->bus_interface.GetBusData = get_bus_data;
    c->bus = &c->bus_interface;
    c->fpga_type = board.config().info.fpga_type;
    c->first_lin_net = -1;
    osif_spinlock_init(&c->spinlock);
    osif_spinlock_init(&c->timer_spinlock);
    ExInitializeFastMutex(&c->ts_mutex);
    ExInitializeFastMutex(&c->timer_mutex);
    ExInitializeFastMutex(&c->ei_mutex);
}

Rig::~Rig() {
    detach_nets();
    if (framework_) card_->device = nullptr;
    framework_.reset();
    board.set_host_memory(nullptr);
    if (memory_) {
        host_.remove(kDmaBase);
        std::free(memory_);
    }
    MmUnmapIoSpace(bar0_, sim::board::reg::kWindowSize);
    sim::bus::remove_region(physical_);
}

void Rig::reset_fpga() {
    PCAN_CARD c = card();
    set_ov(QELACC_OV_MODE, QELACC_OV_MODE_RESET);
    qelacc_modify(bar0_, QELACC_OV_MODE, QELACC_OV_MODE_RUN, 0);
    qelacc_modify(bar0_, QELACC_OV_MODE, 0, QELACC_OV_MODE_RUN);
    c->can_core_count = (ov(QELACC_OV_CORES) >> 8) & 0xFF;
    c->lin_core_count = (ov(QELACC_OV_LIN_CONFIG) >> 8) & 0xFF;
    c->highest_ring = static_cast<LONG>(ov(QELACC_OV_CORES) & 0xFF);
    c->ts_freq = ULONG64{ov(QELACC_OV_TS_FREQ_HIGH)} << 32 | ov(QELACC_OV_TS_FREQ_LOW);
}

NTSTATUS Rig::probe() {
    reset_fpga();
    return qelacc_probe(card());
}

void Rig::rings() {
    PCAN_CARD c = card();
    if (!memory_) {
        memory_ = static_cast<std::byte *>(std::aligned_alloc(0x10000, 0x10000));
        std::memset(memory_, 0, 0x10000);
        host_.add(kDmaBase, memory_, 0x10000);
        board.set_host_memory(&host_);
    }
    c->window_virtual = reinterpret_cast<PUCHAR>(memory_);
    c->window_physical = kDmaBase;
    const LONG n = c->highest_ring;
    c->ring_mask = 0;
    for (LONG r = 0; r <= n; ++r) {
        BM_RING_HOST &ring = c->rings[r];
        ring.counter = reinterpret_cast<volatile ULONG *>(memory_ + (n + 1) * BM_RING_BYTES + 4 * r);
        ring.ring = reinterpret_cast<PBM_MSG>(memory_ + r * BM_RING_BYTES);
        ring.acked = 0;
        ring.read_index = 0;
        c->ring_mask |= 1u << r;
    }
    qelacc_write_le(c->bridge_regs, QELACC_BRIDGE_DMA_LOW, static_cast<ULONG>(kDmaBase));
    qelacc_write_le(c->bridge_regs, QELACC_BRIDGE_DMA_HIGH, 0);
}

void Rig::run(bool timer) {
    qelacc_modify(bar0_, QELACC_OV_MODE, 0,
                  QELACC_OV_MODE_RUN | QELACC_OV_MODE_BUSMASTER | (timer ? QELACC_OV_MODE_TIMER : 0));
}

void Rig::make_nets(bool attach) {
    PCAN_CARD c = card();
    if (attach && !c->device) {
        framework_ = std::make_unique<Framework>();
        c->device = framework_->device();
    }
    const ULONG count = c->can_core_count ? c->can_core_count : 1;
    for (ULONG i = 0; i < count; ++i) {
        auto node = std::make_unique<CAN_NODE>();
        std::memset(node.get(), 0, sizeof(CAN_NODE));
        ExInitializeFastMutex(&node->mutex);
        osif_spinlock_init(&node->spinlock);
        node->card = c;
        node->index = i;
        node->net_number = i;
        node->core_regs = bar0_ + (i + 1) * QELACC_CORE_STRIDE;
        node->features = c->flags;
        node->ctrl_clock = board.config().can_clock_hz;
        node->ctrl_type = CTRL_TYPE_CAN_CORE;
        node->time_offset = CAN_NODE_TIME_OFFSET_DEFAULT;
        node->board_info = 1;
        c->nets[i] = node.get();
        if (attach) {
            OsifMutexGuard lock(&node->mutex);
            EXPECT_EQ(nuc_node_attach(node.get()), STATUS_SUCCESS);
        }
        nets_.push_back(std::move(node));
    }
}

void Rig::detach_nets() {
    for (auto &node : nets_) {
        if (node->nucleus) {
            OsifMutexGuard lock(&node->mutex);
            EXPECT_EQ(nuc_node_detach(node.get()), STATUS_SUCCESS);
        }
        if (node->index < QELCAN_CARD_NETS) card_->nets[node->index] = nullptr;
        std::lock_guard guard(recorded_lock());
        recorded_map().erase(node.get());
        runs_map().erase(node.get());
    }
    nets_.clear();
}

PBM_MSG Rig::ring_slot(unsigned ring, unsigned index) { return &card_->rings[ring].ring[index]; }

ULONG Rig::counter(unsigned ring) { return ReadULongAcquire(card_->rings[ring].counter); }

void Rig::inject(unsigned ring, const BM_MSG &msg) {
    sim::board::BmMessage m;
    std::memcpy(m.bytes.data(), msg.bytes, 32);
    const ULONG before = board.ring_write_counter(ring);
    board.inject_message(ring, m);
    EXPECT_NE(board.ring_write_counter(ring), before) << "the ring took no message";
}

std::vector<Done> take_done(PCAN_NODE node) {
    OsifMutexGuard lock(&node->mutex);
    return drain_locked(node);
}

void recording_backend(PCAN_NODE node) {
    std::vector<Done> got = drain_locked(node);
    std::lock_guard guard(recorded_lock());
    auto &all = recorded_map()[node];
    all.insert(all.end(), got.begin(), got.end());
    ++runs_map()[node];
}

size_t recorded_runs(PCAN_NODE node) {
    std::lock_guard guard(recorded_lock());
    return runs_map()[node];
}

std::vector<Done> recorded(PCAN_NODE node) {
    std::lock_guard guard(recorded_lock());
    auto it = recorded_map().find(node);
    return it == recorded_map().end() ? std::vector<Done>{} : it->second;
}

void record_backend(PCAN_NODE node) {
    OsifMutexGuard lock(&node->mutex);
    node->nucleus->backend = recording_backend;
}

BM_MSG rx_msg(ULONG id, UCHAR len, ULONG data0, ULONG data1, ULONG64 timestamp, UCHAR fd) {
    BM_MSG m{};
    m.rxtx.id = BM_MSG_ID_RXTX_DONE;
    m.rxtx.can_id = id;
    m.rxtx.len = len;
    m.rxtx.data0 = data0;
    m.rxtx.data1 = data1;
    m.rxtx.timestamp = timestamp;
    m.rxtx.fd = fd;
    return m;
}

BM_MSG tx_done_msg(UCHAR slot, UCHAR len, ULONG64 timestamp, ULONG id) {
    BM_MSG m = rx_msg(id, len, 0x04030201, 0x08070605, timestamp);
    m.rxtx.slot = slot;
    return m;
}

BM_MSG status_msg(UCHAR id, ULONG status, ULONG64 timestamp, UCHAR info, ULONG word20) {
    BM_MSG m{};
    m.status.id = id;
    m.status.status = status;
    m.status.timestamp = timestamp;
    m.status.info = info;
    m.status.word20 = word20;
    return m;
}

BM_MSG abort_msg(USHORT tx_mask, USHORT ts_mask, ULONG64 timestamp) {
    BM_MSG m{};
    m.abort.id = BM_MSG_ID_TX_ABORT;
    m.abort.tx_mask = tx_mask;
    m.abort.ts_mask = ts_mask;
    m.abort.timestamp = timestamp;
    return m;
}

void QelaccTest::SetUp() {
    sim::kernel::reset();
    standin_reset();
    morvek_test::reset_driver_globals();
}

void QelaccTest::TearDown() {
    morvek_test::reset_driver_globals();
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
}

void RigTest::TearDown() {
    rig_.reset();
    timers_.reset();
    QelaccTest::TearDown();
}

void RigTest::make_rig(RigSteps steps, sim::board::BoardConfig config) {
    if (steps.manual_timers) timers_ = std::make_unique<ctrl_double::ManualTimers>();
    rig_ = std::make_unique<Rig>(std::move(config));
    ASSERT_EQ(rig_->probe(), STATUS_SUCCESS);
    if (steps.rings) rig_->rings();
    if (steps.run) rig_->run();
    if (steps.nets == RigNets::none) return;
    rig_->make_nets(steps.nets == RigNets::attached);
    if (steps.nets == RigNets::attached) {
        net_ = rig_->net(0);
        ctrl_ = net_->ctrl;
    }
}

void RigTest::take_rx_buffer() {
    OsifMutexGuard lock(&net_->mutex);
    nuc_rx_buf_swap(net_, &ctrl_->rx_buf);
}

void init_tx_entries(std::span<NUC_TX_ENTRY> entries) {
    for (NUC_TX_ENTRY &e : entries) {
        std::memset(&e, 0, sizeof e);
        e.elem.record = &e;
        e.kind = NUC_KIND_TX;
    }
}

}  // namespace qelacc_test
