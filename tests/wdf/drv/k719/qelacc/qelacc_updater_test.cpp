// The firmware updater programs a board's configuration flash through the whole system: the
// API library, the driver on the simulated machine (frame, nucleus, controller dispatcher, the
// debug commands) and the board's serial flash, which is read back afterwards.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console_capture.h"
#include "image_builder.h"
#include "k719_test/temp_machine.h"
#include "k719sim/event_log.h"
#include "k719sim/win32_control.h"
#include "qelacc_updater_machine.h"
#include "updater.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {

void *library_instance() { return reinterpret_cast<void *>(&DllMain); }

std::vector<uint32_t> g_sleeps;
void record_sleep(uint32_t ms) { g_sleeps.push_back(ms); }

// The carried table with images of three 64 KB sectors: configuration frames in the first
// 2 KB, the version marker at the end, erased flash between them, so the middle sector is blank.
class ThreeSectorImages {
public:
    static constexpr uint32_t kLength = 0x30000;
    ThreeSectorImages() {
        table_ = belnor::firmware_image_table();
        for (int i = 0; i < belnor::kImageCount; ++i) {
            belnor::ImageRecipe recipe = belnor::kImageRecipes[static_cast<size_t>(i)];
            recipe.length = kLength;
            recipe.used = 0x800;
            images_[i] = belnor::make_firmware_image(recipe);
            table_.entries[i].image = images_[i].data();
            table_.entries[i].length = static_cast<int32_t>(images_[i].size());
        }
    }
    const belnor::FirmwareImageTable &table() const { return table_; }
    const std::vector<uint8_t> &image(int i) const { return images_[i]; }

private:
    std::vector<uint8_t> images_[belnor::kImageCount];
    belnor::FirmwareImageTable table_{};
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        updater_e2e::set_up();
        g_sleeps.clear();
        ASSERT_TRUE(
            sim::win32::attach_module(library_instance(), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain)));
    }
    void TearDown() override {
        sim::win32::detach_module(library_instance());
        EXPECT_EQ(sim::win32::open_handles(), 0u);
        EXPECT_TRUE(updater_e2e::tear_down()) << "the driver gave back all its pool";
    }

    int run_updater(const belnor::FirmwareImageTable &images, std::string *text) {
        belnor_test::Capture out;
        belnor_test::Input in("");
        char name[] = "belnor", force[] = "-f", net[] = "0";
        char *argv[] = {name, force, net, nullptr};
        const belnor::Environment env{&belnor::kTelvoApi, {out.file(), in.file(), record_sleep}, &images};
        const int code = belnor::updater_main(3, argv, env);
        *text = out.text();
        return code;
    }

    k719_test::TempStateDir dir_;
};

TEST_F(UpdaterTest, ProgramsTheImageAndLeavesNothingOfTheOldOne) {
    using namespace updater_e2e;
    ASSERT_TRUE(boot());
    ASSERT_EQ(fpga_type(), 30);
    const ThreeSectorImages images;
    const std::vector<uint8_t> info_before = flash(info_address(), info_size());
    ASSERT_TRUE(plant(0x00400, 0x10));
    ASSERT_TRUE(plant(0x18000, 0x20));  // inside the image's blank sector
    ASSERT_TRUE(plant(0x2F000, 0x30));
    ASSERT_TRUE(plant(0x30000, 0x40));  // past the image
    // One read-back of the sixth page shows a wrong bit: its commit fails once and is repeated.
    inject_read_error(0x500 + 9, 0x01);

    std::string text;
    EXPECT_EQ(run_updater(images.table(), &text), 0) << text;
    EXPECT_NE(text.find("* 196608 Bytes flashed *"), std::string::npos) << text;
    EXPECT_NE(text.find("196608(0x30000) Bytes flashed\n"), std::string::npos);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{1000}) << "one repeated commit";

    // The image for the board's family and FPGA type is in the flash, every byte of it.
    int chosen = -1;
    for (int i = 0; i < belnor::kImageCount; ++i) {
        const belnor::FirmwareImageEntry &e = images.table().entries[i];
        if (e.hardware_id == 30 && e.card_pattern && std::strcmp(e.card_pattern, "719") == 0) chosen = i;
    }
    ASSERT_GE(chosen, 0);
    const auto programmed = flash(0, ThreeSectorImages::kLength);
    const auto &want = images.image(chosen);
    ASSERT_EQ(programmed.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < want.size(); ++i) differ += programmed[i] != want[i];
    EXPECT_EQ(differ, 0u);
    // Past the image the flash is as it was, the information block included.
    const auto after = flash(0x30000, 256);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(after[i], planted(0x40, i)) << i;
    EXPECT_EQ(flash(info_address(), info_size()), info_before);
}

TEST_F(UpdaterTest, BoardThatNeedsANewerUpdaterIsRefusedAtTheStart) {
    using namespace updater_e2e;
    ASSERT_TRUE(boot(2));
    const ThreeSectorImages images;
    const auto before = raw_flash();
    std::string text;
    EXPECT_EQ(run_updater(images.table(), &text), belnor::kExitEnter);
    EXPECT_NE(text.find("Entering flash-mode returned with 0x32"), std::string::npos) << text;
    EXPECT_NE(text.find("New update tool version required."), std::string::npos);
    EXPECT_EQ(raw_flash(), before);
}

// A flash whose file cannot take the image acts as write-protected flash: the driver's read-back
// of the first page fails, the updater gives up after its retries, and the machine's event log
// says why. The file is never replaced by something else.
TEST_F(UpdaterTest, FlashFileThatCannotBeSavedFailsTheUpdate) {
    struct Case {
        const char *name;
        void (*prepare)(const std::filesystem::path &dir);  // makes the file unusable
        const char *logged;                                // in the event-log entry
    };
    const Case cases[] = {
        {"save fails", [](const std::filesystem::path &dir) { std::ofstream(dir / "disk"); }, "cannot save flash file"},
        {"wrong size",
         [](const std::filesystem::path &dir) {
             std::filesystem::create_directories(dir / "disk");
             std::ofstream(dir / "disk" / "board0.flash") << std::string(100, 'x');
         },
         "100 bytes, not 2097152"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        using namespace updater_e2e;
        const std::filesystem::path dir = dir_.path() / c.name;
        std::filesystem::create_directories(dir);
        c.prepare(dir);
        sim::eventlog::clear();
        ASSERT_TRUE(boot(1, std::string(c.name) + "/disk/board0.flash"));
        const ThreeSectorImages images;
        g_sleeps.clear();
        std::string text;
        EXPECT_EQ(run_updater(images.table(), &text), belnor::kExitProgram);
        EXPECT_NE(text.find("Programming flash returned with error 0x1f"), std::string::npos) << text;
        EXPECT_EQ(g_sleeps.size(), 11u) << "a pause after each of the 11 attempts";
        const auto events = machine_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].find(c.logged), std::string::npos) << events[0];
        if (std::filesystem::is_regular_file(dir / "disk")) {
            EXPECT_EQ(std::filesystem::file_size(dir / "disk"), 0u);
        } else {
            EXPECT_EQ(std::filesystem::file_size(dir / "disk" / "board0.flash"), 100u) << "the file is kept";
        }
    }
}

}  // namespace
