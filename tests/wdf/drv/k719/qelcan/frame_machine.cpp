#include "frame_machine.h"

#include "ctrl_double/ctrl_double.h"
#include "osif.h"
#include "qelcan_globals.h"

namespace frame_test {

void reset_driver_globals() {
    osif_trace_mask = 0;
    osif_thread_priority = 16;
    osif_device_irql = 0;
    osif_parent_device = nullptr;
    qelcan_mode_flags = 0;
    qelcan_card_count = -1;
    qelcan_pool_type = NonPagedPool;
    qelcan_perf_shift = 0;
    qelcan_timer_resolution = 0;
    ctrl_double::reset();  // the controller layer of every net
    osif_timer_ops = OSIF_TIMER_OPS{osif_timer_create, osif_timer_destroy, osif_timer_set, osif_timer_remaining};
}

}  // namespace frame_test

// ---- Controls without platform types -----------------------------------------------------------
#include "frame_client.h"
#include "k719sim/bus_control.h"

namespace frame_client {
namespace {

PCAN_NODE net_of(uint32_t net) {
    for (size_t slot = 0; slot < sim::machine::board_count(); ++slot) {
        WDFDEVICE device = sim::machine::board_device(slot);
        if (!device) continue;
        for (PCAN_NODE node : qelcan_get_card(device)->nets)
            if (node && node->net_number == net) return node;
    }
    return nullptr;
}

PCAN_CARD card_of(size_t slot) {
    WDFDEVICE device = sim::machine::board_device(slot);
    return device ? qelcan_get_card(device) : nullptr;
}

}  // namespace

int32_t boot(size_t boards) {
    frame_test::reset_driver_globals();
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    config.boards.assign(boards, sim::machine::BoardSlot{});
    sim::machine::install(std::move(config));
    return sim::machine::boot();
}

void shutdown() { sim::machine::shutdown(); }
void uninstall() { sim::machine::uninstall(); }
int32_t suspend(int target) { return sim::machine::suspend(static_cast<WDF_POWER_DEVICE_STATE>(target)); }
int32_t resume() { return sim::machine::resume(); }
int32_t rebalance(size_t slot) { return sim::machine::rebalance(slot); }
void surprise_remove(size_t slot) { sim::machine::surprise_remove(slot); }
bool device_present(size_t slot) { return sim::machine::board_device(slot) != nullptr; }

uint32_t card_power_state(size_t slot) { return card_of(slot)->power_state; }
bool board_down(size_t slot) { return ReadUCharAcquire(&card_of(slot)->board_down) != 0; }

void set_abort_immediate(uint32_t net, bool immediate) {
    PCAN_NODE node = net_of(net);
    ExAcquireFastMutex(&node->mutex);
    ctrl_double::state(node).abort_mode =
        immediate ? ctrl_double::AbortMode::immediate : ctrl_double::AbortMode::deferred;
    ExReleaseFastMutex(&node->mutex);
}

size_t in_flight(uint32_t net) {
    PCAN_NODE node = net_of(net);
    ExAcquireFastMutex(&node->mutex);
    const auto &s = ctrl_double::state(node);
    const size_t n = s.normal.size() + s.timestamped.size();
    ExReleaseFastMutex(&node->mutex);
    return n;
}

size_t controller_calls(uint32_t net, const char *name) {
    PCAN_NODE node = net_of(net);
    ExAcquireFastMutex(&node->mutex);
    const size_t n = ctrl_double::state(node).count(name);
    ExReleaseFastMutex(&node->mutex);
    return n;
}

size_t io_mappings() { return sim::bus::io_mappings(); }
uint64_t driver_pool_blocks() { return sim::kernel::pool_outstanding(QELCAN_POOL_TAG); }

}  // namespace frame_client
