// The nucleus across threads: a ring thread completing transmissions and posting received
// records, the OS timer provider's thread running the timeouts and the node timer, readers
// waiting for records, and a cleanup waiting for its close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ctrl_double/ctrl_double.h"
#include "driver_globals.h"
#include "idle_handle.h"
#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/kernel_control.h"
#include "k719sim/wdf_control.h"
#include "nucleus.h"

namespace {

// The interface layer's side, as thread-safe as the real one: everything is written under the
// net mutex and waited for through events.
struct Open {
    CAN_OPEN_HANDLE h{};
    std::atomic<ULONG> next_id{1};
    std::atomic<int> writes{0};
    std::atomic<ULONG> sent{0};
    std::atomic<NTSTATUS> last_status{0};
    KEVENT write_event;
    // Written under the net mutex by slots 5 and 6; read after the read event.
    std::vector<ULONG> received;
    std::vector<NTSTATUS> reads;
    KEVENT read_event;
};

Open *of(PCAN_OPEN_HANDLE h) { return reinterpret_cast<Open *>(h); }  // h is the first member

NTSTATUS close_done(PCAN_OPEN_HANDLE h) {
    KeSetEvent(&h->close_event, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}
NTSTATUS write_done(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG sent) {
    Open *o = of(h);
    o->sent += sent;
    o->last_status = status;
    ++o->writes;
    KeSetEvent(&o->write_event, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}
NTSTATUS tx_get(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    std::memset(msg, 0, sizeof *msg);
    msg->id = of(h)->next_id++ & 0x7FF;
    msg->len = 8;
    msg->timestamp = h->write_offset;  // the due time the test asks for, 0 = now
    return STATUS_SUCCESS;
}
NTSTATUS read_done(PCAN_OPEN_HANDLE h, NTSTATUS status, ULONG) {
    of(h)->reads.push_back(status);
    KeSetEvent(&of(h)->read_event, IO_NO_INCREMENT, FALSE);
    return status;
}
NTSTATUS put(PCAN_OPEN_HANDLE h, PNUC_MSG msg) {
    ULONG seq;
    std::memcpy(&seq, msg->data, sizeof seq);
    of(h)->received.push_back(seq);
    return STATUS_SUCCESS;
}

const NUC_HANDLE_CALLBACKS kCallbacks =
    nuctest::HandleSlots{.close_done = close_done, .write_done = write_done, .tx_get = tx_get, .read_done = read_done,
                         .rx_put = put}.table();

bool wait(PKEVENT event, int ms = 5000) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000LL * ms;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

class NucleusThreads : public ::testing::Test {
protected:
    static NTSTATUS no_device_add(WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; }

    void SetUp() override {
        sim::kernel::reset();
        ctrl_double::reset();
        morvek_test::reset_driver_globals();
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\morvek");
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, no_device_add);
        ASSERT_EQ(WdfDriverCreate(&wdm_, &path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
        PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, "Machine\\Enum\\PCI\\K719\\0");
        ASSERT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device_), STATUS_SUCCESS);
        osif_parent_device = device_;

        ctrl_double::init_node(node_);
        node_.time_offset = 0;
        ctrl_double::state(&node_).ts_freq = 1000;  // one tick per millisecond
        OsifMutexGuard lock(&node_.mutex);
        ASSERT_EQ(nuc_node_attach(&node_), STATUS_SUCCESS);
        node_.nucleus->bitrate.baud_code = 2;
    }

    void TearDown() override {
        stop_ring();
        {
            OsifMutexGuard lock(&node_.mutex);
            EXPECT_EQ(nuc_node_detach(&node_), STATUS_SUCCESS);
        }
        morvek_test::reset_driver_globals();
        WdfObjectDelete(device_);
        sim::wdf::unload_driver(driver_);
        sim::wdf::drain();
        sim::kernel::join_finished_system_threads();
        ctrl_double::reset();
        EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
    }

    void open(Open &o, ULONG flags = 0, ULONG rxq = 16) {
        KeInitializeEvent(&o.h.close_event, NotificationEvent, FALSE);
        KeInitializeEvent(&o.write_event, SynchronizationEvent, FALSE);
        KeInitializeEvent(&o.read_event, SynchronizationEvent, FALSE);
        o.h.net = &node_;
        OsifMutexGuard lock(&node_.mutex);
        ASSERT_EQ(nuc_handle_open(&o.h, &node_, &kCallbacks, flags, 64, rxq), STATUS_SUCCESS);
    }

    void enable_all(Open &o) {
        ULONG count = CAN_ID_STD_MAX + 1;
        OsifMutexGuard lock(&node_.mutex);
        EXPECT_EQ(nuc_id_range(&o.h, NUC_MARK_DATA, 0, &count), STATUS_SUCCESS);
    }

    // A read as the dispatcher makes it; the records and the completion come through slots 6
    // and 5, at once or later.
    NTSTATUS read(Open &o, ULONG count, ULONG timeout_ms) {
        OsifMutexGuard lock(&node_.mutex);
        return nuc_take(&o.h, timeout_ms, &count, o.h.ocb);
    }

    NTSTATUS write(Open &o, ULONG count, ULONG timeout_ms = 0, ULONG64 due = 0) {
        OsifMutexGuard lock(&node_.mutex);
        o.h.write_offset = static_cast<ULONG>(due);
        return nuc_write(&o.h, timeout_ms, &count, o.h.ocb);
    }

    // What file cleanup does: close under the mutex, wait for slot 0 without it.
    void cleanup(Open &o) {
        NTSTATUS status;
        {
            OsifMutexGuard lock(&node_.mutex);
            status = nuc_handle_close(&o.h);
        }
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_BUSY);
        EXPECT_TRUE(wait(&o.h.close_event));
        EXPECT_EQ(o.h.ocb, nullptr);
    }

    // A ring thread that completes whatever reaches the FIFOs and delivers requested aborts.
    void start_ring(bool complete = true) {
        ring_stop_ = false;
        ring_ = std::thread([this, complete] {
            while (!ring_stop_) {
                if (complete) ctrl_double::complete_next(&node_);
                ctrl_double::deliver_aborts(&node_);
                std::this_thread::yield();
            }
        });
    }
    void stop_ring() {
        ring_stop_ = true;
        if (ring_.joinable()) ring_.join();
    }

    k719_test::TempStateDir dir_;
    DRIVER_OBJECT wdm_{};
    WDFDRIVER driver_{};
    WDFDEVICE device_{};
    CAN_NODE node_;
    std::thread ring_;
    std::atomic<bool> ring_stop_{false};
};

TEST_F(NucleusThreads, WritesCompleteFromTheRingThread) {
    Open a, b;
    open(a);
    open(b);
    start_ring();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(write(a, 5), STATUS_SUCCESS);
        ASSERT_EQ(write(b, 3), STATUS_SUCCESS);
        ASSERT_TRUE(wait(&a.write_event));
        ASSERT_TRUE(wait(&b.write_event));
    }
    EXPECT_EQ(a.writes.load(), 100);
    EXPECT_EQ(a.sent.load(), 500u);
    EXPECT_EQ(b.sent.load(), 300u);
    cleanup(a);
    cleanup(b);
}

TEST_F(NucleusThreads, CleanupWaitsUntilTheRingThreadFinishesTheLastFrame) {
    for (int round = 0; round < 20; ++round) {
        Open a;
        open(a);
        ASSERT_EQ(write(a, 10), STATUS_SUCCESS);
        start_ring();  // completes and aborts while the close runs
        cleanup(a);
        stop_ring();
        EXPECT_EQ(a.writes.load(), 1);
    }
}

TEST_F(NucleusThreads, TheWriteTimeoutFiresInTheTimerThread) {
    Open a;
    open(a);
    ctrl_double::state(&node_).fifo_depth = 2;
    start_ring(false);  // nothing is ever sent; only aborts come back
    ASSERT_EQ(write(a, 4, 20), STATUS_SUCCESS);
    ASSERT_TRUE(wait(&a.write_event));
    EXPECT_EQ(a.last_status.load(), NTSTATUS(TELVO_TX_TIMEOUT));
    EXPECT_EQ(a.sent.load(), 0u);
    cleanup(a);
}

TEST_F(NucleusThreads, TheNodeTimerReleasesATimedFrame) {
    Open a;
    open(a, CAN_MODE_TIMESTAMPED_TX);
    start_ring();
    std::thread clock([this] {
        for (int i = 0; i < 2000 && !ring_stop_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            OsifMutexGuard lock(&node_.mutex);
            ++ctrl_double::state(&node_).now;
        }
    });
    ASSERT_EQ(write(a, 1, 0, 10), STATUS_SUCCESS);
    EXPECT_TRUE(wait(&a.write_event));
    EXPECT_EQ(a.sent.load(), 1u);
    stop_ring();
    ring_stop_ = true;
    clock.join();
    cleanup(a);
}

TEST_F(NucleusThreads, ReadsGetEveryRecordOfTheRingThreadInOrder) {
    Open a;
    open(a, 0, 4096);
    enable_all(a);
    constexpr ULONG kFrames = 3000;
    std::thread ring([this] {
        for (ULONG i = 0; i < kFrames; ++i) {
            NUC_MSG m{};
            m.id = i & CAN_ID_STD_MAX;
            m.len = 8;
            std::memcpy(m.data, &i, sizeof i);
            // Room in the ring once the reads take records.
            if (!k719_test::eventually([&] { return ctrl_double::post_rx(&node_, m) == STATUS_SUCCESS; })) {
                ADD_FAILURE() << "record " << i << " found no room";
                return;
            }
            if (i % 128 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Short timeouts, so that expiries keep crossing the records that end the reads.
    size_t reads = 0;
    for (;;) {
        size_t got;
        {
            OsifMutexGuard lock(&node_.mutex);
            got = a.received.size();
        }
        if (got >= kFrames) break;
        ASSERT_EQ(read(a, 16, 1 + reads % 3), STATUS_SUCCESS);
        ASSERT_TRUE(wait(&a.read_event));
        ++reads;
    }
    ring.join();
    {
        OsifMutexGuard lock(&node_.mutex);
        EXPECT_EQ(a.reads.size(), reads);  // one completion per read
        ASSERT_EQ(a.received.size(), size_t{kFrames});
        for (ULONG i = 0; i < kFrames; ++i) ASSERT_EQ(a.received[i], i);
    }
    cleanup(a);
}

TEST_F(NucleusThreads, AReadTimesOutInTheTimerThreadAndTheNextOneStillWaits) {
    Open a;
    open(a);
    enable_all(a);
    ASSERT_EQ(read(a, 4, 20), STATUS_SUCCESS);
    ASSERT_TRUE(wait(&a.read_event));
    ASSERT_EQ(read(a, 4, 0), STATUS_SUCCESS);  // without a timeout
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    NUC_MSG m{};
    m.id = 0x10;
    ASSERT_EQ(ctrl_double::post_rx(&node_, m), STATUS_SUCCESS);
    ASSERT_TRUE(wait(&a.read_event));
    {
        OsifMutexGuard lock(&node_.mutex);
        EXPECT_EQ(a.reads, (std::vector<NTSTATUS>{NTSTATUS(TELVO_RX_TIMEOUT), STATUS_SUCCESS}));
    }
    cleanup(a);
}

}  // namespace
