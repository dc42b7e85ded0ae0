// Test fixture pieces: a fresh machine state directory per test.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "k719sim/state_dir.h"

namespace k719_test {

// Points the process at an empty state directory while it lives: a private one (mode 0700), as
// the machine makes it.
class TempStateDir {
public:
    TempStateDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("k719-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directory(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        sim::set_state_dir(path_);
    }
    ~TempStateDir() {
        sim::set_state_dir({});
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempStateDir(const TempStateDir &) = delete;
    TempStateDir &operator=(const TempStateDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace k719_test
