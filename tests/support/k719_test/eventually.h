// Waits for what another thread brings about: polls `condition` until it holds, and gives up
// after a bound generous enough for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace k719_test {

// False when `limit` passed before `condition` held.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace k719_test
