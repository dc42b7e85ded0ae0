// A machine with the test driver and boards, in a fresh state directory per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/machine.h"
#include "k719sim/wdf_control.h"
#include "pnp_test_driver.h"

namespace pnp_test {

inline constexpr char16_t kTestService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pnptest";

class BoardMachineTest : public ::testing::Test {
protected:
    void TearDown() override { sim::machine::uninstall(); }

    // Boots a machine with the test driver and these boards.
    NTSTATUS boot(std::vector<sim::machine::BoardSlot> boards = {sim::machine::BoardSlot{}}, const Options &options = {},
                  uint32_t dma_offset = 0) {
        reset(options);
        sim::machine::Config config;
        config.driver_entry = driver_entry;
        config.service_path = kTestService;
        config.boards = std::move(boards);
        config.dma_offset = dma_offset;
        sim::machine::install(std::move(config));
        return sim::machine::boot();
    }

    static std::vector<std::string> events() { return observed().take_events(); }

    k719_test::TempStateDir dir_;
};

}  // namespace pnp_test
