// One net attached to the controller double, with the manual timer provider, and handles whose
// callbacks record what the nucleus hands to the interface layer.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "ctrl_double/ctrl_double.h"
#include "ctrl_double/manual_timers.h"
#include "driver_globals.h"
#include "k719sim/kernel_control.h"
#include "nucleus.h"

namespace nuctest {

// A completion as the callbacks record it: status and count.
inline std::pair<NTSTATUS, ULONG> result(NTSTATUS status, ULONG count) { return {status, count}; }
inline std::pair<NTSTATUS, ULONG> result(ULONG status, ULONG count) { return {static_cast<NTSTATUS>(status), count}; }

// A frame to send or an expected record.
NUC_MSG frame(ULONG id, UCHAR len = 8, ULONG64 timestamp = 0, UCHAR first_byte = 0);

// The interface layer's side of one open.
struct TestHandle {
    CAN_OPEN_HANDLE h{};
    std::deque<NUC_MSG> to_send;          // what slot 2 hands out
    NTSTATUS tx_get_result = STATUS_SUCCESS;
    std::vector<std::pair<NTSTATUS, ULONG>> writes_done;  // slot 1
    std::vector<std::pair<NTSTATUS, ULONG>> reads_done;   // slot 5
    std::vector<NUC_MSG> read_out;                        // slot 6
    int rx_put_room = -1;  // records slot 6 takes before it answers STATUS_BUFFER_OVERFLOW; -1: all
    std::vector<NUC_MSG> taken;                           // slot 7
    std::deque<ULONG> take_ids;  // identifiers slot 7 reads for the records after the first
    NTSTATUS take_put_result = STATUS_SUCCESS;
    std::vector<std::pair<NTSTATUS, NTSTATUS>> syncs;     // slot 8: completion status written, status
    int closed = 0;                                       // slot 0
    int notified = 0;                                     // slot 9
    std::function<void()> on_notify;                      // runs inside slot 9
    std::deque<NUC_MSG> objs;                             // what slot 3 hands out
    std::deque<CanTxSchedule> scheds;                     // what slot 4 hands out
    bool ocb_gone_at_close = false;

    POCB o() const { return h.ocb; }
};

extern const NUC_HANDLE_CALLBACKS kCallbacks;
extern const NUC_HANDLE_CALLBACKS kCallbacksNotify;  // with slot 9

struct WriteResult {
    NTSTATUS status;
    ULONG count;
};
using TakeResult = WriteResult;

class NucleusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A zeroed net as the frame creates it: CAN core, FD capable, 80 MHz, offset 20 ms.
    static std::unique_ptr<CAN_NODE> make_node(ULONG features = CAN_FEATURE_FD | CAN_FEATURE_EXT_ID);
    NTSTATUS attach(PCAN_NODE node);
    NTSTATUS detach(PCAN_NODE node);

    TestHandle *open(ULONG flags = 0, ULONG txq = 16, ULONG rxq = 16, PCAN_NODE node = nullptr,
                     const NUC_HANDLE_CALLBACKS *cb = &kCallbacks);
    // The open's status; the handle is kept (and closed at the end) either way.
    NTSTATUS try_open(TestHandle **t, ULONG flags, ULONG txq = 16, ULONG rxq = 16, PCAN_NODE node = nullptr,
                      const NUC_HANDLE_CALLBACKS *cb = &kCallbacks);
    NTSTATUS close(TestHandle *t);
    WriteResult write(TestHandle *t, std::vector<NUC_MSG> frames, ULONG timeout_ms = 0);
    // The identifier filter under the net mutex; `count` in and out.
    NTSTATUS id_range(TestHandle *t, ULONG op, ULONG first, ULONG &count);
    // Adds marks for a range and expects it to succeed.
    void enable(TestHandle *t, ULONG first, ULONG count, ULONG marks = NUC_MARK_DATA);
    // A record from the bus, through the controller's receive buffer and the backend.
    void post(const NUC_MSG &msg);
    // nuc_take under the net mutex.
    TakeResult take(TestHandle *t, ULONG count, ULONG timeout_ms = 0);
    // What the handle's receive FIFO holds, oldest first.
    std::vector<NUC_MSG> fifo_of(TestHandle *t);
    // nuc_txobj_ioctl under the net mutex with `records` for slot 3; `count` in and out (null: one).
    NTSTATUS txobj(TestHandle *t, ULONG command, std::vector<NUC_MSG> records = {}, ULONG *count = nullptr);
    // Command 5 with `records` for slot 4.
    NTSTATUS schedule(TestHandle *t, std::vector<CanTxSchedule> records, ULONG *count = nullptr);
    // Sets a nominal bit rate (index code 2, 500 kbit/s) without the controller.
    void set_baud(ULONG code = 2, ULONG fd_data = BAUD_FD_DATA_NONE);

    PNUC_NODE nuc() { return node_->nucleus; }
    ctrl_double::NodeState &ctrl(PCAN_NODE node = nullptr) { return ctrl_double::state(node ? node : node_.get()); }
    size_t list_size(PNUC_LIST head);

    morvek_test::FreshDriverGlobals fresh_globals_;
    ctrl_double::ManualTimers timers_;
    std::unique_ptr<CAN_NODE> node_;
    std::vector<std::unique_ptr<TestHandle>> handles_;
};

}  // namespace nuctest
