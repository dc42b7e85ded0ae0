// What the machine tells a board's driver besides the hardware: the friendly name, the device
// interface, the event log; and the machine description that separate programs share.
#include <fstream>

#include "board_machine_fixture.h"
#include "k719sim/event_log.h"
#include "k719sim/kernel_control.h"
#include "k719sim/pnp_control.h"
#include "k719sim/registry_store.h"

namespace pnp_test {
namespace {

TEST_F(BoardMachineTest, TheFriendlyNameComesFromTheDevicesInstanceKey) {
    sim::machine::BoardSlot named;
    named.friendly_name = "CAN board #1";
    ASSERT_EQ(boot({named, sim::machine::BoardSlot{}}), STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> guard(observed().lock);
        // The second board was prepared last: it has none.
        EXPECT_EQ(observed().friendly_status, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    auto value = sim::registry::machine_store().get_value(sim::machine::board_instance_key(0), "FriendlyName");
    ASSERT_TRUE(value);
    sim::machine::uninstall();
    ASSERT_EQ(boot({named}), STATUS_SUCCESS);
    std::lock_guard<std::mutex> guard(observed().lock);
    EXPECT_EQ(observed().friendly_status, STATUS_SUCCESS);
    EXPECT_EQ(observed().friendly_name, u"CAN board #1");
}

TEST_F(BoardMachineTest, TheDeviceInterfaceIsRegistered) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    auto interfaces = sim::wdf::device_interfaces(sim::machine::board_device(0));
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(interfaces[0].first, kInterfaceGuid));
    EXPECT_TRUE(interfaces[0].second.empty());
}

// An entry as the driver's event writer builds it: strings behind the dump data.
PVOID build_entry(PVOID object, NTSTATUS code, ULONG unique, std::vector<std::u16string> strings, size_t dump_bytes) {
    const size_t dump = (dump_bytes + 3) & ~size_t{3};
    size_t size = sizeof(IO_ERROR_LOG_PACKET) + dump;
    for (const auto &s : strings) size += (s.size() + 1) * 2;
    if (size > ERROR_LOG_MAXIMUM_SIZE) {
        size = sizeof(IO_ERROR_LOG_PACKET);
        strings.clear();
    }
    auto *p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(object, static_cast<UCHAR>(size)));
    if (!p) return nullptr;
    std::memset(p, 0, size);
    p->ErrorCode = code;
    p->UniqueErrorValue = unique;
    p->NumberOfStrings = static_cast<USHORT>(strings.size());
    if (size > sizeof(IO_ERROR_LOG_PACKET)) {
        p->DumpDataSize = static_cast<USHORT>(dump);
        for (size_t i = 0; i < dump; ++i) reinterpret_cast<PUCHAR>(p->DumpData)[i] = static_cast<UCHAR>(0xA0 + i);
    }
    p->StringOffset = static_cast<USHORT>(40 + p->DumpDataSize);
    auto *at = reinterpret_cast<PUCHAR>(p) + p->StringOffset;
    for (const auto &s : strings) {
        std::memcpy(at, s.c_str(), (s.size() + 1) * 2);
        at += (s.size() + 1) * 2;
    }
    return p;
}

TEST_F(BoardMachineTest, EventLogEntriesOfTheDeviceAndTheDriverPersistInTheStateDirectory) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = WdfDeviceWdmGetDeviceObject(sim::machine::board_device(0));
    PDRIVER_OBJECT driver = WdfDriverWdmGetDriverObject(sim::machine::driver());
    PVOID first = build_entry(device, K_STATUS(0x40070005), 0, {u"0", u"CAN_PCIE719", u"4201"}, 6);
    ASSERT_NE(first, nullptr);
    IoWriteErrorLogEntry(first);
    PVOID second = build_entry(driver, K_STATUS(0xC0070006), 0x108, {u"8", u"Unknown"}, 0);
    ASSERT_NE(second, nullptr);
    IoWriteErrorLogEntry(second);
    // Too long for the platform's limit: only the identifier and the unique value remain.
    PVOID third = build_entry(device, K_STATUS(0x40070013), 5, {std::u16string(100, u'x')}, 0);
    ASSERT_NE(third, nullptr);
    IoWriteErrorLogEntry(third);
    PVOID dropped = build_entry(device, K_STATUS(0x40070013), 5, {u"never"}, 0);
    IoFreeErrorLogEntry(dropped);
    sim::machine::uninstall();  // a later program reads the log

    std::vector<sim::eventlog::Entry> log = sim::eventlog::read_all();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(sim::eventlog::file(), dir_.path() / "eventlog.txt");
    EXPECT_EQ(log[0].source, "pnptest");
    EXPECT_EQ(log[0].object, u"\\Device\\PNP0");
    EXPECT_EQ(log[0].event_id, 0x40070005u);
    EXPECT_EQ(log[0].strings, (std::vector<std::u16string>{u"0", u"CAN_PCIE719", u"4201"}));
    EXPECT_EQ(log[0].dump, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
    EXPECT_EQ(log[1].object, u"\\Driver\\pnptest");
    EXPECT_EQ(log[1].event_id, 0xC0070006u);
    EXPECT_EQ(log[1].unique_value, 0x108u);
    EXPECT_EQ(log[1].strings, (std::vector<std::u16string>{u"8", u"Unknown"}));
    EXPECT_EQ(log[2].unique_value, 5u);
    EXPECT_TRUE(log[2].strings.empty());
    EXPECT_TRUE(log[2].dump.empty());
    EXPECT_GT(log[0].time, 0);
}

TEST_F(BoardMachineTest, TheErrorLogRefusesEntriesAboveItsLimitOrWhenItHasNoRoom) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    PDEVICE_OBJECT device = WdfDeviceWdmGetDeviceObject(sim::machine::board_device(0));
    EXPECT_EQ(IoAllocateErrorLogEntry(device, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(device, sizeof(IO_ERROR_LOG_PACKET) - 1), nullptr);
    sim::kernel::inject_failure("IoAllocateErrorLogEntry", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoAllocateErrorLogEntry(device, sizeof(IO_ERROR_LOG_PACKET)), nullptr);
    PVOID entry = IoAllocateErrorLogEntry(device, ERROR_LOG_MAXIMUM_SIZE);
    ASSERT_NE(entry, nullptr);
    IoFreeErrorLogEntry(entry);
    EXPECT_TRUE(sim::eventlog::read_all().empty());
}

TEST(EventLogText, LinesKeepEveryFieldAndCharacter) {
    sim::eventlog::Entry e;
    e.time = 133000000000000000;
    e.source = "morvek";
    e.object = u"\\Device\\CAN0";
    e.event_id = 0xC0070007;
    e.unique_value = 0x11;
    e.final_status = 0xC0000001;
    e.major_function = 3;
    e.retry_count = 1;
    e.category = 2;
    e.sequence = 7;
    e.io_control_code = 0x80002200;
    e.device_offset = -5;
    e.dump = {0, 0xFF, 0x10, 0x20};
    e.strings = {u"tab\there", u"back\\slash", u"", u"\u00e9\u4e2d\nline"};
    const std::string line = sim::eventlog::format_line(e);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    sim::eventlog::Entry back;
    ASSERT_TRUE(sim::eventlog::parse_line(line, &back));
    EXPECT_EQ(back, e);
    for (const char *bad : {"", "2\t0", "1\tx\ts\to\t0\t0\t0\t0\t0\t0\t0\t0\t0\t", "1\t0\ts\t\\q\t0\t0\t0\t0\t0\t0\t0\t0\t0\t"}) {
        EXPECT_FALSE(sim::eventlog::parse_line(bad, &back)) << bad;
    }
}

TEST_F(BoardMachineTest, SeparateProgramsSeeTheBoardsOfTheMachineDescription) {
    sim::machine::BoardSlot second;
    second.board.pci.subsystem = 0x0720;
    second.board.can_cores = 2;
    second.board.lin_cores = 0;
    second.board.info.serial_number = "CD000042";
    second.interrupt = sim::machine::InterruptKind::line;
    second.friendly_name = "Second board";
    second.can_buses = {1, -1};
    ASSERT_TRUE(sim::machine::save_description({sim::machine::BoardSlot{}, second}));

    reset();
    sim::machine::Config config;
    config.driver_entry = driver_entry;
    config.service_path = kTestService;
    config.boards_from_state_dir = true;
    sim::machine::install(config);
    ASSERT_EQ(sim::machine::boot(), STATUS_SUCCESS);
    ASSERT_EQ(sim::machine::board_count(), 2u);
    const sim::board::BoardConfig &cfg = sim::machine::board(1)->config();
    EXPECT_EQ(cfg.pci.subsystem, 0x0720);
    EXPECT_EQ(cfg.can_cores, 2u);
    EXPECT_EQ(cfg.info.serial_number, "CD000042");
    ASSERT_NE(sim::machine::board_device(1), nullptr);
    std::lock_guard<std::mutex> guard(observed().lock);
    EXPECT_FALSE(observed().message_signalled) << "the second board was prepared last, with its line";
    EXPECT_EQ(observed().friendly_name, u"Second board");
}

TEST(MachineDescription, FormatAndParseRoundTripAndMistakesNameTheirLine) {
    sim::machine::BoardSlot slot;
    slot.board.pci.device = 0x0721;
    slot.board.info.board_string = "CPCI-CAN/719 rev 2";
    slot.bar0 = 0xE0100000;
    slot.irql = 9;
    slot.lin_buses = {3};
    std::vector<sim::machine::BoardProblem> problems;
    const std::vector<sim::machine::DescribedBoard> back =
        sim::machine::parse_description(sim::machine::format_description({slot, {}}), &problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].slot.board.pci.device, 0x0721);
    EXPECT_EQ(back[0].slot.board.info.board_string, "CPCI-CAN/719 rev 2");
    EXPECT_EQ(back[0].slot.bar0, 0xE0100000u);
    EXPECT_EQ(back[0].slot.irql, 9);
    EXPECT_EQ(back[0].slot.lin_buses, std::vector<int>{3});
    EXPECT_EQ(back[1].position, 1u);
    std::vector<sim::machine::BoardSlot> slots;
    for (const auto &b : back) slots.push_back(b.slot);
    EXPECT_EQ(sim::machine::format_description(slots), sim::machine::format_description({slot, {}}));

    // A mistake leaves out its own section only; the board after it keeps its slot.
    const std::pair<const char *, const char *> mistakes[] = {
        {"can-cores = 2\n", "line 1: a key before the first [board]"},
        {"[board]\nwheels = 4\n", "line 2: unknown key 'wheels'"},
        {"[board]\n# fine\ncan-cores = many\n", "line 3: bad value for 'can-cores'"},
        {"[board]\nvendor = 0x10000\n", "line 2: bad value for 'vendor'"},
        {"[board]\ninterrupt = edge\n", "line 2: bad value for 'interrupt'"},
        {"[board]\njust words\nwheels = 4\n", "line 2: expected [board] or key = value"},
        {"[board]\ncan-cores = 5\nlin-cores = 2\n", "line 1: at most 6 cores (CAN plus LIN)"},
    };
    for (const auto &[bad, message] : mistakes) {
        SCOPED_TRACE(bad);
        problems.clear();
        const auto boards = sim::machine::parse_description(std::string(bad) + "[board]\nfriendly-name = good\n", &problems);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].message, message);
        ASSERT_EQ(boards.size(), 1u);
        EXPECT_EQ(boards[0].slot.friendly_name, "good");
        const bool in_section = bad[0] == '[';
        EXPECT_EQ(problems[0].position, in_section ? std::optional<size_t>(0) : std::nullopt);
        EXPECT_EQ(boards[0].position, in_section ? 1u : 0u);
    }
}

TEST_F(BoardMachineTest, WithoutADescriptionTheMachineHasOneDefaultBoard) {
    std::vector<sim::machine::BoardProblem> problems;
    EXPECT_EQ(sim::machine::described_boards(&problems).size(), 1u);
    std::ofstream(sim::machine::description_file()) << "[board]\nwheels = 4\n";
    EXPECT_TRUE(sim::machine::described_boards(&problems).empty());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, sim::machine::description_file().string() + " line 2: unknown key 'wheels'");
}

}  // namespace
}  // namespace pnp_test
