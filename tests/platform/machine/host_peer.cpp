// A program of the machine host's tests: an application linked against libtelvo.so, which
// reaches the machine of its state directory as every program does. It prints what it did, one
// line each, and flushes every line, so that a test can follow it.
//
//   host_peer receive NET COUNT    opens NET, prints "ready", then prints the identifiers of
//                                  COUNT received frames
//   host_peer send NET COUNT       sends COUNT frames with identifiers 0x100, 0x101, ... on NET
//   host_peer hold-read NET        opens NET, starts an overlapped read that nothing answers,
//                                  prints "ready" and waits to be killed
//   host_peer timed-read NET MS    opens NET, prints "ready" and waits for SIGUSR1; then starts an
//                                  overlapped read, waits MS milliseconds for it to end, prints
//                                  "read done" or "read waited MS ms" and ends at once
//   host_peer write-past-stop NET  opens NET for identifier 0x100 with the read timeout set to
//                                  2000 ms (the write timeout is 2000 ms), prints "ready"; at each
//                                  SIGUSR1 the next step: (1) waits until a frame is queued and
//                                  prints "queued N"; (2) writes a frame 0x2A0 and reads, both
//                                  without OVERLAPPED, printing "write 0xRESULT count N" and
//                                  "read 0xRESULT count N"; (3) the same with a frame 0x2A1, the
//                                  read's line ending in " id 0xID" when it got a frame
//   host_peer status NET           prints the firmware version word of NET's board
//   host_peer read-elsewhere NET   opens NET, starts an overlapped read, prints "ready"; another
//                                  thread waits for the read and prints its frame, while the
//                                  reading thread waits for that thread to end
//   host_peer read-after-exit NET  opens NET; a thread starts an overlapped read and ends; prints
//                                  "ready", then waits for the read and prints its frame
//   host_peer read-status-elsewhere NET  as read-elsewhere, but the reading thread asks for the
//                                  net's status while its read is pending, before "ready"
//   host_peer stall NET COUNT      opens NET COUNT times for identifier 0x7FF with an overlapped
//                                  read pending on each, prints "ready" and stops itself (SIGSTOP),
//                                  as a program held in a debugger: it reads nothing any more
//   host_peer stall-then-read NET COUNT  as stall; once it goes on (SIGCONT), waits for each read
//                                  and prints "read N of COUNT" (N: the reads that got the frame
//                                  0x7FF)
//   host_peer hold-big-reads NET COUNT  opens NET COUNT times, starts an overlapped read of
//                                  16384 CAN FD records (the largest read) on each, prints "ready"
//                                  and waits to be killed
//   host_peer flood NET COUNT      sends one frame 0x7FF, then COUNT frames 0x100 numbered 0, 1, ...
//                                  in their first four data bytes
//   host_peer count NET COUNT      opens NET for identifier 0x100 with a large receive queue, prints
//                                  "ready", reads until COUNT frames came or, once the first came,
//                                  none came for 10 s, and prints "got N missing M" (M: numbers
//                                  that never came)
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "k719_test/eventually.h"
#include "telvo.h"

namespace {

constexpr uint32_t k500k = CAN_BAUD_NUMERIC | 500000;

int fail(const char *what, uint32_t result) {
    std::printf("%s failed: 0x%x\n", what, result);
    std::fflush(stdout);
    return 1;
}

CAN_HANDLE open_net(uint32_t net, uint32_t *result) {
    CAN_HANDLE h = CAN_INVALID_HANDLE;
    *result = canOpen(net, 0, 64, 256, 2000, 20000, &h);
    if (*result == TELVO_SUCCESS) *result = canSetBaudrate(h, k500k);
    return h;
}

int g_go[2] = {-1, -1};  // a byte in it for each SIGUSR1 that came

// SIGUSR1 tells the program to go on. The signal may come to any thread of the program, the
// library's too: it is caught, not waited for in one thread.
bool catch_go() {
    if (pipe(g_go) != 0) return false;
    struct sigaction on_go {};
    on_go.sa_handler = [](int) { (void)!write(g_go[1], "g", 1); };
    return sigaction(SIGUSR1, &on_go, nullptr) == 0;
}

// Waits for the next SIGUSR1, at most 60 s.
bool wait_for_go() {
    pollfd go{g_go[0], POLLIN, 0};
    int polled;
    while ((polled = poll(&go, 1, 60000)) < 0 && errno == EINTR) {
    }
    char byte;
    return polled == 1 && read(g_go[0], &byte, 1) == 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const std::string command = argv[1];
    const auto net = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;
    uint32_t result = 0;
    if (command == "status") {
        CAN_HANDLE h = CAN_INVALID_HANDLE;
        if ((result = canOpen(net, 0, 1, 1, 0, 0, &h)) != TELVO_SUCCESS) return fail("canOpen", result);
        CanStatusInfo info{};
        if ((result = canStatus(h, &info)) != TELVO_SUCCESS) return fail("canStatus", result);
        std::printf("firmware 0x%04x\n", info.fw_version);
        canClose(h);
        return 0;
    }
    if (command == "stall" || command == "stall-then-read") {
        // Reads that a frame 0x7FF completes all at once, on handles that ask for nothing else.
        static std::vector<CAN_HANDLE> handles(static_cast<size_t>(count), CAN_INVALID_HANDLE);
        static std::vector<CanFrame> frames(static_cast<size_t>(count));
        static std::vector<OVERLAPPED> overlapped(static_cast<size_t>(count));
        for (size_t i = 0; i < handles.size(); ++i) {
            CAN_HANDLE &h = handles[i];
            if ((result = canOpen(net, 0, 1, 16, 0, 0, &h)) != TELVO_SUCCESS) return fail("canOpen", result);
            if (i == 0 && (result = canSetBaudrate(h, k500k)) != TELVO_SUCCESS) return fail("canSetBaudrate", result);
            if ((result = canIdAdd(h, 0x7FF)) != TELVO_SUCCESS) return fail("canIdAdd", result);
            int32_t n = 1;
            result = canRead(h, &frames[i], &n, &overlapped[i]);
            if (result != TELVO_IO_PENDING) return fail("overlapped canRead", result);
        }
        std::printf("ready\n");
        std::fflush(stdout);
        ::raise(SIGSTOP);
        if (command == "stall")
            for (;;) pause();
        int read = 0;
        for (size_t i = 0; i < handles.size(); ++i) {
            int32_t n = 0;
            result = canGetOverlappedResult(handles[i], &overlapped[i], &n, 1);
            if (result == TELVO_SUCCESS && n == 1 && frames[i].id == 0x7FF) ++read;
            canClose(handles[i]);
        }
        std::printf("read %d of %d\n", read, count);
        std::fflush(stdout);
        return read == count ? 0 : 1;
    }
    if (command == "hold-big-reads") {
        static std::vector<std::vector<CanFrameX>> frames(static_cast<size_t>(count));
        static std::vector<OVERLAPPED> overlapped(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            CAN_HANDLE h = CAN_INVALID_HANDLE;
            if ((result = canOpen(net, 0, 1, 1, 0, 0, &h)) != TELVO_SUCCESS) return fail("canOpen", result);
            auto &buffer = frames[static_cast<size_t>(i)];
            buffer.resize(16384);
            int32_t n = static_cast<int32_t>(buffer.size());
            result = canReadX(h, buffer.data(), &n, &overlapped[static_cast<size_t>(i)]);
            if (result != TELVO_IO_PENDING) return fail("overlapped canReadX", result);
        }
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (command == "count") {
        CAN_HANDLE h = CAN_INVALID_HANDLE;
        if ((result = canOpen(net, 0, 1, 16384, 0, 10000, &h)) != TELVO_SUCCESS) return fail("canOpen", result);
        if ((result = canSetBaudrate(h, k500k)) != TELVO_SUCCESS) return fail("canSetBaudrate", result);
        if ((result = canIdAdd(h, 0x100)) != TELVO_SUCCESS) return fail("canIdAdd", result);
        std::printf("ready\n");
        std::fflush(stdout);
        std::vector<bool> seen(static_cast<size_t>(count));
        int got = 0;
        while (got < count) {
            CanFrame frames[256];
            int32_t n = 256;
            result = canRead(h, frames, &n, nullptr);
            if (result == TELVO_RX_TIMEOUT && got == 0) continue;  // the frames have not begun
            if (result != TELVO_SUCCESS) break;
            for (int32_t i = 0; i < n; ++i) {
                uint32_t number = 0;
                std::memcpy(&number, frames[i].data, sizeof number);
                if (number < seen.size() && !seen[number]) {
                    seen[number] = true;
                    ++got;
                }
            }
        }
        std::printf("got %d missing %d\n", got, count - got);
        canClose(h);
        std::fflush(stdout);
        return 0;
    }
    CAN_HANDLE h = open_net(net, &result);
    if (result != TELVO_SUCCESS) return fail("open", result);
    if (command == "receive") {
        int32_t ids = CAN_ID_STD_MAX + 1;
        if ((result = canIdRegionAdd(h, 0, &ids)) != TELVO_SUCCESS) return fail("canIdRegionAdd", result);
        std::printf("ready\n");
        std::fflush(stdout);
        for (int got = 0; got < count;) {
            CanFrame frame{};
            int32_t n = 1;
            if ((result = canRead(h, &frame, &n, nullptr)) != TELVO_SUCCESS) return fail("canRead", result);
            if (n == 1) {
                std::printf("frame 0x%x\n", frame.id);
                std::fflush(stdout);
                ++got;
            }
        }
    } else if (command == "send") {
        for (int i = 0; i < count; ++i) {
            CanFrame frame{};
            frame.id = 0x100u + static_cast<uint32_t>(i);
            frame.len = 1;
            frame.data[0] = static_cast<uint8_t>(i);
            int32_t n = 1;
            if ((result = canWrite(h, &frame, &n, nullptr)) != TELVO_SUCCESS || n != 1) return fail("canWrite", result);
        }
        std::printf("sent %d\n", count);
    } else if (command == "flood") {
        CanFrame trigger{};
        trigger.id = 0x7FF;
        int32_t one = 1;
        if ((result = canWrite(h, &trigger, &one, nullptr)) != TELVO_SUCCESS || one != 1) return fail("canWrite", result);
        for (int sent = 0; sent < count;) {
            CanFrame frames[32];
            int32_t n = 0;
            for (; n < 32 && sent + n < count; ++n) {
                frames[n] = CanFrame{};
                frames[n].id = 0x100;
                frames[n].len = 4;
                const uint32_t number = static_cast<uint32_t>(sent + n);
                std::memcpy(frames[n].data, &number, sizeof number);
            }
            if ((result = canWrite(h, frames, &n, nullptr)) != TELVO_SUCCESS) return fail("canWrite", result);
            sent += n;
        }
        std::printf("sent %d\n", count);
    } else if (command == "read-elsewhere" || command == "read-after-exit" || command == "read-status-elsewhere") {
        int32_t ids = CAN_ID_STD_MAX + 1;
        if ((result = canIdRegionAdd(h, 0, &ids)) != TELVO_SUCCESS) return fail("canIdRegionAdd", result);
        CanFrame frame{};
        OVERLAPPED overlapped{};
        int32_t n = 1;
        auto start = [&] { result = canRead(h, &frame, &n, &overlapped); };
        auto finish = [&] {
            result = canGetOverlappedResult(h, &overlapped, &n, 1);
            if (result == TELVO_SUCCESS && n == 1) std::printf("frame 0x%x\n", frame.id);
            else std::printf("canGetOverlappedResult failed: 0x%x (%d records)\n", result, n);
            std::fflush(stdout);
        };
        if (command != "read-after-exit") {
            start();
            if (result != TELVO_IO_PENDING) return fail("overlapped canRead", result);
            CanStatusInfo info{};
            if (command == "read-status-elsewhere" && (result = canStatus(h, &info)) != TELVO_SUCCESS)
                return fail("canStatus", result);
            std::printf("ready\n");
            std::fflush(stdout);
            std::thread(finish).join();
        } else {
            std::thread(start).join();
            if (result != TELVO_IO_PENDING) return fail("overlapped canRead", result);
            std::printf("ready\n");
            std::fflush(stdout);
            finish();
        }
        if (result != TELVO_SUCCESS) return 1;
    } else if (command == "timed-read") {
        int32_t ids = CAN_ID_STD_MAX + 1;
        if ((result = canIdRegionAdd(h, 0, &ids)) != TELVO_SUCCESS) return fail("canIdRegionAdd", result);
        if (!catch_go()) return fail("pipe", 0);
        std::printf("ready\n");
        std::fflush(stdout);
        if (!wait_for_go()) return 3;
        static CanFrame frame;
        static OVERLAPPED overlapped{};
        int32_t n = 1;
        result = canRead(h, &frame, &n, &overlapped);
        if (result != TELVO_IO_PENDING && result != TELVO_SUCCESS) return fail("overlapped canRead", result);
        // The program's own wait with a time limit: it asks for the result without waiting until
        // its deadline (the library's waiting form has no limit of its own).
        const auto unfinished = [&] { return result == TELVO_IO_PENDING || result == TELVO_IO_INCOMPLETE; };
        k719_test::eventually([&] {
            if (unfinished()) result = canGetOverlappedResult(h, &overlapped, &n, 0);
            return !unfinished();
        }, std::chrono::milliseconds(count));
        if (unfinished())
            std::printf("read waited %d ms\n", count);
        else
            std::printf("read done\n");
        std::fflush(stdout);
        std::_Exit(0);  // nothing more for a host that may not answer
    } else if (command == "write-past-stop") {
        int32_t timeout = 2000;
        if ((result = canIoctl(h, CANCMD_SET_RX_TIMEOUT, &timeout)) != TELVO_SUCCESS) return fail("canIoctl", result);
        if ((result = canIdAdd(h, 0x100)) != TELVO_SUCCESS) return fail("canIdAdd", result);
        if (!catch_go()) return fail("pipe", 0);
        std::printf("ready\n");
        std::fflush(stdout);
        if (!wait_for_go()) return 3;
        // The frame the test had sent reaches this handle's queue a moment after the other
        // receiver's; nothing tells a program of a queued frame without taking it.
        uint32_t queued = 0;
        k719_test::eventually([&] {
            result = canIoctl(h, CANCMD_GET_RX_COUNT, &queued);
            return result != TELVO_SUCCESS || queued != 0;
        }, std::chrono::seconds(60));
        if (result != TELVO_SUCCESS) return fail("canIoctl", result);
        std::printf("queued %u\n", queued);
        std::fflush(stdout);
        for (uint32_t id : {0x2A0u, 0x2A1u}) {
            if (!wait_for_go()) return 3;
            CanFrame frame{};
            frame.id = id;
            frame.len = 1;
            int32_t n = 1;
            result = canWrite(h, &frame, &n, nullptr);
            std::printf("write 0x%x count %d\n", result, n);
            std::fflush(stdout);
            // The records of a read that was given up are the program's again once it returns.
            auto frames = std::make_unique<CanFrame[]>(4);
            n = 4;
            result = canRead(h, frames.get(), &n, nullptr);
            if (n > 0)
                std::printf("read 0x%x count %d id 0x%x\n", result, n, frames[0].id);
            else
                std::printf("read 0x%x count %d\n", result, n);
            std::fflush(stdout);
        }
    } else if (command == "hold-read") {
        int32_t ids = CAN_ID_STD_MAX + 1;
        if ((result = canIdRegionAdd(h, 0, &ids)) != TELVO_SUCCESS) return fail("canIdRegionAdd", result);
        static CanFrame frames[4];
        static OVERLAPPED overlapped{};
        int32_t n = 4;
        result = canRead(h, frames, &n, &overlapped);
        if (result != TELVO_IO_PENDING) return fail("overlapped canRead", result);
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    } else {
        return 2;
    }
    canClose(h);
    std::fflush(stdout);
    return 0;
}
