#include "frame_machine.h"

// ---- Controls without platform types -----------------------------------------------------------
#include <chrono>
#include <memory>

#include "frame_client.h"
#include "k719sim/board/can_peer.h"
#include "k719sim/bus_control.h"
#include "nucleus.h"
#include "nucleus_list.h"
#include "qelcan_handle.h"
#include "qelacc.h"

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

std::unique_ptr<sim::board::CanTestPeer> &peer() {
    static std::unique_ptr<sim::board::CanTestPeer> the_peer;
    return the_peer;
}

PCAN_CARD card_of(size_t slot) {
    WDFDEVICE device = sim::machine::board_device(slot);
    return k719_test::present(device ? qelcan_get_card(device) : nullptr, "the card of slot " + std::to_string(slot));
}

PCAN_NODE net_present(uint32_t net) { return k719_test::present(net_of(net), "net " + std::to_string(net)); }

}  // namespace

int32_t boot(size_t boards) { return boot_boards(std::vector<BoardInfo>(boards)); }

int32_t boot_boards(const std::vector<BoardInfo> &boards) {
    frame_test::reset_driver_globals();
    sim::machine::Config config;
    config.driver_entry = DriverEntry;
    for (const BoardInfo &b : boards) {
        sim::machine::BoardSlot slot;
        slot.board.info.serial_number = b.serial_number;
        slot.board.info.min_updater_version = b.min_updater_version;
        config.boards.push_back(slot);
    }
    sim::machine::install(std::move(config));
    return sim::machine::boot();
}

void shutdown() {
    peer_detach();
    sim::machine::shutdown();
}
void uninstall() {
    peer_detach();
    sim::machine::uninstall();
}
int32_t suspend(int target) { return sim::machine::suspend(static_cast<WDF_POWER_DEVICE_STATE>(target)); }
int32_t resume() { return sim::machine::resume(); }
int32_t rebalance(size_t slot) { return sim::machine::rebalance(slot); }
void surprise_remove(size_t slot) { sim::machine::surprise_remove(slot); }
void board_dies(size_t slot) {
    k719_test::present(sim::machine::board(slot), "the board of slot " + std::to_string(slot))->set_unplugged(true);
}
void hold_ring(size_t slot, unsigned ring, bool hold) {
    k719_test::present(sim::machine::board(slot), "the board of slot " + std::to_string(slot))->hold_ring_full(ring, hold);
}
bool device_present(size_t slot) { return sim::machine::board_device(slot) != nullptr; }

uint32_t card_power_state(size_t slot) { return card_of(slot)->power_state; }
bool board_down(size_t slot) { return ReadUCharAcquire(&card_of(slot)->board_down) != 0; }

bool net_in_window(uint32_t net) {
    PCAN_NODE node = net_of(net);
    if (!node) return false;
    PUCHAR regs;
    {
        OsifMutexGuard lock(&node->mutex);
        regs = node->ctrl ? node->ctrl->core_regs : nullptr;
    }
    PCAN_CARD card = node->card;
    return regs && regs == node->core_regs && regs >= card->bar0 && regs < card->bar0 + card->range_length[0];
}

size_t in_flight(uint32_t net) {
    PCAN_NODE node = net_present(net);
    OsifMutexGuard lock(&node->mutex);
    return node->ctrl ? static_cast<size_t>(node->ctrl->fifo.count + node->ctrl->fifo_ts.count) : 0;
}

bool read_pending(uint32_t net) {
    PCAN_NODE node = net_present(net);
    bool pending = false;
    ExAcquireFastMutex(&node->mutex);
    for (PCAN_OPEN_HANDLE h = nuc_handle_next(node, nullptr); h; h = nuc_handle_next(node, h))
        pending = pending || (h->ocb && h->ocb->read_pending);
    ExReleaseFastMutex(&node->mutex);
    return pending;
}

size_t entries_in_flight(uint32_t net) {
    PCAN_NODE node = net_present(net);
    size_t n = 0;
    OsifMutexGuard lock(&node->mutex);
    if (PNUC_NODE nuc = node->nucleus) {
        for (PNUC_QUEUE q : {&nuc->inflight, &nuc->inflight_ts})
            for (PNUC_ELEM e = nuc_list_first(&q->head); e; e = nuc_list_next(&q->head, e)) ++n;
    }
    return n;
}

std::string net_report(uint32_t net) {
    PCAN_NODE node = net_of(net);
    if (!node) return "no net " + std::to_string(net);
    auto length = [](PNUC_LIST head) {
        size_t n = 0;
        for (PNUC_ELEM e = nuc_list_first(head); e; e = nuc_list_next(head, e)) ++n;
        return n;
    };
    std::string text = "net " + std::to_string(net) + ":";
    OsifMutexGuard lock(&node->mutex);
    if (PNUC_NODE n = node->nucleus) {
        text += " queued " + std::to_string(length(&n->txq.head)) + "+" + std::to_string(length(&n->txq_ts.head)) +
                " timed " + std::to_string(length(&n->timed.head)) + " in flight " +
                std::to_string(length(&n->inflight.head)) + "+" + std::to_string(length(&n->inflight_ts.head)) +
                " done-queue " + std::to_string(length(&n->done));
        for (PCAN_OPEN_HANDLE h = nuc_handle_next(node, nullptr); h; h = nuc_handle_next(node, h)) {
            if (!h->ocb) continue;
            text += "; handle submitted " + std::to_string(h->ocb->submitted) + " done " +
                    std::to_string(h->ocb->done) + " free " + std::to_string(length(&h->ocb->tx_free)) + " of " +
                    std::to_string(h->ocb->txq_size);
        }
    }
    if (PCTRL_NODE ctrl = node->ctrl; ctrl && (node->features & CAN_FEATURE_LIN)) {
        text += std::string("; LIN transfer ") + (ctrl->lin_pending ? "pending" : "none") + " state " +
                std::to_string(ctrl->lin_state);
    } else if (ctrl) {
        for (const TX_FIFO *f : {&ctrl->fifo, &ctrl->fifo_ts}) {
            text += "; fifo count " + std::to_string(f->count) + " read " + std::to_string(f->read_index) +
                    " write " + std::to_string(f->write_index) + " slots";
            for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i)
                if (f->entries[i] || f->status[i] != TX_SLOT_PENDING) text += " " + std::to_string(i);
        }
    }
    return text;
}

void hold_receive_buffers(uint32_t net, bool hold) {
    static std::vector<PNUC_ELEM> held;
    PCAN_NODE node = net_present(net);
    OsifMutexGuard lock(&node->mutex);
    PNUC_NODE n = node->nucleus;
    if (hold) {
        if (node->ctrl && node->ctrl->rx_buf) {
            held.push_back(&nuc_rx_entry_of(node->ctrl->rx_buf)->elem);
            node->ctrl->rx_buf = nullptr;
        }
        while (PNUC_ELEM e = nuc_list_pop(&n->rx_free)) held.push_back(e);
    } else {
        for (PNUC_ELEM e : held) nuc_list_append(&n->rx_free, e);
        held.clear();
    }
}

void peer_attach() {
    peer_detach();
    peer() = std::make_unique<sim::board::CanTestPeer>();
    sim::machine::can_bus(0)->attach(*peer());
}

void peer_detach() {
    if (!peer()) return;
    if (sim::board::CanBus *bus = sim::machine::can_bus(0)) bus->detach(*peer());
    peer().reset();
}

void peer_send(uint32_t id, uint8_t len) {
    sim::board::CanWireFrame frame;
    frame.id = id;
    frame.dlc = len;
    for (uint8_t i = 0; i < len; ++i) frame.data[i] = static_cast<uint8_t>(id + i);
    peer()->send(frame);
}

bool peer_wait_sent(size_t count) { return peer()->wait_sent(count, std::chrono::seconds(10)); }

bool peer_wait_received(size_t count) { return peer()->wait_received(count, std::chrono::seconds(10)); }

std::vector<uint32_t> peer_received_ids() {
    std::vector<uint32_t> ids;
    for (const sim::board::CanPeerFrame &f : peer()->received()) ids.push_back(f.frame.id);
    return ids;
}

size_t io_mappings() { return sim::bus::io_mappings(); }
uint64_t driver_pool_blocks() { return sim::kernel::pool_outstanding(QELCAN_POOL_TAG); }
size_t live_system_threads() { return sim::kernel::live_system_threads(); }

bool lock_checker_on() { return sim::kernel::lock_checker_on(); }

void busload_routine_under_timestamp_mutex(uint32_t net) {
    PCAN_NODE node = net_present(net);
    OsifMutexGuard lock(&node->card->ts_mutex);
    nuc_busload_timer_cb(node);
}

}  // namespace frame_client
