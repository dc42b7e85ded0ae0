// The I/O manager of the kernel stand-in, driven through the bridge as the user-mode stand-in
// drives it, against the small test driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "io_test_driver.h"
#include "k719_test/eventually.h"
#include "k719sim/handed_work.h"
#include "k719_test/temp_machine.h"
#include "k719sim/io_bridge.h"
#include "k719sim/io_control.h"
#include "k719sim/kernel_control.h"
#include "k719sim/wdf_control.h"
#include "wdmsec.h"

namespace {

using sim::io::File;

constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u, kReadWrite = kRead | kWrite;

// The completion of a request that pended.
struct Done {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    int32_t status = 0;
    uint64_t information = 0;
    std::thread::id thread;

    static void routine(void *context, int32_t status, uint64_t information) {
        auto *d = static_cast<Done *>(context);
        std::lock_guard<std::mutex> guard(d->lock);
        d->done = true;
        d->status = status;
        d->information = information;
        d->thread = std::this_thread::get_id();
        d->cv.notify_all();
    }
    // A request that never completes fails the test instead of hanging it.
    bool wait() {
        std::unique_lock<std::mutex> guard(lock);
        return cv.wait_for(guard, std::chrono::seconds(30), [this] { return done; });
    }
    bool finished() {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
};

struct Sent {
    int32_t status;
    uint64_t information;
};

// Waits for a condition that another thread brings about.
template <typename F>
bool eventually(F condition) {
    return k719_test::eventually(condition, std::chrono::seconds(30));
}

class IoManager : public ::testing::Test {
protected:
    void SetUp() override {
        sim::kernel::reset();
        ASSERT_TRUE(io_test::load(options_));
    }
    void TearDown() override {
        for (File *f : open_) sim::io::close_handle(f);
        io_test::unload();
        EXPECT_EQ(sim::io::outstanding_requests(), 0u);
        EXPECT_EQ(sim::wdf::live_objects(), 0);
    }
    void reload(const io_test::Options &options) {
        io_test::unload();
        options_ = options;
        ASSERT_TRUE(io_test::load(options_));
    }

    File *open(std::u16string_view path = u"\\??\\CAN0\\0", uint32_t access = kReadWrite) {
        File *f = nullptr;
        EXPECT_EQ(sim::io::open_file(path, access, &f), STATUS_SUCCESS);
        if (f) open_.push_back(f);
        return f;
    }
    void close(File *f) {
        open_.erase(std::remove(open_.begin(), open_.end(), f), open_.end());
        sim::io::close_handle(f);
    }

    static Sent send(File *f, uint32_t code, const void *in, uint32_t in_length, void *out, uint32_t out_length) {
        sim::io::DeviceRequest dc;
        dc.code = code;
        dc.input = in;
        dc.input_length = in_length;
        dc.output = out;
        dc.output_length = out_length;
        uint64_t information = 0;
        int32_t status = sim::io::device_control(f, dc, &information);
        return {status, information};
    }
    static int32_t send_pending(File *f, uint32_t code, Done &done, void *out = nullptr, uint32_t out_length = 0,
                                const void *tag = nullptr) {
        sim::io::DeviceRequest dc;
        dc.code = code;
        dc.output = out;
        dc.output_length = out_length;
        dc.tag = tag;
        dc.completion = &Done::routine;
        dc.context = &done;
        uint64_t information = 0;
        return sim::io::device_control(f, dc, &information);
    }
    static Sent reply(File *f, int32_t status, uint32_t information, void *out, uint32_t out_length) {
        io_test::ReplyOrder order{status, information, 0x5A, {}};
        return send(f, io_test::kReply, &order, sizeof(order), out, out_length);
    }

    k719_test::TempStateDir dir_;
    io_test::Options options_;
    std::vector<File *> open_;
};

// ---- Namespace ------------------------------------------------------------------------------

// Work the simulated hardware hands to the thread of a device-control call (a frame the driver
// committed) runs in that thread once the driver has returned, before the call returns.
TEST_F(IoManager, WorkHandedToTheCallersThreadRunsThereAsTheCallReturns) {
    struct Recorded final : sim::HandedWork {
        std::atomic<int> runs{0};
        std::thread::id thread;
        ~Recorded() { wait_until_not_handed(); }
        void run_handed() override {
            thread = std::this_thread::get_id();
            ++runs;
        }
    } work;
    bool handed = false;
    int runs_in_the_driver = -1;
    io_test::set_ioctl_hook([&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
        if (code != io_test::kEcho) return false;
        handed = sim::hand_to_this_thread(work);
        runs_in_the_driver = work.runs;
        WdfRequestComplete(r, STATUS_SUCCESS);
        return true;
    });
    File *f = open();
    EXPECT_EQ(send(f, io_test::kEcho, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    io_test::set_ioctl_hook({});
    EXPECT_TRUE(handed);
    EXPECT_EQ(runs_in_the_driver, 0);
    EXPECT_EQ(work.runs.load(), 1);
    EXPECT_EQ(work.thread, std::this_thread::get_id());
}

TEST_F(IoManager, LinksLeadToTheDeviceAndMissingNamesAreReportedByPosition) {
    File *f = open(u"\\??\\can0\\0");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(io_test::counters().file_name, u"\\0");
    ASSERT_NE(open(u"\\DosDevices\\CAN0"), nullptr);
    EXPECT_EQ(io_test::counters().file_name, u"");
    ASSERT_NE(open(u"\\Device\\CAN0\\7"), nullptr);
    EXPECT_EQ(io_test::counters().file_name, u"\\7");

    File *none = nullptr;
    EXPECT_EQ(sim::io::open_file(u"\\??\\CAN5\\5", kReadWrite, &none), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(sim::io::open_file(u"\\??\\CAN5", kReadWrite, &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(sim::io::link_target(u"\\??\\CAN0"), u"\\Device\\CAN0");
}

TEST_F(IoManager, NamesAndLinksCollide) {
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\CAN0"), device = RTL_CONSTANT_STRING(u"\\Device\\CAN0");
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"\\DosDevices\\CAN9");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoCreateSymbolicLink(&device, &device), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoDeleteSymbolicLink(&missing), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoDeleteSymbolicLink(&device), STATUS_OBJECT_NAME_NOT_FOUND);  // a device name is no link

    PWDFDEVICE_INIT init = sim::wdf::create_device_init(WdfGetDriver(), "Machine\\Enum\\TEST\\IO\\2");
    WdfDeviceInitAssignName(init, &device);
    WDFDEVICE second;
    EXPECT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &second), STATUS_OBJECT_NAME_COLLISION);
    sim::wdf::free_device_init(init);
}

TEST_F(IoManager, ALinkOutlivesItsDeviceAndThenFindsNothing) {
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\CAN1"), device = RTL_CONSTANT_STRING(u"\\Device\\CAN0");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_SUCCESS);
    io_test::unload();
    File *none = nullptr;
    EXPECT_EQ(sim::io::open_file(u"\\??\\CAN1\\1", kReadWrite, &none), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    ASSERT_TRUE(io_test::load(options_));
}

TEST_F(IoManager, DeviceKeepsItsCreationSettings) {
    WDFDEVICE d = io_test::device();
    EXPECT_EQ(sim::io::device_name(d), u"\\Device\\CAN0");
    EXPECT_EQ(sim::io::device_type(d), 0x8000u);
    EXPECT_FALSE(sim::io::device_exclusive(d));
    EXPECT_EQ(sim::io::device_characteristics(d), static_cast<ULONG>(FILE_DEVICE_SECURE_OPEN));
    EXPECT_EQ(sim::io::device_sddl(d), u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");

    PWDFDEVICE_INIT init = sim::wdf::create_device_init(WdfGetDriver(), "Machine\\Enum\\TEST\\IO\\3");
    for (const char16_t *bad : {u"(A;;GA;;;SY)", u"D:P", u"D:P(A;;GA;;SY)", u"D:P(X;;GA;;;SY)", u"D:P(A;;;;;SY)",
                                u"D:P(A;;GA;;;SY", u"D:P(A;;GA;;;SY)x"}) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, bad);
        EXPECT_EQ(WdfDeviceInitAssignSDDLString(init, &s), STATUS_INVALID_PARAMETER) << std::u16string(bad).size();
    }
    EXPECT_EQ(WdfDeviceInitAssignSDDLString(init, &SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RW_RES_R), STATUS_SUCCESS);
    sim::wdf::free_device_init(init);
}

// ---- File objects ---------------------------------------------------------------------------

TEST_F(IoManager, CreateRunsInTheOpeningThreadAndTheNameHasNoTerminator) {
    File *f = nullptr;
    std::thread::id opener;
    std::thread t([&] {
        opener = std::this_thread::get_id();
        ASSERT_EQ(sim::io::open_file(u"\\??\\CAN0\\1F", kReadWrite, &f), STATUS_SUCCESS);
    });
    t.join();
    open_.push_back(f);
    io_test::Counters c = io_test::counters();
    EXPECT_EQ(c.create_thread, opener);
    EXPECT_EQ(c.file_name, u"\\1F");
    EXPECT_EQ(c.file_name_capacity, 6u);
    EXPECT_EQ(sim::io::open_files(io_test::device()), 1u);
}

TEST_F(IoManager, CleanupAtHandleCloseAndCloseWhenTheLastRequestIsDone) {
    io_test::Options o;
    o.complete_held_at_cleanup = false;
    reload(o);
    File *f = open();
    Done held;
    ASSERT_EQ(send_pending(f, io_test::kHold, held), sim::io::kStatusPending);
    close(f);
    io_test::Counters c = io_test::counters();
    EXPECT_EQ(c.cleanups, 1);
    EXPECT_EQ(c.cleanup_thread, std::this_thread::get_id());
    EXPECT_EQ(c.closes, 0);  // the held request still refers to the file

    std::thread::id completer;
    std::thread t([&] {
        completer = std::this_thread::get_id();
        EXPECT_TRUE(io_test::complete_held(STATUS_SUCCESS, 0, 0));
    });
    t.join();
    ASSERT_TRUE(held.wait());
    c = io_test::counters();
    EXPECT_EQ(c.closes, 1);
    EXPECT_EQ(c.close_thread, completer);
    EXPECT_EQ(sim::io::open_files(io_test::device()), 0u);
}

TEST_F(IoManager, CleanupCancelsRequestsThatWaitInTheQueue) {
    File *f = open();
    io_test::stop_queue(false);
    Done waiting;
    ASSERT_EQ(send_pending(f, io_test::kEcho, waiting), sim::io::kStatusPending);
    close(f);
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(waiting.status, STATUS_CANCELLED);
    EXPECT_EQ(io_test::counters().closes, 1);
}

TEST_F(IoManager, AFailedCreateLeavesNoFileBehind) {
    File *f = nullptr;
    EXPECT_EQ(sim::io::open_file(u"\\??\\CAN0\\refuse", kReadWrite, &f), STATUS_NO_SUCH_DEVICE);
    io_test::Counters c = io_test::counters();
    EXPECT_EQ(c.creates, 1);
    EXPECT_EQ(c.cleanups, 0);
    EXPECT_EQ(c.closes, 0);
    EXPECT_EQ(sim::io::open_files(io_test::device()), 0u);
}

TEST_F(IoManager, AnExclusiveDeviceHasOneOpenFile) {
    io_test::Options o;
    o.exclusive = true;
    reload(o);
    File *f = open();
    File *second = nullptr;
    EXPECT_EQ(sim::io::open_file(u"\\??\\CAN0\\0", kReadWrite, &second), STATUS_ACCESS_DENIED);
    close(f);
    EXPECT_NE(open(), nullptr);
}

TEST_F(IoManager, ADeviceThatGoesAwayCleansUpAndClosesItsOpenFiles) {
    File *f = open();
    File *kept = open();
    io_test::remove_device();
    io_test::Counters c = io_test::counters();
    EXPECT_EQ(c.cleanups, 2);
    EXPECT_EQ(c.closes, 2);
    EXPECT_EQ(send(f, io_test::kEcho, nullptr, 0, nullptr, 0).status, STATUS_INVALID_DEVICE_STATE);
    close(f);
    close(kept);
    EXPECT_EQ(io_test::counters().cleanups, 2);
}

// ---- Buffers --------------------------------------------------------------------------------

TEST_F(IoManager, CopyBackFollowsTheStatusAndTheOutputLength) {
    File *f = open();
    struct Case {
        const char *what;
        int32_t status;
        uint32_t information;
        uint32_t output_length;
        uint64_t returned;
        size_t copied;
    } cases[] = {
        {"success", STATUS_SUCCESS, 8, 16, 8, 8},
        {"count beyond the output", STATUS_SUCCESS, 64, 16, 64, 16},
        {"no output buffer", STATUS_SUCCESS, 48, 0, 48, 0},
        {"error", STATUS_INVALID_PARAMETER, 8, 16, 0, 0},
        {"warning", STATUS_BUFFER_OVERFLOW, 8, 16, 8, 8},
    };
    for (const Case &c : cases) {
        uint8_t out[16];
        std::memset(out, 0x11, sizeof(out));
        Sent r = reply(f, c.status, c.information, c.output_length ? out : nullptr, c.output_length);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.information, c.returned) << c.what;
        for (size_t i = 0; i < sizeof(out); ++i) EXPECT_EQ(out[i], i < c.copied ? 0x5A : 0x11) << c.what << " byte " << i;
    }
}

TEST_F(IoManager, InputAndOutputShareOneSystemBuffer) {
    File *f = open();
    const char in[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    uint8_t out[12] = {};
    Sent r = send(f, io_test::kEcho, in, sizeof(in), out, sizeof(out));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 12u);
    EXPECT_EQ(std::memcmp(out, in, sizeof(in)), 0);
    for (size_t i = 8; i < 12; ++i) EXPECT_EQ(out[i], 0xCD) << "bytes no one wrote are marked";
}

// Bytes the program has taken from the heap and not given back.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A request that needed a large system buffer gives it back with itself: the device's pool of
// requests keeps the requests, not their large blocks.
TEST_F(IoManager, ThePoolOfRequestsKeepsNoLargeSystemBuffer) {
    File *f = open();
    std::vector<uint8_t> out(1u << 20);
    ASSERT_EQ(send(f, io_test::kEcho, nullptr, 0, out.data(), static_cast<uint32_t>(out.size())).status, STATUS_SUCCESS);
    const size_t before = heap_in_use();
    // More than the pool's delay before a request is used again: each of these is a new request.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(send(f, io_test::kEcho, nullptr, 0, out.data(), static_cast<uint32_t>(out.size())).status, STATUS_SUCCESS);
    EXPECT_LT(heap_in_use(), before + (8u << 20)) << "40 requests of 1 MiB came and went";
}

TEST_F(IoManager, RetrievalNeedsTheMinimumLengthAndTheRequestTheRightAccess) {
    File *f = open(u"\\??\\CAN0\\0", kRead);
    uint8_t in[8] = {}, out[8] = {};
    EXPECT_EQ(send(f, io_test::kRecords, in, 8, out, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(send(f, io_test::kRecords, in, 4, out, 8).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(send(f, io_test::kRecords, nullptr, 0, out, 8).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(send(f, io_test::kRecords, in, 8, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(send(f, io_test::kRecords, nullptr, 8, out, 8).status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(send(f, io_test::kWriteAccess, nullptr, 0, nullptr, 0).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(send(f, io_test::request_code(0x905, 0, 3), nullptr, 0, nullptr, 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(send(open(), io_test::kWriteAccess, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

// ---- Queue ----------------------------------------------------------------------------------

TEST_F(IoManager, RequestsWaitOutsideTheWorkingStateAndArePresentedOnEntry) {
    io_test::Options o;
    o.working = false;
    reload(o);
    File *f = open();
    Done done;
    uint8_t out[4];
    ASSERT_EQ(send_pending(f, io_test::kEcho, done, out, sizeof(out)), sim::io::kStatusPending);
    EXPECT_FALSE(done.finished());
    io_test::enter_working();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.information, 4u);
}

TEST_F(IoManager, AStoppedQueueHoldsRequestsUntilStarted) {
    File *f = open();
    io_test::stop_queue(true);
    Done done;
    ASSERT_EQ(send_pending(f, io_test::kEcho, done), sim::io::kStatusPending);
    EXPECT_FALSE(done.finished());
    io_test::start_queue();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, STATUS_SUCCESS);
}

TEST_F(IoManager, PurgeCancelsWhatTheQueueHoldsAndRefusesUntilStarted) {
    File *f = open();
    Done owned, queued;
    ASSERT_EQ(send_pending(f, io_test::kHold, owned), sim::io::kStatusPending);
    io_test::stop_queue(false);
    ASSERT_EQ(send_pending(f, io_test::kEcho, queued), sim::io::kStatusPending);
    io_test::purge_queue(true);
    ASSERT_TRUE(owned.finished());
    ASSERT_TRUE(queued.finished());
    EXPECT_EQ(owned.status, STATUS_CANCELLED);
    EXPECT_EQ(queued.status, STATUS_CANCELLED);
    EXPECT_EQ(io_test::counters().cancels, 1);  // the driver's cancel routine ended the request it held

    EXPECT_EQ(send(f, io_test::kEcho, nullptr, 0, nullptr, 0).status, STATUS_INVALID_DEVICE_STATE);
    io_test::start_queue();
    EXPECT_EQ(send(f, io_test::kEcho, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
}

TEST_F(IoManager, PurgeWaitsForRequestsTheDriverCannotCancel) {
    std::mutex lock;
    WDFREQUEST kept = nullptr;
    io_test::set_ioctl_hook([&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
        if (code != io_test::kEcho) return false;
        std::lock_guard<std::mutex> guard(lock);
        kept = r;  // not cancellable
        return true;
    });
    File *f = open();
    Done done;
    ASSERT_EQ(send_pending(f, io_test::kEcho, done), sim::io::kStatusPending);

    std::atomic<bool> completed_before_return{false}, returned{false};
    std::thread purger([&] {
        io_test::purge_queue(true);
        completed_before_return = done.finished();
        returned = true;
    });
    // The purge has begun once the queue refuses requests.
    ASSERT_TRUE(eventually(
        [&] { return send(f, io_test::kRecords, nullptr, 0, nullptr, 0).status == STATUS_INVALID_DEVICE_STATE; }));
    EXPECT_FALSE(returned.load());
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(WdfRequestIsCanceled(kept));
        WdfRequestComplete(kept, STATUS_SUCCESS);
    }
    purger.join();
    EXPECT_TRUE(completed_before_return.load());
    io_test::start_queue();
}

TEST_F(IoManager, PurgeWithoutWaitingCallsBackOnceTheDriverOwnsNothing) {
    std::mutex lock;
    WDFREQUEST kept = nullptr;
    io_test::set_ioctl_hook([&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
        std::lock_guard<std::mutex> guard(lock);
        kept = r;
        return true;
    });
    File *f = open();
    Done done;
    ASSERT_EQ(send_pending(f, io_test::kEcho, done), sim::io::kStatusPending);
    static std::atomic<int> callbacks;
    callbacks = 0;
    WdfIoQueuePurge(io_test::queue(), [](WDFQUEUE, WDFCONTEXT) { ++callbacks; }, nullptr);
    sim::wdf::drain();
    EXPECT_EQ(callbacks.load(), 0);
    {
        std::lock_guard<std::mutex> guard(lock);
        WdfRequestComplete(kept, STATUS_SUCCESS);
    }
    sim::wdf::drain();
    EXPECT_EQ(callbacks.load(), 1);
    io_test::start_queue();
}

TEST_F(IoManager, LeavingTheWorkingStateStopsTheDriversRequests) {
    File *f = open();
    Done done;
    ASSERT_EQ(send_pending(f, io_test::kHold, done), sim::io::kStatusPending);
    ULONG seen_flags = 0;
    io_test::set_stop_hook([&](WDFQUEUE, WDFREQUEST r, ULONG flags) {
        seen_flags = flags;
        ASSERT_TRUE(io_test::complete_held(STATUS_CANCELLED, 0, 0));
        (void)r;
    });
    io_test::leave_working();
    ASSERT_TRUE(done.finished());
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    EXPECT_EQ(seen_flags, static_cast<ULONG>(WdfRequestStopActionSuspend | WdfRequestStopRequestCancelable));

    Done later;  // held while outside the working state
    ASSERT_EQ(send_pending(f, io_test::kEcho, later), sim::io::kStatusPending);
    io_test::enter_working();
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.status, STATUS_SUCCESS);
}

TEST_F(IoManager, ARequeuedRequestIsPresentedAgainInTheWorkingState) {
    File *f = open();
    Done done;
    std::atomic<int> presented{0};
    io_test::set_ioctl_hook([&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
        if (code != io_test::kEcho) return false;
        presented = static_cast<int>(io_test::request_mark(r)->presented);
        if (presented == 1) return true;  // kept until the stop
        WdfRequestComplete(r, STATUS_SUCCESS);
        return true;
    });
    io_test::set_stop_hook([](WDFQUEUE, WDFREQUEST r, ULONG flags) {
        EXPECT_EQ(flags, static_cast<ULONG>(WdfRequestStopActionSuspend));
        WdfRequestStopAcknowledge(r, TRUE);
    });
    ASSERT_EQ(send_pending(f, io_test::kEcho, done), sim::io::kStatusPending);
    io_test::leave_working();
    EXPECT_FALSE(done.finished());
    io_test::enter_working();
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(presented.load(), 2);
}

// ---- Cancellation ---------------------------------------------------------------------------

TEST_F(IoManager, MarkingACancelledRequestDoesNotCallTheRoutine) {
    static std::atomic<int> routine_calls;
    routine_calls = 0;
    File *f = open();
    io_test::set_ioctl_hook([f](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
        if (code != io_test::kEcho) return false;
        EXPECT_EQ(sim::io::cancel(f, nullptr, false), 1u);  // the caller cancels while the driver works
        EXPECT_TRUE(WdfRequestIsCanceled(r));
        EXPECT_EQ(WdfRequestMarkCancelableEx(r, [](WDFREQUEST) { ++routine_calls; }), STATUS_CANCELLED);
        WdfRequestComplete(r, STATUS_CANCELLED);
        return true;
    });
    EXPECT_EQ(send(f, io_test::kEcho, nullptr, 0, nullptr, 0).status, STATUS_CANCELLED);
    EXPECT_EQ(routine_calls.load(), 0);
}

TEST_F(IoManager, TheCancelRoutineRunsInTheCancellingThread) {
    File *f = open();
    Done done;
    ASSERT_EQ(send_pending(f, io_test::kHold, done), sim::io::kStatusPending);
    std::thread::id canceller;
    std::thread t([&] {
        canceller = std::this_thread::get_id();
        EXPECT_EQ(sim::io::cancel(f, nullptr, false), 1u);
    });
    t.join();
    ASSERT_TRUE(done.finished());
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    EXPECT_EQ(done.thread, canceller);
    EXPECT_EQ(io_test::counters().cancel_thread, canceller);
}

TEST_F(IoManager, UnmarkingReportsARequestBeingCancelled) {
    static std::atomic<int> routine_calls;
    routine_calls = 0;
    WDFREQUEST kept = nullptr;
    io_test::set_ioctl_hook([&](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
        if (code != io_test::kEcho) return false;
        kept = r;
        // The routine leaves the request to whoever unmarks it.
        EXPECT_EQ(WdfRequestMarkCancelableEx(r, [](WDFREQUEST) { ++routine_calls; }), STATUS_SUCCESS);
        return true;
    });
    File *f = open();
    Done done;
    ASSERT_EQ(send_pending(f, io_test::kEcho, done), sim::io::kStatusPending);
    EXPECT_EQ(sim::io::cancel(f, nullptr, false), 1u);
    EXPECT_EQ(routine_calls.load(), 1);
    EXPECT_EQ(WdfRequestUnmarkCancelable(kept), STATUS_CANCELLED);
    EXPECT_FALSE(done.finished());
    WdfRequestComplete(kept, STATUS_CANCELLED);
    ASSERT_TRUE(done.finished());
    EXPECT_EQ(done.status, STATUS_CANCELLED);
}

TEST_F(IoManager, CancelSelectsByTagAndByThread) {
    File *f = open();
    int tag_a = 0, tag_b = 0;
    Done a, b;
    ASSERT_EQ(send_pending(f, io_test::kHold, a, nullptr, 0, &tag_a), sim::io::kStatusPending);
    ASSERT_EQ(send_pending(f, io_test::kHold, b, nullptr, 0, &tag_b), sim::io::kStatusPending);
    size_t other_thread = 99;
    std::thread t([&] { other_thread = sim::io::cancel(f, nullptr, true); });
    t.join();
    EXPECT_EQ(other_thread, 0u);
    EXPECT_EQ(sim::io::cancel(f, &tag_a, false), 1u);
    EXPECT_TRUE(a.finished());
    EXPECT_FALSE(b.finished());
    EXPECT_EQ(sim::io::cancel(f, nullptr, true), 1u);
    EXPECT_TRUE(b.finished());
    EXPECT_EQ(sim::io::cancel(f, nullptr, false), 0u);
}

// ---- Completion -----------------------------------------------------------------------------

TEST_F(IoManager, ARequestCompletesOnceFromAnyThread) {
    File *f = open();
    Done done;
    uint8_t out[8] = {};
    ASSERT_EQ(send_pending(f, io_test::kHold, done, out, sizeof(out)), sim::io::kStatusPending);
    EXPECT_EQ(sim::io::outstanding_requests(), 1u);
    std::thread t([] { EXPECT_TRUE(io_test::complete_held(STATUS_SUCCESS, 8, 0x42)); });
    t.join();
    ASSERT_TRUE(done.finished());
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.information, 8u);
    EXPECT_EQ(out[7], 0x42);
}

using IoManagerDeathTest = IoManager;

TEST_F(IoManagerDeathTest, ASecondCompletionOrAPendingOneStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    File *f = open();
    io_test::set_ioctl_hook([](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
        if (code == io_test::kEcho) {
            WdfRequestComplete(r, STATUS_SUCCESS);
            WdfRequestComplete(r, STATUS_SUCCESS);
        } else {
            WdfRequestComplete(r, STATUS_PENDING);
        }
        return true;
    });
    EXPECT_DEATH(send(f, io_test::kEcho, nullptr, 0, nullptr, 0), "completed twice");
    EXPECT_DEATH(send(f, io_test::kRecords, nullptr, 0, nullptr, 0), "STATUS_PENDING");
    io_test::set_ioctl_hook(nullptr);
}

void cancel_nothing(WDFREQUEST) {}

// The cancel routine of a request completed while still marked could run on a completed request.
TEST_F(IoManagerDeathTest, CompletingARequestStillMarkedCancellableStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    File *f = open();
    io_test::set_ioctl_hook([](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
        EXPECT_EQ(WdfRequestMarkCancelableEx(r, cancel_nothing), STATUS_SUCCESS);
        if (code == io_test::kEcho) {
            EXPECT_EQ(WdfRequestUnmarkCancelable(r), STATUS_SUCCESS);
        }
        WdfRequestComplete(r, STATUS_SUCCESS);
        return true;
    });
    const Sent unmarked = send(f, io_test::kEcho, nullptr, 0, nullptr, 0);
    EXPECT_EQ(unmarked.status, STATUS_SUCCESS) << "unmarked first";
    EXPECT_DEATH(send(f, io_test::kRecords, nullptr, 0, nullptr, 0), "marked cancellable");
    io_test::set_ioctl_hook(nullptr);
}

TEST_F(IoManagerDeathTest, ARequestUsedAfterItsCompletionStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    File *f = open();
    static WDFREQUEST kept;
    io_test::set_ioctl_hook([](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
        kept = r;
        WdfRequestComplete(r, STATUS_SUCCESS);
        return true;
    });
    // The caller has its result and the request went back: the driver's handle is stale.
    ASSERT_EQ(send(f, io_test::kEcho, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_DEATH(WdfRequestComplete(kept, STATUS_SUCCESS), "completed twice");
    EXPECT_DEATH(WdfRequestGetInformation(kept), "used after its completion");
    io_test::set_ioctl_hook(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
std::atomic<bool> g_write_past{false};

// A system buffer may be bytes of the request itself or a larger block kept from an earlier use:
// a driver that writes one byte past the request's bytes is caught all the same.
TEST_F(IoManagerDeathTest, ADriverThatWritesPastTheSystemBufferIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    File *f = open();
    io_test::set_ioctl_hook([](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
        PVOID buffer;
        size_t length;
        if (g_write_past && NT_SUCCESS(WdfRequestRetrieveOutputBuffer(r, 1, &buffer, &length)))
            static_cast<volatile uint8_t *>(buffer)[length] = 1;
        WdfRequestComplete(r, STATUS_SUCCESS);
        return true;
    });
    // Requests enough to be used again, each with a large block.
    std::vector<uint8_t> out(4096);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(send(f, io_test::kEcho, nullptr, 0, out.data(), static_cast<uint32_t>(out.size())).status, STATUS_SUCCESS);
    for (uint32_t length : {8u, 600u}) {
        EXPECT_DEATH(
            {
                g_write_past = true;
                send(f, io_test::kEcho, nullptr, 0, out.data(), length);
            },
            "use-after-poison|buffer-overflow")
            << length << " bytes";
    }
    io_test::set_ioctl_hook(nullptr);
}
#endif

// ---- Device add as the plug-and-play manager runs it ------------------------------------------

std::atomic<NTSTATUS> g_add_result{STATUS_SUCCESS};
std::atomic<int> g_device_cleanups{0};

NTSTATUS naming_device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\CAN10");
    WdfDeviceInitAssignName(init, &name);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = [](WDFOBJECT) { ++g_device_cleanups; };
    WDFDEVICE device;
    NTSTATUS s = WdfDeviceCreate(&init, &attributes, &device);
    return NT_SUCCESS(s) ? g_add_result.load() : s;
}

TEST(DeviceAdd, TheFrameworkDeletesTheDeviceOfAFailedAdd) {
    k719_test::TempStateDir dir;
    DRIVER_OBJECT wdm{};
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\add");
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, naming_device_add);
    WDFDRIVER driver;
    ASSERT_EQ(WdfDriverCreate(&wdm, &path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver), STATUS_SUCCESS);
    g_device_cleanups = 0;

    g_add_result = STATUS_INSUFFICIENT_RESOURCES;
    WDFDEVICE device = nullptr;
    EXPECT_EQ(sim::wdf::add_device(driver, "Machine\\Enum\\TEST\\ADD\\1", &device), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(g_device_cleanups.load(), 1);

    g_add_result = STATUS_SUCCESS;  // the name is free again
    ASSERT_EQ(sim::wdf::add_device(driver, "Machine\\Enum\\TEST\\ADD\\1", &device), STATUS_SUCCESS);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(sim::io::device_name(device), u"\\Device\\CAN10");
    EXPECT_FALSE(sim::io::device_working(device));
    WdfObjectDelete(device);
    sim::wdf::unload_driver(driver);
    EXPECT_EQ(sim::wdf::live_objects(), 0);
}

// ---- Status conversion and system state ------------------------------------------------------

TEST(IoStatusConversion, DriverStatusesReachTheCallerAsThePlatformsErrors) {
    struct Case {
        uint32_t status;
        uint32_t error;
    } cases[] = {
        {0xC0000002, 1},          {0xC0000008, 6},          {0xC000000D, 87},   {0xC0000010, 1},
        {0xC0000023, 122},        {0xC000009A, 1450},       {0xC00000BB, 50},   {0xC0000120, 995},
        {0xC000000E, 2},          {0xC0000017, 8},          {0xC0000184, 22},   {0xC000003A, 3},
        {0xC0000034, 2},          {0xC0000022, 5},          {0x80000005, 234},  {0xC0000005, 998},
        {0xE0000001, 0xE0000001}, {0xE0000011, 0xE0000011}, {0xE00000FF, 0xE00000FF},
        {0xC0FFEE00, 317},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sim::io::win32_error_of(static_cast<int32_t>(c.status)), c.error) << std::hex << c.status;
}

TEST(SystemState, RegistrationsAreCountedUntilUnregistered) {
    PVOID a = PoRegisterSystemState(nullptr, ES_SYSTEM_REQUIRED | ES_CONTINUOUS);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sim::kernel::system_state_registrations(), 1u);
    EXPECT_EQ(sim::kernel::system_state_flags(), static_cast<ULONG>(ES_SYSTEM_REQUIRED | ES_CONTINUOUS));
    PoUnregisterSystemState(a);
    EXPECT_EQ(sim::kernel::system_state_registrations(), 0u);
    sim::kernel::inject_failure("PoRegisterSystemState", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(PoRegisterSystemState(nullptr, ES_SYSTEM_REQUIRED), nullptr);
}

}  // namespace
