// Device files through the user-mode stand-in: a boot hook loads the small test driver of the
// kernel stand-in's tests on the first device open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "io_test_device.h"
#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "windows.h"

namespace {

// Sends requests to a small test driver through the Win32 file calls and checks results, error
// numbers and the OVERLAPPED record. The fixture installs a boot hook that loads the driver on the
// first device open; open_net() gives the handle. kReply ends at once with a chosen status, while
// kHold stays pending until the test completes, cancels or purges it or closes the handle. Helper
// threads supply the other side where a call blocks. TearDown closes the handles before it unloads
// the driver.
constexpr int32_t kSuccess = 0;
constexpr int32_t kCancelled = static_cast<int32_t>(0xC0000120);

// The 30 seconds are only an upper limit for a condition that does not come true.
template <typename F>
bool eventually(F condition) {
    return k719_test::eventually(condition, std::chrono::seconds(30));
}

class Win32DeviceIo : public ::testing::Test {
protected:
    // The hook keeps a pointer to the fixture, so TearDown has to remove it before the fixture is
    // gone. options_ is read when the hook runs, so a change to it has an effect only before the
    // first open.
    void SetUp() override {
        sim::win32::set_boot_hook([this] {
            ++boots_;
            io_test::load(options_);
        });
    }
    // The order matters: handles are closed while the driver is still loaded, the count then shows
    // whether one was missed, and the driver goes last.
    void TearDown() override {
        for (HANDLE h : handles_) CloseHandle(h);
        EXPECT_EQ(sim::win32::open_handles(), 0u);
        sim::win32::set_boot_hook(nullptr);
        io_test::unload();
    }

    // Successful opens are recorded for TearDown; a failed one returns INVALID_HANDLE_VALUE and is
    // not. Passing 0 for `flags` opens the file without overlapped operation.
    HANDLE open_net(const char *path = "\\\\.\\CAN0\\0", DWORD flags = FILE_FLAG_OVERLAPPED) {
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, flags | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
        return h;
    }
    // The handle leaves the list first, so TearDown does not close it a second time.
    void close(HANDLE h) {
        std::erase(handles_, h);
        EXPECT_TRUE(CloseHandle(h));
    }
    // A kReply request without an overlapped record; returns the call's result.
    static BOOL reply(HANDLE h, int32_t status, uint32_t information, void *out, DWORD out_length, DWORD *bytes) {
        // 0x5A is the byte the driver fills the output with, which lets a test see how many bytes
        // were copied back.
        io_test::ReplyOrder order{status, information, 0x5A, {}};
        return DeviceIoControl(h, io_test::kReply, &order, sizeof(order), out, out_length, bytes, nullptr);
    }
    // The request normally stays pending after this returns, so the record and the output buffer
    // must live until it has ended. The local byte count is dropped; callers take it from the
    // record.
    static BOOL hold(HANDLE h, OVERLAPPED *o, void *out = nullptr, DWORD out_length = 0) {
        DWORD bytes = 0;
        return DeviceIoControl(h, io_test::kHold, nullptr, 0, out, out_length, &bytes, o);
    }

    k719_test::TempStateDir dir_;
    io_test::Options options_;
    std::atomic<int> boots_{0};
    std::vector<HANDLE> handles_;
};

// The error depends on the form of the path: with a name after the missing device it is "path not
// found", for the bare device name "file not found". The failed opens already trigger the boot, so
// the count stays 1 after the third one. A path that is no device is refused as unsupported.
TEST_F(Win32DeviceIo, AMissingNetIsPathNotFoundAndTheMachineBootsOnce) {
    SetLastError(0);
    EXPECT_EQ(open_net("\\\\.\\CAN5\\5"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(open_net("\\\\.\\CAN5"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(open_net(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(boots_.load(), 1);
    EXPECT_EQ(open_net("C:\\k719\\file.bin"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(Win32DeviceIo, WithoutABootHookNoDeviceIsFound) {
    // Takes away the hook SetUp installed. No driver is loaded then, and the default path fails
    // like that of a missing device.
    sim::win32::set_boot_hook(nullptr);
    EXPECT_EQ(open_net(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// What follows the device name in the path reaches the driver as the file name: "\\0" for the
// default path and an empty one for the bare device.
TEST_F(Win32DeviceIo, TheDriverReceivesTheFileNameAndCanRefuseTheOpen) {
    ASSERT_NE(open_net("\\\\.\\CAN0\\0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(io_test::counters().file_name, u"\\0");
    HANDLE wide = CreateFileW(u"\\\\.\\CAN0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(wide, INVALID_HANDLE_VALUE);
    // This handle did not come from open_net, so it is added to the list by hand to be closed in
    // TearDown.
    handles_.push_back(wide);
    EXPECT_EQ(io_test::counters().file_name, u"");
    EXPECT_EQ(open_net("\\\\.\\CAN0\\refuse"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));  // the driver's STATUS_NO_SUCH_DEVICE
}

// The handle is opened for overlapped use, but the calls pass no record and these requests end at
// once, so the result is there when the call returns.
TEST_F(Win32DeviceIo, ASynchronousRequestReturnsItsBytes) {
    HANDLE h = open_net();
    uint8_t out[16] = {};
    DWORD bytes = 0;
    ASSERT_TRUE(reply(h, kSuccess, 8, out, sizeof(out), &bytes));
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(out[7], 0x5A);
    // 8 bytes were reported for a buffer of 16, so index 7 is the last one filled and index 8
    // keeps its zero.
    EXPECT_EQ(out[8], 0);  // the driver wrote the whole buffer; only the returned bytes come back

    ASSERT_TRUE(reply(h, kSuccess, 48, nullptr, 0, &bytes));
    EXPECT_EQ(bytes, 48u);  // also without an output buffer

    // 1234 is a marker: a failed request must leave the caller's count as it was.
    bytes = 1234;
    std::memset(out, 0, sizeof(out));
    EXPECT_FALSE(reply(h, static_cast<int32_t>(0xC000000D), 8, out, sizeof(out), &bytes));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(bytes, 1234u);
    EXPECT_EQ(out[0], 0);  // nothing copied back on failure

    // Without an OVERLAPPED record the byte count pointer is required, so null for both is
    // refused.
    EXPECT_FALSE(DeviceIoControl(h, io_test::kEcho, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Each case lets the driver end a request with a status and compares the Win32 error the caller
// sees. Statuses starting with 0xE have the customer bit set and pass through unchanged, so
// 0xE0000011 arrives as the same number.
TEST_F(Win32DeviceIo, DriverStatusesArriveAsThePlatformsErrorNumbers) {
    HANDLE h = open_net();
    struct Case {
        uint32_t status;
        DWORD error;
    } cases[] = {
        {0xC0000002, 1},    {0xC0000008, 6},          {0xC000000D, 87},         {0xC0000010, 1},
        {0xC0000023, 122},  {0xC000009A, 1450},       {0xC00000BB, 50},         {0xC0000120, 995},
        {0xC000000E, 2},    {0xC0000017, 8},          {0xC0000184, 22},         {0xE0000001, 0xE0000001},
        {0xE0000011, 0xE0000011}, {0xE0000012, 0xE0000012},
    };
    for (const Case &c : cases) {
        DWORD bytes = 0;
        // Clears the error of the previous case, so a failure that sets none is noticed.
        SetLastError(0);
        EXPECT_FALSE(reply(h, static_cast<int32_t>(c.status), 0, nullptr, 0, &bytes)) << std::hex << c.status;
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
    }
    // A request code the driver does not know.
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, io_test::request_code(0x9FF), nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

// Takes one request through its states: pending with the event reset, incomplete when asked
// without waiting, then completed by another thread while this one waits.
TEST_F(Win32DeviceIo, AnOverlappedRequestPendsAndCompletesFromAnotherThread) {
    HANDLE h = open_net();
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // signalled: the request resets it
    OVERLAPPED o{};
    o.hEvent = event;
    uint8_t out[32] = {};
    SetLastError(0);
    ASSERT_FALSE(hold(h, &o, out, sizeof(out)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // 77 marks the count as untouched: asking for the result of a running request must not write
    // it.
    DWORD bytes = 77;
    EXPECT_FALSE(GetOverlappedResult(h, &o, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(bytes, 77u);

    // The main thread waits in the next line, so the completion has to come from elsewhere. It
    // reports 16 bytes filled with 0x3C, hence the check of out[15].
    std::thread completer([] { EXPECT_TRUE(io_test::complete_held(kSuccess, 16, 0x3C)); });
    EXPECT_TRUE(GetOverlappedResult(h, &o, &bytes, TRUE));
    completer.join();
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(out[15], 0x3C);
    // The event is manual-reset, so it is still signalled after the wait inside
    // GetOverlappedResult has seen it.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
}

// The wait with a limit: it ends at the limit while the request runs (with the record's event or
// without one), and gives the result once the request completed.
TEST_F(Win32DeviceIo, AWaitWithALimitEndsAtItWhileTheRequestRuns) {
    HANDLE h = open_net();
    for (bool with_event : {true, false}) {
        SCOPED_TRACE(with_event ? "with an event" : "without an event");
        // The event starts signalled; if the request did not reset it, the 20 ms wait below would
        // end early. Without an event the wait has to notice the completion by other means.
        HANDLE event = with_event ? CreateEventA(nullptr, TRUE, TRUE, nullptr) : nullptr;
        OVERLAPPED o{};
        o.hEvent = event;
        uint8_t out[32] = {};
        ASSERT_FALSE(hold(h, &o, out, sizeof(out)));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        DWORD bytes = 77;
        // A limit of 0 only asks and gives ERROR_IO_INCOMPLETE, while a limit that runs out gives
        // WAIT_TIMEOUT. Callers can tell the two apart.
        EXPECT_FALSE(GetOverlappedResultEx(h, &o, &bytes, 0, FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
        EXPECT_FALSE(GetOverlappedResultEx(h, &o, &bytes, 20, FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(bytes, 77u);
        std::thread completer([] { EXPECT_TRUE(io_test::complete_held(kSuccess, 16, 0x3C)); });
        // The wait ends with the completion; a minute is merely the limit should it fail to come.
        EXPECT_TRUE(GetOverlappedResultEx(h, &o, &bytes, 60'000, FALSE));
        completer.join();
        EXPECT_EQ(bytes, 16u);
        EXPECT_EQ(out[15], 0x3C);
        if (event) CloseHandle(event);
    }
}

// Separates the two ways to cancel: CancelIo is tied to the thread that made the request,
// CancelIoEx to the record, whichever thread calls it.
TEST_F(Win32DeviceIo, CancellingAPendingRequestWakesAWaiterInAnotherThread) {
    HANDLE h = open_net();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED o{};
    o.hEvent = event;
    ASSERT_FALSE(hold(h, &o));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    // CancelIo reaches only the calling thread's requests.
    std::thread other([h] { EXPECT_TRUE(CancelIo(h)); });
    // Joining first makes sure the foreign CancelIo has finished before the request is found still
    // running. That call returns TRUE although it cancels nothing.
    other.join();
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &o, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

    BOOL waited = TRUE;
    DWORD error = 0;
    // The last error belongs to a thread, so the waiter must fetch its own and hand it over. Both
    // variables are read only after the join.
    std::thread waiter([&] {
        DWORD n = 0;
        waited = GetOverlappedResult(h, &o, &n, TRUE);
        error = GetLastError();
    });
    // It does not matter whether the waiter is already waiting: the result stays in the record, so
    // a late GetOverlappedResult gets the same answer.
    EXPECT_TRUE(CancelIoEx(h, &o));
    waiter.join();
    EXPECT_FALSE(waited);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The count of one also shows that the earlier CancelIo did not reach the driver.
    EXPECT_EQ(io_test::counters().cancels, 1);

    // The request has ended, so there is nothing left to cancel for this record.
    EXPECT_FALSE(CancelIoEx(h, &o));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    CloseHandle(event);
}

// The counterpart to the test above: here CancelIo is called by the thread that made the request
// and ends it, while another thread waits on a record without an event.
TEST_F(Win32DeviceIo, CancelIoEndsTheCallingThreadsRequests) {
    HANDLE h = open_net();
    OVERLAPPED o{};
    ASSERT_FALSE(hold(h, &o));  // no event: the result is still waited for
    std::thread waiter([&] {
        DWORD n = 0;
        EXPECT_FALSE(GetOverlappedResult(h, &o, &n, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    });
    EXPECT_TRUE(CancelIo(h));
    waiter.join();
}

// A purge ends the held request as aborted and turns new ones away with a different error, until
// the queue is started again.
TEST_F(Win32DeviceIo, PurgeAndStartOfTheQueue) {
    HANDLE h = open_net();
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(hold(h, &o));
    io_test::purge_queue(true);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &o, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    EXPECT_FALSE(DeviceIoControl(h, io_test::kEcho, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));  // refused until started
    io_test::start_queue();
    EXPECT_TRUE(DeviceIoControl(h, io_test::kEcho, nullptr, 0, nullptr, 0, &bytes, nullptr));
    CloseHandle(o.hEvent);
}

// Closing cancels the pending request, signals its event and lets the driver see one cleanup and
// one close. The handle is invalid afterwards, also for a second CloseHandle.
TEST_F(Win32DeviceIo, ClosingTheHandleEndsItsPendingRequest) {
    HANDLE h = open_net();
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(hold(h, &o));
    // Goes through the fixture's close() so that TearDown does not try this handle again.
    close(h);
    EXPECT_EQ(WaitForSingleObject(o.hEvent, INFINITE), WAIT_OBJECT_0);
    // Internal holds the raw status of the request, here the cancelled status that callers see as
    // ERROR_OPERATION_ABORTED. The unsigned literal keeps the value from being sign-extended in a
    // 64-bit ULONG_PTR.
    EXPECT_EQ(o.Internal, static_cast<ULONG_PTR>(0xC0000120u));
    io_test::Counters c = io_test::counters();
    EXPECT_EQ(c.cleanups, 1);
    EXPECT_EQ(c.closes, 1);

    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, io_test::kEcho, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The request's result stays in its record after the close.
    EXPECT_FALSE(GetOverlappedResult(h, &o, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(CancelIo(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(o.hEvent);
}

// DeviceIoControl blocks here until the request ends, so a second thread has to complete it.
TEST_F(Win32DeviceIo, AFileOpenedWithoutOverlappedWaitsForItsRequests) {
    HANDLE h = open_net("\\\\.\\CAN0\\0", 0);
    std::thread completer([] {
        // The thread may run before the request has reached the driver, and there would be nothing
        // to complete yet. Waiting for held() to become 1 settles the order.
        ASSERT_TRUE(eventually([] { return io_test::held() == 1; }));
        EXPECT_TRUE(io_test::complete_held(kSuccess, 4, 0x77));
    });
    OVERLAPPED o{};  // with a record the call still waits, and fills the record
    uint8_t out[4] = {};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, io_test::kHold, nullptr, 0, out, sizeof(out), &bytes, &o));
    completer.join();
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(out[3], 0x77);
    EXPECT_EQ(o.Internal, 0u);
    // InternalHigh carries the byte count and Internal the status, so 0 and 4 match the call's own
    // result.
    EXPECT_EQ(o.InternalHigh, 4u);
}

// An overlapped request need not pend. When it ends at once the call returns TRUE, yet the event
// and the record are set as for a later completion, so a caller can use one path for both.
TEST_F(Win32DeviceIo, ARequestThatCompletesAtOnceAlsoFillsTheOverlappedRecord) {
    HANDLE h = open_net();
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    uint8_t out[8];
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(h, io_test::kEcho, nullptr, 0, out, sizeof(out), &bytes, &o));
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(WaitForSingleObject(o.hEvent, 0), WAIT_OBJECT_0);
    // The event is auto-reset and the wait above has consumed its signal. The result must
    // therefore come from the record, not from the event.
    EXPECT_TRUE(GetOverlappedResult(h, &o, &bytes, FALSE));
    EXPECT_EQ(bytes, 8u);
    CloseHandle(o.hEvent);
}

}  // namespace
