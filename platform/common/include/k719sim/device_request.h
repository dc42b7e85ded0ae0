// A device-control request as a user-mode call hands it on: to the I/O manager of the machine
// booted in the process, or to the machine host that holds the machine.
#pragma once

#include <cstdint>

namespace sim::io {

// The status of a request that goes on after the call returns; its completion routine follows.
constexpr int32_t kStatusPending = 0x00000103;

using CompletionRoutine = void (*)(void *context, int32_t status, uint64_t information);

struct DeviceRequest {
    uint32_t code = 0;
    const void *input = nullptr;
    uint32_t input_length = 0;
    void *output = nullptr;  // receives at most output_length bytes, only when the request succeeds
    uint32_t output_length = 0;
    const void *tag = nullptr;  // identifies the request for cancel (the caller's overlapped record)
    bool overlapped = false;    // the caller goes on while the request is pending (a host link's)
    CompletionRoutine completion = nullptr;
    void *context = nullptr;
};

}  // namespace sim::io
