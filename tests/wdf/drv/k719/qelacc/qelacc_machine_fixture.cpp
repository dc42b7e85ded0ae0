#include "qelacc_machine_fixture.h"

#include <algorithm>

#include "idle_handle.h"
#include "qelcan_entry.h"
#include "qelcan_globals.h"

namespace qelacc_test {
namespace {

// The handles of the running test, for the callbacks.
std::mutex g_handles_lock;
std::vector<NucleusHandle *> g_handles;

NucleusHandle *handle_of(PCAN_OPEN_HANDLE h) {
    std::lock_guard guard(g_handles_lock);
    auto it = std::find_if(g_handles.begin(), g_handles.end(), [h](NucleusHandle *t) { return &t->h == h; });
    return it == g_handles.end() ? nullptr : *it;
}

NTSTATUS write_done(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG sent) {
    NucleusHandle *t = handle_of(h);
    std::lock_guard guard(t->lock);
    t->writes_done.emplace_back(status, sent);
    return STATUS_SUCCESS;
}
NTSTATUS tx_get(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    NucleusHandle *t = handle_of(h);
    std::lock_guard guard(t->lock);
    if (t->to_send.empty()) return STATUS_INVALID_PARAMETER;
    *msg = t->to_send.front();
    t->to_send.pop_front();
    return STATUS_SUCCESS;
}
NTSTATUS rx_put(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    NucleusHandle *t = handle_of(h);
    std::lock_guard guard(t->lock);
    t->taken.push_back(*msg);
    return STATUS_SUCCESS;
}
// The handles hand out no transmit objects or schedules and take no object records.
NTSTATUS refuse_record(PCAN_OPEN_HANDLE, PNUC_MSG) { return STATUS_INVALID_PARAMETER; }
NTSTATUS refuse_schedule(PCAN_OPEN_HANDLE, CanTxSchedule *) { return STATUS_INVALID_PARAMETER; }
NTSTATUS refuse_take(PCAN_OPEN_HANDLE, PNUC_MSG, PULONG) { return STATUS_INVALID_PARAMETER; }
const NUC_HANDLE_CALLBACKS kCallbacks =
    nuctest::HandleSlots{.write_done = write_done, .tx_get = tx_get, .obj_get = refuse_record,
                         .sched_get = refuse_schedule, .rx_put = rx_put, .take_put = refuse_take}.table();

}  // namespace

void MachineFixture::SetUp() { QelaccTest::SetUp(); }

void MachineFixture::TearDown() {
    close_handles();
    sim::machine::uninstall();
    {
        std::lock_guard guard(g_handles_lock);
        g_handles.clear();
    }
    QelaccTest::TearDown();
}

NTSTATUS MachineFixture::boot(sim::machine::BoardSlot slot) {
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    config.boards = {slot};
    sim::machine::install(std::move(config));
    return sim::machine::boot();
}

PCAN_CARD MachineFixture::card() {
    WDFDEVICE device = sim::machine::board_device(0);
    return k719_test::present(device ? qelcan_get_card(device) : nullptr, "the card of slot 0");
}

ULONG MachineFixture::handler_runs(PCAN_NODE net) {
    OsifMutexGuard lock(&net->mutex);
    return net->ctrl ? net->ctrl->handler_runs : 0;
}

NTSTATUS MachineFixture::open_handle(NucleusHandle &t, PCAN_NODE net, ULONG open_flags, ULONG txq_size,
                                     ULONG rxq_size) {
    {
        std::lock_guard guard(g_handles_lock);
        if (std::find(g_handles.begin(), g_handles.end(), &t) == g_handles.end()) g_handles.push_back(&t);
    }
    t.h.net = net;
    OsifMutexGuard lock(&net->mutex);
    return nuc_handle_open(&t.h, net, &kCallbacks, open_flags, txq_size, rxq_size);
}

void MachineFixture::close_handles() {
    std::vector<NucleusHandle *> open;
    {
        std::lock_guard guard(g_handles_lock);
        open = g_handles;
    }
    for (NucleusHandle *t : open) {
        if (!t->h.ocb) continue;
        OsifMutexGuard lock(&t->h.net->mutex);
        EXPECT_EQ(nuc_handle_close(&t->h), STATUS_SUCCESS);
    }
}

}  // namespace qelacc_test
