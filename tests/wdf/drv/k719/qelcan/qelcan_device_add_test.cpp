// Device add through the machine: card numbers, base nets and device names, registry values,
// the device's access and queue, and the reports of each failing step.
#include <wdmsec.h>

#include "frame_machine.h"
#include "k719sim/io_control.h"
#include "k719sim/pnp_control.h"
#include "qelcan_event_log.h"
#include "qelcan_globals.h"
#include "qelcan_pnp.h"

namespace frame_test {
namespace {

using sim::machine::BoardSlot;

// Three boards without stored settings take indexes 0, 1 and 2 and base nets 0, 8 and 16. The
// device name carries the base net in hexadecimal, hence CAN10 for net 16.
TEST_F(FrameMachineTest, EachBoardGetsTheNextCardIndexItsBaseNetAndDeviceName) {
    ASSERT_EQ(boot({BoardSlot{}, BoardSlot{}, BoardSlot{}}), STATUS_SUCCESS);
    const char16_t *names[] = {u"\\Device\\CAN0", u"\\Device\\CAN8", u"\\Device\\CAN10"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        WDFDEVICE device = sim::machine::board_device(i);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(sim::io::device_name(device), names[i]);
        PCAN_CARD c = card(i);
        EXPECT_EQ(c->card_number, i);
        EXPECT_EQ(c->base_net, i * 8);
        EXPECT_EQ(c->device, device);
        // Length counts bytes and not characters, and a counted string need not end in a zero, so
        // the text is built from pointer and length.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(c->device_name.Buffer),
                                 c->device_name.Length / sizeof(WCHAR)),
                  names[i]);
        // Masked because other flags may be set too; the test asks just that all default flags are
        // there.
        EXPECT_EQ(c->flags & QELCAN_CARD_FLAGS_DEFAULT, QELCAN_CARD_FLAGS_DEFAULT);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(c->friendly_name)), u"Unknown");
        const std::string key = device_key(BoardSlot{}, i);
        EXPECT_EQ(dword_value(key, "BaseNet"), i * 8) << "the default is written back";
        EXPECT_EQ(dword_value(key, "DevCapabilities"), 0x780000A0u);
        EXPECT_EQ(dword_value(key, "FailReasonCode"), 0u);
    }
    // The variable holds the index of the last card, not the number of cards: three boards leave
    // 2.
    EXPECT_EQ(qelcan_card_count, 2);
    // Each added board replaces the parent device, so the last one stays.
    EXPECT_EQ(osif_parent_device, sim::machine::board_device(2));
}

// The descriptor gives the system full access, administrators read, write and execute, everyone
// read and write, and restricted code read alone; P keeps out inherited entries.
TEST_F(FrameMachineTest, TheCardDeviceIsSharedOfTheFamilysTypeAndGuardedByItsDescriptor) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    WDFDEVICE device = sim::machine::board_device(0);
    // Device types from 0x8000 up are left to vendors.
    EXPECT_EQ(sim::io::device_type(device), 0x8000u);
    EXPECT_FALSE(sim::io::device_exclusive(device));
    EXPECT_EQ(sim::io::device_sddl(device), u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");
    EXPECT_NE(sim::io::device_characteristics(device) & FILE_DEVICE_SECURE_OPEN, 0u)
        << "opens of the per-net names below the device are checked against the descriptor";
    PCAN_CARD c = card(0);
    EXPECT_EQ(c->queue, WdfDeviceGetDefaultQueue(device));
    EXPECT_NE(c->interrupt, nullptr);
    const auto interfaces = sim::wdf::device_interfaces(device);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(interfaces[0].first, QELCAN_INTERFACE_GUID));
    EXPECT_TRUE(interfaces[0].second.empty()) << "no reference string";
}

// A stored base net above 248 is cut to 248 = 0xF8, which with the default spacing of 8 leaves
// nets 248 to 255. A smaller value is taken as it is and need not be a multiple of 8, as 0x21 = 33
// shows.
TEST_F(FrameMachineTest, BaseNetComesFromTheDeviceKeyAndIsLimitedTo248) {
    const struct {
        uint32_t stored;
        uint32_t base;
        const char16_t *name;
    } cases[] = {{0xF8, 0xF8, u"\\Device\\CANF8"}, {300, 248, u"\\Device\\CANF8"}, {0x21, 0x21, u"\\Device\\CAN21"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        reset_driver_globals();
        set_dword(device_key(BoardSlot{}, 0), "BaseNet", c.stored);
        ASSERT_EQ(boot(), STATUS_SUCCESS);
        EXPECT_EQ(sim::io::device_name(sim::machine::board_device(0)), c.name);
        EXPECT_EQ(card(0)->base_net, c.base);
        // The limited value replaces the stored one, so 300 reads back as 248.
        EXPECT_EQ(dword_value(device_key(BoardSlot{}, 0), "BaseNet"), c.base);
        sim::machine::uninstall();
    }
}

// The cut falls after the blank behind "no.", which is the 19th character. The comparison reads up
// to the terminating zero, so it also proves that the shortened name is terminated.
TEST_F(FrameMachineTest, TheFriendlyNameKeepsItsFirst19Characters) {
    BoardSlot slot;
    slot.friendly_name = "K719 CAN board no. 1 in slot 4";  // 30 characters
    ASSERT_EQ(boot({slot}), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(card(0)->friendly_name)), u"K719 CAN board no. ");
}

// A reason from an earlier failure, here 0x613, is put in the key before the boot; the start
// succeeds and has to overwrite it with 0, or the key would report a failure of a running board.
TEST_F(FrameMachineTest, AFailedStartOfADeviceClearsTheReasonOfTheLastOne) {
    set_dword(device_key(BoardSlot{}, 0), "FailReasonCode", 0x613);
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_EQ(dword_value(device_key(BoardSlot{}, 0), "FailReasonCode"), 0u);
}

// A second device is added to a running machine while a step of device add fails.
struct AddFailure {
    const char *routine;       // failure point; "pool" fails every pool allocation
    uint32_t event_id;         // 0: no entry
    uint32_t unique;
    const char16_t *object;    // the reporting object
    std::vector<std::u16string> strings;
    // The low byte of the event identifier, shifted left by 8, joined with the low byte of the
    // unique value: 0xC0070006 with 0x108 gives 0x608. It stays 0 where no entry is written.
    uint32_t fail_reason;
};

// The first board starts without a fault and takes index 0 and base net 0; the one added by hand
// would be index 1 with base net 8, hence CAN8 in the strings.
TEST_F(FrameMachineTest, EachFailingStepOfDeviceAddIsReportedAndGivesTheCardIndexBack) {
    // Steps up to the creation of the device report through the driver object, since there is no
    // device yet; later steps report through the device. A failing interrupt creation leaves
    // neither entry nor reason.
    const AddFailure cases[] = {
        {"WdfDeviceInitAssignName", 0xC0070007, 1, u"\\Driver\\morvek", {u"\\Device\\CAN8"}, 0x701},
        {"WdfDeviceInitAssignSDDLString", 0xC0070007, 1, u"\\Driver\\morvek", {u"\\Device\\CAN8"}, 0x701},
        {"WdfDeviceCreate", 0xC0070006, 0x108, u"\\Driver\\morvek", {u"8", u"Unknown"}, 0x608},
        {"pool", 0xC0070007, 2, u"\\Device\\CAN8", {u"\\Device\\CAN8"}, 0x702},
        {"WdfInterruptCreate", 0, 0, nullptr, {}, 0},
        {"WdfIoQueueCreate", 0xC0070007, 8, u"\\Device\\CAN8", {u"\\Device\\CAN8"}, 0x708},
        {"WdfDeviceCreateDeviceInterface", 0xC0070015, 0, u"\\Device\\CAN8", {u"\\Device\\CAN8"}, 0x1500},
    };
    // The second device is not in the boot list, so its registry key is given directly; the reason
    // is later read from Device Parameters below it.
    const std::string key = "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1D7A&DEV_0719&SUBSYS_07191D7A&REV_01\\9";
    for (const AddFailure &c : cases) {
        SCOPED_TRACE(c.routine);
        reset_driver_globals();
        ASSERT_EQ(boot(), STATUS_SUCCESS);
        // Drops what the good board wrote at its start, so that the entries read below come from
        // the failed add.
        sim::eventlog::clear();
        // Both kinds of failure are switched on after the boot, which needs the same routines and
        // pool for the first board.
        if (std::string(c.routine) == "pool")
            sim::kernel::pool_fail_all(true);
        else
            sim::kernel::inject_failure(c.routine, STATUS_INSUFFICIENT_RESOURCES);
        WDFDEVICE device = nullptr;
        EXPECT_FALSE(NT_SUCCESS(sim::machine::add_device(sim::machine::driver(), key, &device)));
        // Switched off before the checks, so that neither the uninstall nor the boot of the next
        // case runs into the failure.
        sim::kernel::pool_fail_all(false);
        sim::kernel::clear_failures();
        EXPECT_EQ(device, nullptr);
        // 0 is the index of the first board, so the failed add has undone its own step.
        EXPECT_EQ(qelcan_card_count, 0) << "the next board gets index 1 again";
        const auto entries = sim::eventlog::read_all();
        if (c.event_id == 0) {
            EXPECT_TRUE(entries.empty());
        } else {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].event_id, c.event_id);
            EXPECT_EQ(entries[0].unique_value, c.unique);
            EXPECT_EQ(entries[0].object, c.object);
            EXPECT_EQ(entries[0].strings, c.strings);
            EXPECT_TRUE(entries[0].dump.empty());
        }
        EXPECT_EQ(dword_value(key + "\\Device Parameters", "FailReasonCode"), c.fail_reason);
        EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG) > 0, true) << "the first board's records stay";
        sim::machine::uninstall();
        // With the first board gone as well, anything still held would be a block the failed add
        // had lost.
        EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
    }
}

// The stored base net 0 makes the second board ask for the name \Device\CAN0, which the first
// already has, so its device cannot be created. The boot still succeeds and goes on to the third
// board.
TEST_F(FrameMachineTest, TwoBoardsWithOneBaseNetLeaveTheSecondWithoutDeviceAndTheThirdTakesItsIndex) {
    set_dword(device_key(BoardSlot{}, 1), "BaseNet", 0);
    ASSERT_EQ(boot({BoardSlot{}, BoardSlot{}, BoardSlot{}}), STATUS_SUCCESS);
    EXPECT_EQ(sim::machine::board_device(1), nullptr);
    EXPECT_EQ(dword_value(device_key(BoardSlot{}, 1), "FailReasonCode"), 0x600u);
    const auto entries = events_with_id(0xC0070006);
    ASSERT_EQ(entries.size(), 1u);
    // Card index 1 in the second byte and base net 0 in the low byte; the failed creation for base
    // net 8 gives 0x108 in the same way.
    EXPECT_EQ(entries[0].unique_value, 0x100u);
    EXPECT_EQ(entries[0].strings, (std::vector<std::u16string>{u"0", u"Unknown"}));
    ASSERT_NE(sim::machine::board_device(2), nullptr);
    // The third board takes the index given back, and with it the default base net 1 * 8 and the
    // name CAN8 instead of CAN10.
    EXPECT_EQ(card(2)->card_number, 1u);
    EXPECT_EQ(sim::io::device_name(sim::machine::board_device(2)), u"\\Device\\CAN8");
}

}  // namespace
}  // namespace frame_test
