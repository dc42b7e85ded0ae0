// The applications' round trip through the API library that the whole-stack benchmarks time: a
// canWrite of numbered frames on one handle, then canRead or canTake on another until as many
// frames have come back.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "telvo.h"

namespace k719_bench {

// `count` classic frames of eight bytes, their identifiers counting from 0x100 (modulo 256).
std::vector<CanFrame> numbered_frames(size_t count);

// canWrite of every frame of `out`; false, with the run skipped, when it failed or sent fewer.
bool write_frames(benchmark::State &state, CAN_HANDLE writer, std::vector<CanFrame> &out);

enum class Receive { read, take };
// canRead or canTake into `in` until it is full; false, with the run skipped, when a call failed.
bool receive_frames(benchmark::State &state, CAN_HANDLE reader, std::vector<CanFrame> &in, Receive how);

}  // namespace k719_bench
