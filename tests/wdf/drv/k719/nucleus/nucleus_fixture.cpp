#include "nucleus_fixture.h"

#include <map>
#include <mutex>

#include "idle_handle.h"

namespace nuctest {
namespace {

std::mutex registry_lock;
std::map<PCAN_OPEN_HANDLE, TestHandle *> &registry() {
    static std::map<PCAN_OPEN_HANDLE, TestHandle *> handles;
    return handles;
}

TestHandle &of(PCAN_OPEN_HANDLE h) {
    std::lock_guard guard(registry_lock);
    return *registry().at(h);
}

NTSTATUS close_done(PCAN_OPEN_HANDLE h) {
    TestHandle &t = of(h);
    ++t.closed;
    t.ocb_gone_at_close = h->ocb == nullptr;
    return STATUS_SUCCESS;
}
NTSTATUS write_done(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG sent) {
    of(h).writes_done.emplace_back(status, sent);
    return STATUS_SUCCESS;
}
NTSTATUS tx_get(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    TestHandle &t = of(h);
    if (!NT_SUCCESS(t.tx_get_result)) return t.tx_get_result;
    if (t.to_send.empty()) return STATUS_INVALID_PARAMETER;
    *msg = t.to_send.front();
    t.to_send.pop_front();
    return STATUS_SUCCESS;
}
NTSTATUS obj_get(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    TestHandle &t = of(h);
    if (t.objs.empty()) return STATUS_INVALID_PARAMETER;
    *msg = t.objs.front();
    t.objs.pop_front();
    return STATUS_SUCCESS;
}
NTSTATUS sched_get(PCAN_OPEN_HANDLE h, CanTxSchedule *schedule) {
    TestHandle &t = of(h);
    if (t.scheds.empty()) return STATUS_INVALID_PARAMETER;
    *schedule = t.scheds.front();
    t.scheds.pop_front();
    return STATUS_SUCCESS;
}
NTSTATUS read_done(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG count) {
    of(h).reads_done.emplace_back(status, count);
    return status;
}
NTSTATUS rx_put(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    TestHandle &t = of(h);
    if (t.rx_put_room == 0) return STATUS_BUFFER_OVERFLOW;
    if (t.rx_put_room > 0) --t.rx_put_room;
    t.read_out.push_back(*msg);
    return STATUS_SUCCESS;
}
NTSTATUS take_put(PCAN_OPEN_HANDLE h, PNUC_MSG msg, PULONG next_id) {
    TestHandle &t = of(h);
    if (!NT_SUCCESS(t.take_put_result)) return t.take_put_result;
    t.taken.push_back(*msg);
    if (next_id) {
        if (t.take_ids.empty()) return STATUS_INVALID_PARAMETER;
        *next_id = t.take_ids.front();
        t.take_ids.pop_front();
    }
    return STATUS_SUCCESS;
}
NTSTATUS sync_done(PCAN_OPEN_HANDLE h, PNUC_COMPLETION completion, PVOID, NTSTATUS status) {
    if (completion) {
        completion->status = status;
        KeSetEvent(&completion->event, IO_NO_INCREMENT, FALSE);
    }
    of(h).syncs.emplace_back(completion ? completion->status : 0, status);
    return STATUS_SUCCESS;
}
NTSTATUS rx_notify(PCAN_OPEN_HANDLE h) {
    TestHandle &t = of(h);
    ++t.notified;
    if (t.on_notify) t.on_notify();
    return STATUS_SUCCESS;
}

}  // namespace

const NUC_HANDLE_CALLBACKS kCallbacks =
    HandleSlots{.close_done = close_done, .write_done = write_done, .tx_get = tx_get, .obj_get = obj_get,
                .sched_get = sched_get, .read_done = read_done, .rx_put = rx_put, .take_put = take_put,
                .sync_done = sync_done}
        .table();
const NUC_HANDLE_CALLBACKS kCallbacksNotify = [] {
    NUC_HANDLE_CALLBACKS callbacks = kCallbacks;
    callbacks.rx_notify = rx_notify;
    return callbacks;
}();

NUC_MSG frame(ULONG id, UCHAR len, ULONG64 timestamp, UCHAR first_byte) {
    NUC_MSG m{};
    m.id = id;
    m.len = len;
    m.timestamp = timestamp;
    m.data[0] = first_byte;
    return m;
}

void NucleusTest::SetUp() {
    sim::kernel::reset();
    ctrl_double::reset();
    node_ = make_node();
    ASSERT_EQ(attach(node_.get()), STATUS_SUCCESS);
}

void NucleusTest::TearDown() {
    for (auto &t : handles_) {
        if (t->h.ocb) {
            OsifMutexGuard lock(&t->h.net->mutex);
            // Whatever a test left in flight is given up so that the handle can go.
            ctrl_double::state(t->h.net).abort_mode = ctrl_double::AbortMode::immediate;
            nuc_handle_close(&t->h);
        }
    }
    if (node_ && node_->nucleus) {
        EXPECT_EQ(detach(node_.get()), STATUS_SUCCESS);
    }
    {
        std::lock_guard guard(registry_lock);
        for (auto &t : handles_) registry().erase(&t->h);
    }
    handles_.clear();
    ctrl_double::reset();
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
}

std::unique_ptr<CAN_NODE> NucleusTest::make_node(ULONG features) {
    auto node = std::make_unique<CAN_NODE>();
    ctrl_double::init_node(*node, features);
    node->board_info = 1;
    ctrl_double::forget(node.get());  // a net freed earlier may have had this address
    return node;
}

NTSTATUS NucleusTest::attach(PCAN_NODE node) {
    OsifMutexGuard lock(&node->mutex);
    return nuc_node_attach(node);
}

NTSTATUS NucleusTest::detach(PCAN_NODE node) {
    OsifMutexGuard lock(&node->mutex);
    return nuc_node_detach(node);
}

NTSTATUS NucleusTest::try_open(TestHandle **out, ULONG flags, ULONG txq, ULONG rxq, PCAN_NODE node,
                               const NUC_HANDLE_CALLBACKS *cb) {
    node = node ? node : node_.get();
    auto t = std::make_unique<TestHandle>();
    {
        std::lock_guard guard(registry_lock);
        registry()[&t->h] = t.get();
    }
    t->h.net = node;
    t->h.mode_flags = flags;
    NTSTATUS status;
    {
        OsifMutexGuard lock(&node->mutex);
        status = nuc_handle_open(&t->h, node, cb, flags, txq, rxq);
    }
    handles_.push_back(std::move(t));
    if (out) *out = handles_.back().get();
    return status;
}

TestHandle *NucleusTest::open(ULONG flags, ULONG txq, ULONG rxq, PCAN_NODE node, const NUC_HANDLE_CALLBACKS *cb) {
    TestHandle *t = nullptr;
    EXPECT_EQ(try_open(&t, flags, txq, rxq, node, cb), STATUS_SUCCESS);
    return t;
}

NTSTATUS NucleusTest::close(TestHandle *t) {
    OsifMutexGuard lock(&t->h.net->mutex);
    return nuc_handle_close(&t->h);
}

WriteResult NucleusTest::write(TestHandle *t, std::vector<NUC_MSG> frames, ULONG timeout_ms) {
    t->to_send.assign(frames.begin(), frames.end());
    ULONG count = static_cast<ULONG>(frames.size());
    OsifMutexGuard lock(&t->h.net->mutex);
    NTSTATUS status = nuc_write(&t->h, timeout_ms, &count, t->h.ocb);
    return {status, count};
}

NTSTATUS NucleusTest::txobj(TestHandle *t, ULONG command, std::vector<NUC_MSG> records, ULONG *count) {
    t->objs.assign(records.begin(), records.end());
    OsifMutexGuard lock(&t->h.net->mutex);
    return nuc_txobj_ioctl(&t->h, command, count);
}

NTSTATUS NucleusTest::schedule(TestHandle *t, std::vector<CanTxSchedule> records, ULONG *count) {
    t->scheds.assign(records.begin(), records.end());
    OsifMutexGuard lock(&t->h.net->mutex);
    return nuc_txobj_ioctl(&t->h, NUC_TXOBJ_CMD_SCHEDULE, count);
}

NTSTATUS NucleusTest::id_range(TestHandle *t, ULONG op, ULONG first, ULONG &count) {
    OsifMutexGuard lock(&t->h.net->mutex);
    return nuc_id_range(&t->h, op, first, &count);
}

void NucleusTest::enable(TestHandle *t, ULONG first, ULONG count, ULONG marks) {
    ULONG n = count;
    EXPECT_EQ(id_range(t, marks, first, n), STATUS_SUCCESS);
    EXPECT_EQ(n, count);
}

void NucleusTest::post(const NUC_MSG &msg) { EXPECT_EQ(ctrl_double::post_rx(node_.get(), msg), STATUS_SUCCESS); }

TakeResult NucleusTest::take(TestHandle *t, ULONG count, ULONG timeout_ms) {
    OsifMutexGuard lock(&t->h.net->mutex);
    NTSTATUS status = nuc_take(&t->h, timeout_ms, &count, t->h.ocb);
    return {status, count};
}

std::vector<NUC_MSG> NucleusTest::fifo_of(TestHandle *t) {
    std::vector<NUC_MSG> out;
    OsifMutexGuard lock(&t->h.net->mutex);
    for (PNUC_ELEM e = nuc_list_first(&t->o()->fifo_filled); e; e = nuc_list_next(&t->o()->fifo_filled, e))
        out.push_back(nuc_record<NUC_RX_ENTRY>(e)->msg);
    return out;
}

void NucleusTest::set_baud(ULONG code, ULONG fd_data) {
    OsifMutexGuard lock(&node_->mutex);
    nuc()->bitrate.baud_code = code;
    nuc()->fd_regs.data = fd_data;
}

size_t NucleusTest::list_size(PNUC_LIST head) {
    size_t n = 0;
    for (PNUC_ELEM e = nuc_list_first(head); e; e = nuc_list_next(head, e)) ++n;
    return n;
}

}  // namespace nuctest
