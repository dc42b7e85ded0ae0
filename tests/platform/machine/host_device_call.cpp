// A program of the machine host's tests that makes one overlapped device-control request through
// its platform's file API and waits for the request's event, as a program that does not ask the
// platform for the result does.
//
//   host_device_call PATH   opens PATH for overlapped requests, sends one request with 16 bytes
//                           of output, waits for its event at most 20 s and prints
//                           "done BYTES 0xFIRST" or what went wrong
#include <windows.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    HANDLE device = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("open failed: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned char output[16] = {};
    if (DeviceIoControl(device, 0x222000, nullptr, 0, output, sizeof output, nullptr, &overlapped) ||
        GetLastError() != ERROR_IO_PENDING) {
        std::printf("not pending: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    if (WaitForSingleObject(overlapped.hEvent, 20000) != WAIT_OBJECT_0) {
        std::printf("no completion\n");
        return 1;
    }
    DWORD bytes = 0;
    if (!GetOverlappedResult(device, &overlapped, &bytes, FALSE)) {
        std::printf("failed: %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("done %lu 0x%02x\n", static_cast<unsigned long>(bytes), output[0]);
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
    return 0;
}
