// The updater over the whole stack: the API library, the driver's dispatcher and nucleus, and
// the controller double of the card fixture, whose debug commands reach a FlashModel. Each
// run() boots a machine with the board the test describes and shuts it down afterwards.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "console_capture.h"
#include "firmware_images.h"
#include "flash_model.h"
#include "image_builder.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "telvo.h"
#include "updater.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace belnor_test {

using belnor::FirmwareImageTable;
using belnor::kImageCount;

// The board the updater finds on net 0 (CAN FD) and net 1 (classic CAN) of card 0.
struct Board {
    const char *id = "CAN_PCIE719";
    uint32_t hw_build = 30;      // FPGA type: the low byte of the hardware version
    uint16_t firmware = 0x100C;  // 1.0.12
    uint32_t fd_net_features = qelcan_fixture::kFdNet;
    FlashBoard flash;
};

// A status request the test changes after the library answered it: the call (0 first) and the
// record; gives the result the updater sees.
using StatusHook = std::function<uint32_t(int call, CanStatusInfo *info, uint32_t result)>;

struct Outcome {
    int exit_code = 0;
    std::string text;
    std::vector<uint32_t> sleeps;
    std::vector<uint32_t> opened_nets;
    size_t closes = 0;
    std::vector<Logged> flash_log;
    std::vector<uint8_t> flash;
    std::vector<uint32_t> erased;
    size_t open_files = 0;      // of the card, after the run
    bool page_buffers = false;  // the driver's page buffers, after the run
};

// Three images of 4 KiB with the carried table's patterns and ids: quick to program.
class SmallImages {
public:
    SmallImages();
    const FirmwareImageTable &table() const { return table_; }
    FirmwareImageTable &table() { return table_; }
    const std::vector<uint8_t> &image(int i) const { return images_[static_cast<size_t>(i)]; }

private:
    std::vector<uint8_t> images_[kImageCount];
    FirmwareImageTable table_{};
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the program with the arguments after its name and `input` as what the user types.
    Outcome run(const std::vector<std::string> &args, const std::string &input = "", const Board &board = {},
            const FirmwareImageTable *images = nullptr, const std::function<void(FlashModel &)> &faults = {},
            StatusHook status = {});

    k719_test::TempStateDir dir_;
};

}  // namespace belnor_test
