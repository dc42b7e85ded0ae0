// A board's device through the plug-and-play and power sequence of the machine: first start,
// sleep states, rebalance, surprise removal, failed starts and returns, shutdown.
#include "board_machine_fixture.h"
#include "k719sim/bus_control.h"
#include "k719sim/io_bridge.h"
#include "k719sim/io_control.h"
#include "k719sim/pnp_control.h"

namespace pnp_test {
namespace {

using Events = std::vector<std::string>;

// Each call of events() hands over only what was recorded since the call before, so the second
// list here holds the shutdown's callbacks alone.
TEST_F(BoardMachineTest, FirstStartPreparesTheBoardAndEntersD0InOrderAndShutdownRemovesIt) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_EQ(events(), (Events{"prepare", "d0entry D3Final", "enable", "post D3Final"}));
    WDFDEVICE device = sim::machine::board_device(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(sim::machine::board_status(0), STATUS_SUCCESS);
    EXPECT_EQ(sim::wdf::device_power_state(device), WdfPowerDeviceD0);
    EXPECT_TRUE(sim::io::device_working(device));
    // One window mapping and one ring buffer exist while the board runs. Both counts must be back
    // at 0 after shutdown, which shows that the release callback gave up what preparation took.
    EXPECT_EQ(sim::bus::io_mappings(), 1u);
    EXPECT_EQ(sim::bus::common_buffers(), 1u);

    sim::machine::shutdown();
    // The way down mirrors the way up: interrupts go off before the device leaves D0, the hardware
    // is released after that, and "cleanup" comes last because it marks the deletion of the device
    // object.
    EXPECT_EQ(events(), (Events{"pre D3Final", "disable", "d0exit D3Final", "release", "cleanup"}));
    EXPECT_EQ(sim::bus::io_mappings(), 0u);
    EXPECT_EQ(sim::bus::common_buffers(), 0u);
}

TEST_F(BoardMachineTest, TheDriverFindsTheBoardsPciIdentityThroughTheBusInterface) {
    sim::machine::BoardSlot slot;
    // A subsystem number of its own shows that the value travels from the slot through
    // configuration space to the driver.
    slot.board.pci.subsystem = 0x0720;
    ASSERT_EQ(boot({slot}), STATUS_SUCCESS);
    Observed &o = observed();
    std::lock_guard<std::mutex> guard(o.lock);
    EXPECT_EQ(o.vendor, sim::board::kMakerVendorId);
    EXPECT_EQ(o.device, 0x0719);
    EXPECT_EQ(o.subsystem, 0x0720);
    // The dword at offset 0x08 has the revision in its lowest byte and the class codes above it,
    // so 0x0C0900xx shifted right by 16 gives 0x0C09.
    EXPECT_EQ(o.class_dword >> 16, 0x0C09u) << "base class and sub-class in the upper half";
}

TEST_F(BoardMachineTest, SleepLeavesD0ForTheTargetAndWakingReturnsFromIt) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    // Throws away the events of the first start, so that each list below covers one transition.
    events();
    WDFDEVICE device = sim::machine::board_device(0);
    // The names are those that the driver's state_name() gives. An event carries the target state
    // on the way down and the previous state on the way up, so both lists of a round use the same
    // name.
    const std::pair<WDF_POWER_DEVICE_STATE, const char *> targets[] = {{WdfPowerDeviceD1, "D1"},
                                                                        {WdfPowerDeviceD2, "D2"},
                                                                        {WdfPowerDeviceD3, "D3"},
                                                                        {WdfPowerDevicePrepareForHibernation, "Hibernate"}};
    for (const auto &[target, name] : targets) {
        SCOPED_TRACE(name);
        ASSERT_EQ(sim::machine::suspend(target), STATUS_SUCCESS);
        EXPECT_TRUE(sim::machine::suspended());
        EXPECT_EQ(events(), (Events{std::string("pre ") + name, "disable", std::string("d0exit ") + name}));
        EXPECT_EQ(sim::wdf::device_power_state(device), target);
        EXPECT_FALSE(sim::io::device_working(device));
        // The refused call must not run callbacks either: the next events() expects the wake
        // sequence alone.
        EXPECT_EQ(sim::machine::suspend(target), STATUS_INVALID_DEVICE_STATE) << "asleep already";
        ASSERT_EQ(sim::machine::resume(), STATUS_SUCCESS);
        EXPECT_EQ(events(), (Events{std::string("d0entry ") + name, "enable", std::string("post ") + name}));
        EXPECT_EQ(sim::wdf::device_power_state(device), WdfPowerDeviceD0);
        EXPECT_TRUE(sim::io::device_working(device));
    }
    // The machine is awake again here, so the refusal comes from the target: D0 is no sleep state.
    EXPECT_EQ(sim::machine::suspend(WdfPowerDeviceD0), STATUS_INVALID_PARAMETER);
}

TEST_F(BoardMachineTest, AShutdownWhileAsleepWakesTheDeviceFirst) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    ASSERT_EQ(sim::machine::suspend(), STATUS_SUCCESS);
    events();
    sim::machine::shutdown();
    // Removal starts from D0, so the sleeping device first completes a full return from D3, the
    // state that suspend() uses without an argument. Only then does the descent to D3Final begin.
    EXPECT_EQ(events(), (Events{"d0entry D3", "enable", "post D3", "pre D3Final", "disable", "d0exit D3Final", "release",
                                "cleanup"}));
}

TEST_F(BoardMachineTest, ARebalanceStopsTheDeviceAndStartsItWithTheMovedWindow) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    events();
    // The window's address before the move, read again below to show that the board has left it.
    const uint64_t old_window = 0xF0000000;
    ASSERT_EQ(sim::machine::rebalance(0, 0xE0000000), STATUS_SUCCESS);
    // No "cleanup" appears because the device object and its card outlive a rebalance. Preparation
    // therefore runs a second time on the same card and depends on release having cleared the
    // window pointer.
    EXPECT_EQ(events(), (Events{"pre D3Final", "disable", "d0exit D3Final", "release", "prepare", "d0entry D3Final",
                                "enable", "post D3Final"}));
    WDFDEVICE device = sim::machine::board_device(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(sim::wdf::device_power_state(device), WdfPowerDeviceD0);
    // The driver mapped the new window: its registers answer there, the old address is empty.
    PUCHAR window = card_window(device);
    // The register is big-endian, so the raw little-endian read is swapped before the comparison.
    EXPECT_EQ(RtlUlongByteSwap(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(window))), sim::board::kFamilyProbeWord);
    PHYSICAL_ADDRESS old;
    old.QuadPart = static_cast<LONGLONG>(old_window);
    // The test maps the old address itself, since the driver gave up its own mapping there during
    // release.
    auto *stale = static_cast<PULONG>(MmMapIoSpace(old, 4, MmNonCached));
    EXPECT_EQ(READ_REGISTER_ULONG(stale), 0xFFFFFFFFu) << "nothing decodes the old window";
    MmUnmapIoSpace(stale, 4);
    uint8_t bar[4];
    sim::machine::board(0)->pci_config_read(0x10, bar);
    // Configuration space is little-endian: byte 3 of BAR0 holds address bits 24 to 31, which are
    // 0xE0 for 0xE0000000. The flag bits sit in byte 0 and do not disturb the check.
    EXPECT_EQ(bar[3], 0xE0) << "the bus wrote the new address into BAR0";
}

TEST_F(BoardMachineTest, ASurpriseRemovalPowersDownReleasesAndDeletesTheDeviceAfterItsLastClose) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    WDFDEVICE device = sim::machine::board_device(0);
    // The driver creates no symbolic link, so the test makes one to the name that the first device
    // after a reset gets, PNP0.
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\PNPTEST");
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\PNP0");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    sim::io::File *file = nullptr;
    ASSERT_EQ(sim::io::open_file(u"\\??\\PNPTEST", 0xC0000000u, &file), STATUS_SUCCESS);
    events();

    sim::machine::surprise_remove(0);
    // The device is powered down before the surprise callback runs, and release follows it.
    // "cleanup" is still missing because the open file keeps the device object alive.
    EXPECT_EQ(events(), (Events{"pre D3Final", "disable", "d0exit D3Final", "surprise", "release"}));
    EXPECT_EQ(sim::machine::board_device(0), nullptr);
    // The handle taken before the removal is still valid here for the same reason, although the
    // slot no longer reports a device.
    EXPECT_EQ(sim::wdf::device_phase(device), sim::wdf::DevicePhase::surprise_removed);
    EXPECT_EQ(sim::machine::board(0)->mmio_read(0, 4), 0xFFFFFFFFu) << "the pulled board reads all ones";
    sim::io::File *second = nullptr;
    EXPECT_EQ(sim::io::open_file(u"\\??\\PNPTEST", 0xC0000000u, &second), static_cast<int32_t>(STATUS_NO_SUCH_DEVICE))
        << "no new file on a device whose removal waits for its last close";

    sim::io::close_handle(file);
    // The deletion follows from the close, and its event is read only after drain() has returned.
    sim::wdf::drain();
    EXPECT_EQ(events(), (Events{"cleanup"})) << "deleted once its last file was closed";
    IoDeleteSymbolicLink(&link);
}

TEST_F(BoardMachineTest, ASurpriseRemovalWithoutOpenFilesDeletesTheDeviceAtOnce) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    events();
    sim::machine::surprise_remove(0);
    EXPECT_EQ(events(), (Events{"pre D3Final", "disable", "d0exit D3Final", "surprise", "release", "cleanup"}));
    sim::machine::shutdown();
    EXPECT_EQ(events(), Events{}) << "nothing more to remove";
}

// The undo covers just the steps that were reached. A failed preparation is still followed by
// release, but there is no D0 exit without a D0 entry, and a failure after interrupts were enabled
// also disables them, without the "pre" callback.
TEST_F(BoardMachineTest, AFailedStartUndoesWhatRanAndRemovesTheDevice) {
    struct Case {
        const char *name;
        Options options;
        Events expected;
    } cases[] = {
        {"prepare hardware", Options{.prepare_status = STATUS_NO_SUCH_DEVICE}, {"prepare", "release", "cleanup"}},
        {"entry after interrupts enabled", Options{.post_status = STATUS_DEVICE_CONFIGURATION_ERROR},
         {"prepare", "d0entry D3Final", "enable", "post D3Final", "disable", "d0exit D3Final", "release", "cleanup"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets one failing status. The second leaves prepare_status at success, so
        // post_status is the one expected from the board.
        const NTSTATUS expected = c.options.prepare_status != STATUS_SUCCESS ? c.options.prepare_status : c.options.post_status;
        EXPECT_EQ(boot({sim::machine::BoardSlot{}}, c.options), STATUS_SUCCESS) << "the driver itself started";
        EXPECT_EQ(events(), c.expected);
        EXPECT_EQ(sim::machine::board_status(0), expected);
        EXPECT_EQ(sim::machine::board_device(0), nullptr);
        EXPECT_EQ(sim::bus::io_mappings(), 0u);
        // Takes the machine down so that the next case boots a fresh one.
        sim::machine::uninstall();
    }
}

TEST_F(BoardMachineTest, AFailedReturnFromSleepReleasesTheHardwareAndRemovesTheDevice) {
    // The driver applies this status only when the previous state is not D3Final, so the first
    // start succeeds and the failure waits for resume().
    ASSERT_EQ(boot({sim::machine::BoardSlot{}}, Options{.resume_entry_status = STATUS_ADAPTER_HARDWARE_ERROR}), STATUS_SUCCESS);
    ASSERT_EQ(sim::machine::suspend(WdfPowerDeviceD3), STATUS_SUCCESS);
    events();
    EXPECT_EQ(sim::machine::resume(), STATUS_ADAPTER_HARDWARE_ERROR);
    // The entry failed before interrupts were enabled, so neither "disable" nor "d0exit" is
    // expected, only the release and the deletion.
    EXPECT_EQ(events(), (Events{"d0entry D3", "release", "cleanup"}));
    EXPECT_EQ(sim::machine::board_device(0), nullptr);
    EXPECT_EQ(sim::machine::board_status(0), STATUS_ADAPTER_HARDWARE_ERROR);
}

TEST_F(BoardMachineTest, WithoutADriverTheBoardsSitOnTheBusWithoutDevices) {
    reset();
    sim::machine::Config config;
    config.boards = {sim::machine::BoardSlot{}, sim::machine::BoardSlot{}};
    // No driver_entry is set in this configuration. The boards are still created and reachable by
    // index, but no device stands on them.
    sim::machine::install(config);
    ASSERT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    EXPECT_EQ(sim::machine::board_count(), 2u);
    ASSERT_NE(sim::machine::board(1), nullptr);
    EXPECT_EQ(sim::machine::board_device(0), nullptr);
    // The slots name no flash file, so each board gets one of its own by index in the test's
    // directory.
    EXPECT_EQ(sim::machine::board(0)->config().flash_file, dir_.path() / "board0.flash");
    EXPECT_EQ(sim::machine::board(1)->config().flash_file, dir_.path() / "board1.flash");
    EXPECT_EQ(events(), Events{});
}

}  // namespace
}  // namespace pnp_test
