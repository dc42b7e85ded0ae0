/*
 * Plays the controller layer beneath the nucleus without hardware: the qelacc_* functions log
 * calls in a per-node state and answer from it, while the ctrl_double functions let a test act as
 * the chip. Frames popped from the nucleus transmit queues wait in two vectors that model the
 * hardware FIFOs until they are completed or aborted, and each completion step then runs the
 * backend and refills the FIFOs. Received records travel the other way, written into a buffer that
 * is swapped with the nucleus. The test-side functions that move frames or records take the node
 * mutex themselves, whereas the qelacc_* functions take no lock.
 */
#include "ctrl_double.h"
#include "qelcan_card.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

// The double's controller node: what the holder record of a nucleus handle points to.
struct _CTRL_NODE {
    PCAN_NODE node;
};

namespace ctrl_double {
namespace {

// Attach stores the address of ctrl in the node, so the entry must outlive that pointer: detach a
// node before forget() or reset() erases its entry.
struct Net {
    NodeState state;
    CTRL_NODE ctrl{};
};

// Guards only the map itself. The state inside an entry is used after this lock is released.
std::mutex registry_lock;
std::map<PCAN_NODE, std::unique_ptr<Net>> &registry() {
    static std::map<PCAN_NODE, std::unique_ptr<Net>> nets;
    return nets;
}

// The first access creates a default state, so no registration is needed. The reference stays
// valid while other nodes are added and ends only with forget() or reset().
Net &net(PCAN_NODE node) {
    std::lock_guard guard(registry_lock);
    auto &slot = registry()[node];
    if (!slot) slot = std::make_unique<Net>();
    return *slot;
}

bool is_event(ULONG id) { return id >= CAN_EVENT_ID_FIRST && id <= CAN_EVENT_ID_LAST; }

// Posts an event record of the controller through its receive buffer (taking one when it has
// none); dropped when the nucleus has no buffer.
NTSTATUS post_event_locked(PCAN_NODE node, NodeState &s, const std::function<void(PNUC_MSG)> &fill) {
    if (!s.rx_buffer && !NT_SUCCESS(nuc_event_buf_swap(node, &s.rx_buffer))) return STATUS_INSUFFICIENT_RESOURCES;
    fill(s.rx_buffer);
    // This swap hands over the filled record and leaves the next buffer in rx_buffer. If none is
    // left, the next post tries again to get one.
    return nuc_event_buf_swap(node, &s.rx_buffer);
}

// The timeslice and GPIO units as the board serves the commands sent to them: a command taken
// completes with status 0, its answer follows as a received event; any other event completes
// with STATUS_INVALID_PARAMETER.
void serve_event(PCAN_NODE node, NodeState &s, PNUC_MSG msg) {
    // Copied because the answers at the end are built after the entry has been completed, when msg
    // should no longer be read.
    const ULONG id = msg->id;
    const bool timeslice = nuc_event_is_timeslice_command(id);
    const bool gpio = s.gpio_net && nuc_event_is_gpio_command(id);
    if (!timeslice && !gpio) {
        nuc_done_post(node, STATUS_INVALID_PARAMETER, nuc_tx_entry_of(msg));
        return;
    }
    ULONG value = 0, mask = 0;
    bool answer64 = false, answer32 = false;
    ULONG64 answer = 0;
    switch (id) {
    case CAN_EVENT_SET_TIMESLICE: s.timeslice_interval = nuc_event_value64(msg); break;
    case CAN_EVENT_GET_TIMESLICE: answer64 = true; answer = s.timeslice_interval; break;
    case CAN_EVENT_SET_TIMESLICE_START: s.timeslice_start = nuc_event_value64(msg); break;
    case CAN_EVENT_GET_TIMESLICE_START: answer64 = true; answer = s.timeslice_start; break;
    case CAN_EVENT_TIMESLICE_ON: s.timeslice_on = true; break;
    case CAN_EVENT_TIMESLICE_OFF: s.timeslice_on = false; break;
    case CAN_EVENT_GPIO_CONFIG: nuc_event_gpio_config(msg, &s.gpio_config); break;
    case CAN_EVENT_GPIO_OUT_SET:
        // A message that nuc_event_gpio_set rejects leaves the output as it was, yet the command
        // still completes with success.
        if (nuc_event_gpio_set(msg, &value, &mask)) s.gpio_out = nuc_event_masked(s.gpio_out, value, mask);
        break;
    case CAN_EVENT_GPIO_OUT2_SET:
        if (nuc_event_gpio_set(msg, &value, &mask)) s.gpio_out2 = nuc_event_masked(s.gpio_out2, value, mask);
        break;
    // Pins outside gpio_pins read as 0: with gpio_in 0xF and gpio_pins 0x5 the answer is 0x5.
    case CAN_EVENT_GPIO_IN_READ: answer32 = true; answer = s.gpio_in & s.gpio_pins; break;
    case CAN_EVENT_GPIO_OUT2_READ: answer32 = true; answer = s.gpio_out2 & s.gpio_pins; break;
    default: break;
    }
    // The copy has to be taken before the completion gives the entry back.
    s.sent.push_back(*msg);
    nuc_done_post(node, STATUS_SUCCESS, nuc_tx_entry_of(msg));
    // The result of posting the answer is ignored: without a receive buffer the answer is lost,
    // although the command has already succeeded.
    if (answer64)
        post_event_locked(node, s, [&](PNUC_MSG m) { nuc_event_answer64(m, id, answer, s.now); });
    else if (answer32)
        post_event_locked(node, s, [&](PNUC_MSG m) { nuc_event_answer32(m, id, static_cast<ULONG>(answer), s.now); });
}

// Pops into one FIFO up to its depth; events never reach the hardware and complete at once.
void fill_fifo(PCAN_NODE node, NodeState &s, bool timestamped) {
    std::vector<PNUC_MSG> &fifo = timestamped ? s.timestamped : s.normal;
    // Events take no slot, so they do not count towards the depth. With a depth of 2 and frame,
    // event, frame queued, one call holds both frames and completes the event. Once the FIFO is
    // full, later events wait in the queue too.
    while (fifo.size() < s.fifo_depth) {
        // Reset on each pass, since a pointer left null is the only sign of an empty queue; the
        // result of the pop is not looked at.
        PNUC_MSG msg = nullptr;
        if (timestamped)
            nuc_txq_ts_pop(node, &msg);
        else
            nuc_txq_pop(node, &msg);
        if (!msg) break;
        if (is_event(msg->id)) {
            msg->timestamp = s.now;
            if (s.event_units) {
                serve_event(node, s, msg);
                continue;
            }
            if (s.event_status == STATUS_SUCCESS) s.sent.push_back(*msg);
            nuc_done_post(node, s.event_status, nuc_tx_entry_of(msg));
            continue;
        }
        // Only the timestamped queue keeps the time stored in its entries; a normal frame starts
        // with 0.
        if (!timestamped) msg->timestamp = 0;
        fifo.push_back(msg);
    }
}

// The caller holds the node mutex. The timestamped queue is served first, so its events complete
// ahead of those in the normal queue.
void fill_locked(PCAN_NODE node) {
    NodeState &s = state(node);
    fill_fifo(node, s, true);
    fill_fifo(node, s, false);
}

// Finds the message by address, not by content, and returns false when neither FIFO holds it.
bool take(NodeState &s, PNUC_MSG msg) {
    for (auto *fifo : {&s.normal, &s.timestamped}) {
        auto it = std::find(fifo->begin(), fifo->end(), msg);
        if (it != fifo->end()) {
            fifo->erase(it);
            return true;
        }
    }
    return false;
}

// A transmit-done or abort message for one entry, as the ring handler applies it.
void finish(PCAN_NODE node, NodeState &s, PNUC_MSG msg, NTSTATUS status) {
    // Everything that reads the message or compares its address comes before nuc_done_put, which
    // ends the entry.
    take(s, msg);
    if (status == STATUS_SUCCESS) s.sent.push_back(*msg);
    nuc_stat_count(node, msg, status == STATUS_SUCCESS ? NUC_STAT_TX : NUC_STAT_TX_ABORTED);
    // Drops an abort still waiting for this message; otherwise deliver_aborts would finish the
    // same entry a second time.
    s.aborts.erase(std::remove_if(s.aborts.begin(), s.aborts.end(), [&](auto &a) { return a.first == msg; }),
                   s.aborts.end());
    nuc_done_put(node, status, nuc_tx_entry_of(msg));
}

void run_backend(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    if (n && n->backend) n->backend(n->backend_arg);
}

// On entry *out_len is the room in the buffer, on return the bytes written. A missing or short
// buffer yields length 0 but still success.
NTSTATUS give_word(ULONG value, PVOID out, PULONG out_len) {
    if (out && out_len && *out_len >= sizeof(ULONG)) {
        *static_cast<PULONG>(out) = value;
        *out_len = sizeof(ULONG);
    } else if (out_len) {
        *out_len = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS default_ioctl(NodeState &s, ULONG command, PVOID in, ULONG in_len, PVOID out, PULONG out_len) {
    ULONG word = 0;
    // Input shorter than one word leaves word at 0, which the commands below then take as their
    // value.
    if (in && in_len >= sizeof(ULONG)) std::memcpy(&word, in, sizeof word);
    switch (command) {
    case 1:  // the net time
        if (!out || !out_len || *out_len < sizeof(ULONG64)) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(out, &s.now, sizeof s.now);
        *out_len = sizeof(ULONG64);
        return STATUS_SUCCESS;
    case QELACC_CMD_GET_TS_FREQ:
        // The buffer is checked before ts_freq_result, so a short buffer hides a failure the test
        // has set up.
        if (!out || !out_len || *out_len < sizeof(ULONG64)) return STATUS_BUFFER_TOO_SMALL;
        if (!NT_SUCCESS(s.ts_freq_result)) {
            *out_len = 0;
            return s.ts_freq_result;
        }
        *static_cast<PULONG64>(out) = s.ts_freq;
        *out_len = sizeof(ULONG64);
        return STATUS_SUCCESS;
    case QELACC_CMD_SET_BAUD:
        // Short input keeps the previous code, so a test can tell that no new one arrived.
        if (in && in_len >= sizeof(ULONG)) s.last_baud_code = word;
        return give_word(s.set_baud_answer, out, out_len);
    case 6:  // auto-baud detection: running until switched off
        s.autobaud = word != 0;
        if (out_len) *out_len = 0;
        return s.autobaud ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    case 11:  // statistics: the controller stamps the time, the nucleus fills the rest
        if (out && out_len && *out_len >= sizeof(ULONG64)) std::memcpy(out, &s.now, sizeof s.now);
        return STATUS_NOT_SUPPORTED;
    case 7:
    case 8:
    case 9:
    case 12:
    case 14:
        return STATUS_NOT_SUPPORTED;
    case 30:
        // Each request appends four words, so the registers of request n, counted from 0, start at
        // index 4 * n.
        if (in && in_len >= 4 * sizeof(ULONG)) {
            const ULONG *regs = static_cast<const ULONG *>(in);
            s.fd_regsets.insert(s.fd_regsets.end(), regs, regs + 4);
        }
        return give_word(s.set_baud_answer, out, out_len);
    case 31:  // board information: the controller adds nothing the double knows
        return STATUS_SUCCESS;
    case 38:
        s.tx_pause = word;
        if (out_len) *out_len = 0;
        return STATUS_SUCCESS;
    default:
        if (out_len) *out_len = 0;
        return STATUS_NOT_IMPLEMENTED;
    }
}

}  // namespace

size_t NodeState::count(const std::string &name) const {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call &c) { return c.name == name; }));
}

void init_node(CAN_NODE &node, ULONG features) {
    // Wipes the whole node, mutex included, so it must come first and must not be run on a node in
    // use. The state in the registry is not touched.
    std::memset(&node, 0, sizeof node);
    ExInitializeFastMutex(&node.mutex);
    node.features = features;
    node.ctrl_type = BAUD_CTRL_CAN_CORE;
    node.ctrl_clock = 80000000;
    node.time_offset = CAN_NODE_TIME_OFFSET_DEFAULT;
}

NodeState &state(PCAN_NODE node) { return net(node).state; }

void reset() {
    std::lock_guard guard(registry_lock);
    registry().clear();
}

void forget(PCAN_NODE node) {
    std::lock_guard guard(registry_lock);
    registry().erase(node);
}

// Takes the node mutex, as do the other test-side functions that work on the queues; a fast mutex
// is not recursive, so the caller must not hold it.
void fill(PCAN_NODE node) {
    OsifMutexGuard lock(&node->mutex);
    fill_locked(node);
}

// Finishes the oldest frame of the chosen FIFO. It does not fill beforehand, so it returns false
// if nothing was popped earlier, even when frames are queued.
bool complete_next(PCAN_NODE node, NTSTATUS status, bool timestamped) {
    OsifMutexGuard lock(&node->mutex);
    NodeState &s = state(node);
    std::vector<PNUC_MSG> &fifo = timestamped ? s.timestamped : s.normal;
    if (fifo.empty()) return false;
    finish(node, s, fifo.front(), status);
    run_backend(node);
    // Refilled after the backend has run, so that frames it queues can move up as well.
    fill_locked(node);
    return true;
}

size_t complete_all(PCAN_NODE node, NTSTATUS status) {
    OsifMutexGuard lock(&node->mutex);
    NodeState &s = state(node);
    size_t done = 0;
    fill_locked(node);
    // Repeats because each refill brings at most one FIFO depth: five normal frames at depth 2 go
    // in passes of 2, 2 and 1, and the result is 5. Events completed during a refill are not
    // counted.
    while (!s.normal.empty() || !s.timestamped.empty()) {
        while (!s.timestamped.empty()) {
            finish(node, s, s.timestamped.front(), status);
            ++done;
        }
        while (!s.normal.empty()) {
            finish(node, s, s.normal.front(), status);
            ++done;
        }
        run_backend(node);
        fill_locked(node);
    }
    return done;
}

size_t deliver_aborts(PCAN_NODE node) {
    OsifMutexGuard lock(&node->mutex);
    NodeState &s = state(node);
    // A copy, because finish() erases from s.aborts while the loop runs.
    auto pending = s.aborts;
    for (auto &[msg, status] : pending) finish(node, s, msg, status);
    if (!pending.empty()) run_backend(node);
    fill_locked(node);
    return pending.size();
}

size_t finish_kept(PCAN_NODE node, NTSTATUS status) {
    OsifMutexGuard lock(&node->mutex);
    NodeState &s = state(node);
    // The list is taken over and emptied before the completions run, so each kept request is
    // finished once.
    auto kept = std::move(s.kept);
    s.kept.clear();
    // A record the nucleus ended meanwhile (close, board down) is no longer listed; it is left alone.
    for (auto &[handle, completion] : kept) nuc_sync_done(handle, completion, status);
    return kept.size();
}

namespace {
NTSTATUS post(PCAN_NODE node, const NUC_MSG &msg, bool event) {
    OsifMutexGuard lock(&node->mutex);
    NodeState &s = state(node);
    if (!s.rx_buffer) {
        // The nucleus had no buffer at the last exchange: try again, else drop the record.
        if (!NT_SUCCESS(nuc_rx_buf_swap(node, &s.rx_buffer))) return STATUS_INSUFFICIENT_RESOURCES;
    }
    *s.rx_buffer = msg;
    // Only frames count as received and run the backend; events do neither.
    if (!event) nuc_stat_count(node, &msg, NUC_STAT_RX);
    NTSTATUS status = event ? nuc_event_buf_swap(node, &s.rx_buffer) : nuc_rx_buf_swap(node, &s.rx_buffer);
    if (!event) run_backend(node);
    return status;
}
}  // namespace

NTSTATUS post_rx(PCAN_NODE node, const NUC_MSG &msg) { return post(node, msg, false); }
NTSTATUS post_event(PCAN_NODE node, const NUC_MSG &msg) { return post(node, msg, true); }

void post_overrun(PCAN_NODE node) {
    OsifMutexGuard lock(&node->mutex);
    // Counted twice on purpose of two readers: state_counts goes out with the next controller
    // state event, the other count goes to the nucleus statistics.
    ++state(node).state_counts.ctrl_overruns;
    nuc_stat_count(node, nullptr, NUC_STAT_OVERRUN);
}

NTSTATUS post_error_capture(PCAN_NODE node, ULONG status_word, UCHAR capture, UCHAR rx_errors, UCHAR tx_errors) {
    OsifMutexGuard lock(&node->mutex);
    NodeState &s = state(node);
    // Counted before posting, so the statistics include the error even when no buffer is free for
    // its event.
    nuc_stat_count(node, nullptr, NUC_STAT_ERROR_FRAME);
    return post_event_locked(node, s, [&](PNUC_MSG m) {
        nuc_event_error_capture(m, status_word, capture, rx_errors, tx_errors, s.now);
    });
}

NTSTATUS post_ctrl_state(PCAN_NODE node, ULONG bus_state) {
    OsifMutexGuard lock(&node->mutex);
    NodeState &s = state(node);
    return post_event_locked(node, s, [&](PNUC_MSG m) { nuc_event_ctrl_state(m, bus_state, &s.state_counts, s.now); });
}

}  // namespace ctrl_double

using ctrl_double::state;

NTSTATUS qelacc_ctrl_attach(PCAN_NODE node, ULONG rx_buffer_count) {
    auto &n = ctrl_double::net(node);
    // Logged before the result is checked, so failed attempts show up in the calls too.
    n.state.calls.push_back({"attach", rx_buffer_count, 0, 0});
    if (!NT_SUCCESS(n.state.attach_result)) return n.state.attach_result;
    // As the board's controller layer: a net beyond the cores that a probed board has gets none.
    const PCAN_CARD card = node->card;
    // A count of 0 means no card or no cores known, and the limit is skipped. With two CAN cores
    // and one LIN core, indexes 0 to 2 attach and index 3 fails.
    const ULONG cores = card ? card->can_core_count + card->lin_core_count : 0;
    if (cores != 0 && node->index >= cores) return STATUS_UNSUCCESSFUL;
    n.ctrl.node = node;
    node->ctrl = &n.ctrl;
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_ctrl_detach(PCAN_NODE node) {
    auto &s = state(node);
    s.calls.push_back({"detach", 0, 0, 0});
    // A refused detach leaves the controller pointer, the buffer and the FIFOs as they were.
    if (!NT_SUCCESS(s.detach_result)) return s.detach_result;
    node->ctrl = nullptr;
    // The pointers are merely forgotten: the buffer is not handed back and the held entries are
    // not completed here.
    s.rx_buffer = nullptr;
    s.normal.clear();
    s.timestamped.clear();
    return STATUS_SUCCESS;
}

void qelacc_ctrl_open(PCAN_NODE node, ULONG open_flags) {
    auto &s = state(node);
    s.calls.push_back({"open", open_flags, 0, 0});
    s.last_open_flags = open_flags;
    // Takes a receive buffer ahead of the first record. A failure is harmless at this point,
    // because the post functions try again.
    if (!s.rx_buffer) nuc_event_buf_swap(node, &s.rx_buffer);
}

// The range covers first_id up to first_id + n - 1. Comparing the difference with n avoids
// overflow, and testing first_id first keeps the subtraction from wrapping. Starting one below the
// bus-load identifier, a count of 2 includes it and a count of 1 does not.
NTSTATUS qelacc_filter_hook(PCAN_NODE node, UCHAR mark, ULONG first_id, PULONG count) {
    auto &s = state(node);
    const ULONG n = count ? *count : 0;
    s.calls.push_back({"filter", mark, first_id, 0, n});
    // The bus-load event runs while some handle has its identifier enabled.
    if (s.filter_result == STATUS_SUCCESS && n != 0 && first_id <= CAN_EVENT_BUSLOAD && CAN_EVENT_BUSLOAD - first_id < n)
        nuc_busload_enable(node, mark != 0);
    return s.filter_result;
}

void qelacc_lin_no_response(PCAN_NODE node) { state(node).calls.push_back({"lin_no_response", 0, 0, 0}); }

NTSTATUS qelacc_tx_kick(PCAN_NODE node) {
    state(node).calls.push_back({"kick", 0, 0, 0});
    // Fills without locking, so the caller must already hold the node mutex.
    ctrl_double::fill_locked(node);
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_tx_abort(PCAN_NODE node, PNUC_TX_ENTRY entry, NTSTATUS status) {
    auto &s = state(node);
    s.calls.push_back({"abort", 0, entry->msg.id, status});
    // As the controller layer does, a board that is down completes every abort at once.
    if (s.abort_mode == ctrl_double::AbortMode::immediate || (node->card && node->card->board_down)) {
        // Removed from the FIFO and the abort list before completion, so no pointer to the ended
        // entry stays behind.
        ctrl_double::take(s, &entry->msg);
        s.aborts.erase(std::remove_if(s.aborts.begin(), s.aborts.end(), [&](auto &a) { return a.first == &entry->msg; }),
                       s.aborts.end());
        entry->msg.timestamp = s.now;
        nuc_done_post(node, status, entry);
        return STATUS_SUCCESS;
    }
    // A repeated abort keeps the status of the first one.
    for (auto &a : s.aborts)
        if (a.first == &entry->msg) return STATUS_SUCCESS;  // already finishing
    // The frame stays in its FIFO until deliver_aborts runs. A test may complete it before that,
    // in which case it ends with the completion's status.
    s.aborts.emplace_back(&entry->msg, status);
    return STATUS_SUCCESS;
}

// Ends the in-flight entries of one owner that neither FIFO holds, that is, those no later
// completion from a FIFO would reach.
void qelacc_tx_release_unheld(PCAN_NODE node, PCAN_OPEN_HANDLE owner, NTSTATUS status) {
    auto &s = state(node);
    PNUC_NODE n = node->nucleus;
    if (!n) return;
    auto held = [&](const NUC_MSG *msg) {
        for (auto *fifo : {&s.normal, &s.timestamped})
            if (std::find(fifo->begin(), fifo->end(), msg) != fifo->end()) return true;
        return false;
    };
    bool released = false;
    for (PNUC_QUEUE queue : {&n->inflight, &n->inflight_ts}) {
        for (PNUC_ELEM e = nuc_list_first(&queue->head); e;) {
            // Read before the entry is ended, because nuc_done_put may take it off the list being
            // walked.
            PNUC_ELEM next = nuc_list_next(&queue->head, e);
            auto entry = nuc_record<NUC_TX_ENTRY>(e);
            if (entry->owner == owner && !held(&entry->msg)) {
                s.calls.push_back({"release_unheld", 0, entry->msg.id, status});
                entry->msg.timestamp = s.now;
                nuc_done_put(node, status, entry);
                released = true;
            }
            e = next;
        }
    }
    // Runs once after both lists have been walked, so the backend cannot change them during the
    // walk.
    if (released && n->backend) n->backend(n->backend_arg);
}

NTSTATUS qelacc_ctrl_ioctl(PCAN_NODE node, PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG command,
                           PVOID in, ULONG in_len, PVOID out, PULONG out_len) {
    auto &s = state(node);
    ULONG first = 0;
    if (in && in_len >= sizeof first) std::memcpy(&first, in, sizeof first);
    s.calls.push_back({"ioctl", command, 0, 0, 0, first});
    // Commands listed in keep stay pending until finish_kept, but only if the caller passed a
    // completion; otherwise they are answered at once like the rest.
    if (completion && std::find(s.keep.begin(), s.keep.end(), command) != s.keep.end()) {
        nuc_sync_pending(handle, completion);
        s.kept.emplace_back(handle, completion);
        if (out_len) *out_len = 0;
        return STATUS_DEVICE_BUSY;
    }
    // A handler set by the test replaces the default answers entirely, not just for selected
    // commands.
    if (s.ioctl) return s.ioctl(command, in, in_len, out, out_len);
    return ctrl_double::default_ioctl(s, command, in, in_len, out, out_len);
}

// Returns the time set in the state; no function here advances it.
void qelacc_timestamp_get(PCAN_NODE node, PULONG64 timestamp) { *timestamp = state(node).now; }

// Only logged: frames of the closing handle stay in the FIFOs until they are completed or aborted.
void qelacc_ctrl_close(PCAN_NODE node, PCAN_OPEN_HANDLE) { state(node).calls.push_back({"close", 0, 0, 0}); }
