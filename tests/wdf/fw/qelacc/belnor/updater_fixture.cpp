/*
 * Runs the updater in-process against a simulated machine and gathers what it did into an Outcome.
 * UpdaterTest::run installs a boot hook that builds the machine and routes the debug commands of
 * both nets to one FlashModel, then calls updater_main with a hooked API table and captured
 * console. The hooks reach the current run through g_hooks, so runs must not overlap. SetUp has to
 * attach the library module before a run, and TearDown detaches it. SmallImages supplies a table
 * of short images that a run can take instead of the carried ones.
 */
#include "updater_fixture.h"

#include <cstring>

namespace belnor_test {
namespace {

constexpr uint32_t kDebugCommand = 10;  // the controller command that carries CanDebugCommand
constexpr int32_t kNotImplemented = static_cast<int32_t>(0xC0000002u);

// What the API table of a run reaches besides the library.
struct Hooks {
    StatusHook status;
    int status_calls = 0;
    std::vector<uint32_t> opened_nets;
    size_t closes = 0;
    std::vector<uint32_t> sleeps;
};
// The API table holds plain functions that carry no context, so they find their run here; it is
// null outside the updater_main call.
Hooks *g_hooks = nullptr;

uint32_t hooked_open(uint32_t net, uint32_t mode, int32_t tx, int32_t rx, int32_t txt, int32_t rxt, CAN_HANDLE *h) {
    g_hooks->opened_nets.push_back(net);
    EXPECT_EQ(mode, CAN_MODE_FD);
    EXPECT_EQ(tx, 2);
    EXPECT_EQ(rx, 2);
    EXPECT_EQ(txt, 1000);
    EXPECT_EQ(rxt, 1000);
    return canOpen(net, mode, tx, rx, txt, rxt, h);
}

// The real call comes first, so a hook sees the zero-based call index, the filled info, which it
// may alter, and the real result, which its return value replaces.
uint32_t hooked_status(CAN_HANDLE h, CanStatusInfo *info) {
    const uint32_t result = canStatus(h, info);
    const int call = g_hooks->status_calls++;
    return g_hooks->status ? g_hooks->status(call, info, result) : result;
}

uint32_t hooked_close(CAN_HANDLE h) {
    ++g_hooks->closes;
    return canClose(h);
}

// Nothing waits: the requested time is just recorded, which keeps runs fast.
void record_sleep(uint32_t ms) { g_hooks->sleeps.push_back(ms); }

const belnor::TelvoApi kHookedApi = {hooked_open, hooked_status, canIoctl, canFormatError, hooked_close};

void *library_instance() { return reinterpret_cast<void *>(&DllMain); }

}  // namespace

// Images shrink from 0x100000 to 0x1000 bytes, that is from 4096 flash pages of 256 bytes to 16.
// The table points into images_, so those vectors must stay alive and unresized while it is used.
SmallImages::SmallImages() {
    table_ = belnor::firmware_image_table();
    for (int i = 0; i < kImageCount; ++i) {
        belnor::ImageRecipe recipe = belnor::kImageRecipes[static_cast<size_t>(i)];
        recipe.length = 0x1000;
        recipe.used = 0xC00;
        images_[i] = belnor::make_firmware_image(recipe);
        table_.entries[i].image = images_[i].data();
        table_.entries[i].length = static_cast<int32_t>(images_[i].size());
    }
}

void UpdaterTest::SetUp() {
    ASSERT_TRUE(
        sim::win32::attach_module(library_instance(), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain)));
}

void UpdaterTest::TearDown() {
    sim::win32::detach_module(library_instance());
    EXPECT_EQ(sim::win32::open_handles(), 0u);
    sim::win32::set_boot_hook(nullptr);
}

Outcome UpdaterTest::run(const std::vector<std::string> &args, const std::string &input, const Board &board,
                     const FirmwareImageTable *images, const std::function<void(FlashModel &)> &faults,
                     StatusHook status) {
    FlashModel model(board.flash);
    if (faults) faults(model);

    qelcan_fixture::MachineLayout layout;
    qelcan_fixture::CardLayout card;
    card.nets = {board.fd_net_features, qelcan_fixture::kClassicNet};
    card.board_id = board.id;
    card.hw_build = board.hw_build;
    // The packed version splits into 4, 4 and 8 bits: 0x100C gives 1.0.12.
    card.fw_major = board.firmware >> 12;
    card.fw_minor = (board.firmware >> 8) & 0xF;
    card.fw_build = board.firmware & 0xFF;
    layout.cards = {card};
    bool booted = false;
    // The hook captures locals of this function by reference, so it is cleared before returning.
    sim::win32::set_boot_hook([&] {
        booted = qelcan_fixture::boot(layout);
        if (!booted) return;
        for (uint32_t net = 0; net < 2; ++net) {
            qelcan_fixture::set_controller_commands(
                net, [&model](uint32_t command, void *in, uint32_t in_len, void *out, uint32_t *out_len) -> int32_t {
                    if (command != kDebugCommand) return kNotImplemented;
                    EXPECT_EQ(in_len, sizeof(CanDebugCommand));
                    CanDebugCommand record;
                    std::memcpy(&record, in, sizeof record);
                    const int32_t result = model.command(&record);
                    // The record goes back to the caller even when the model returns an error
                    // status.
                    std::memcpy(out, &record, sizeof record);
                    *out_len = sizeof record;
                    return result;
                });
        }
    });

    Hooks hooks;
    hooks.status = std::move(status);
    g_hooks = &hooks;
    Capture out;
    Input in(input);
    std::vector<std::string> argv_text = {"belnor"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // Pointers are taken once argv_text is complete, because growing it could move the strings.
    // The closing null is not counted in argc.
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const belnor::Environment env{&kHookedApi, {out.file(), in.file(), record_sleep},
                                  images ? images : &belnor::firmware_image_table()};

    Outcome r;
    r.exit_code = belnor::updater_main(static_cast<int>(argv_text.size()), argv.data(), env);
    g_hooks = nullptr;
    r.text = out.text();
    r.sleeps = hooks.sleeps;
    r.opened_nets = hooks.opened_nets;
    r.closes = hooks.closes;
    r.flash_log = model.log();
    r.flash = model.flash();
    r.erased = model.erased_sectors();
    r.page_buffers = model.page_buffers();
    // Open files are counted before shutdown, while the machine still exists, and the command
    // handlers are removed because they refer to the local model.
    if (booted) {
        r.open_files = qelcan_fixture::open_files(0);
        qelcan_fixture::set_controller_commands(0, nullptr);
        qelcan_fixture::set_controller_commands(1, nullptr);
    }
    if (qelcan_fixture::booted()) qelcan_fixture::shutdown();
    sim::win32::set_boot_hook(nullptr);
    return r;
}

}  // namespace belnor_test
