// The two handles of the API benchmarks' round trip: a writer on net 0 and a reader of every
// standard identifier on net 1, both at 500 kbit/s, opened through the API library on the machine
// booted in the benchmark's process or on a machine host, and closed when the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "k719_test/temp_machine.h"
#include "telvo.h"

namespace qelacc_bench {

class ApiNets {
public:
    // Without `host_dir`, boots the machine in this process (bench_board.h's board) in a state
    // directory of its own; with it, reaches the machine host of that state directory (none when
    // it is empty). `read_timeout_ms` is the reader's (0: none).
    explicit ApiNets(std::optional<std::filesystem::path> host_dir = std::nullopt, int32_t read_timeout_ms = 0);
    ~ApiNets();
    ApiNets(const ApiNets &) = delete;
    ApiNets &operator=(const ApiNets &) = delete;

    bool ok() const { return ok_; }
    CAN_HANDLE writer() const { return writer_; }
    CAN_HANDLE reader() const { return reader_; }

private:
    const bool host_;
    std::unique_ptr<k719_test::TempStateDir> dir_;
    CAN_HANDLE writer_ = CAN_INVALID_HANDLE, reader_ = CAN_INVALID_HANDLE;
    bool attached_ = false;
    bool ok_ = false;
};

}  // namespace qelacc_bench
