// The simulated machine: boots a computer in the process that uses it, on the first device open
// of the process (the user-mode stand-in's boot hook) or when asked. Booting reads the registry
// from the state directory, puts the configured K719 boards on the PCI bus (their flash in files
// of the state directory, their CAN and LIN cores on the machine's buses), starts the driver
// through its DriverEntry and lets the plug-and-play manager add and start a device for every
// board, as it does for the devices it finds. The configuration may add further devices.
//
//   sim::machine::Config config;
//   config.driver_entry = DriverEntry;                      // or none
//   config.boards = {sim::machine::BoardSlot{}};           // one default board
//   sim::machine::Machine machine(config);                 // boots on the first device open
//   ... CreateFileA("\\.\CAN0\0", ...) ...
//   sim::machine::suspend(); sim::machine::resume();       // the system sleeps and wakes
//   // ~Machine: devices leave the working state and are removed, the driver is unloaded.
//
// Plug-and-play order for a board's device: device add; prepare hardware with the board's
// resources (its 128 KB memory window, its interrupt: message-signalled or a shared line); D0
// entry from D3Final, interrupt connected and enabled, D0 entry after interrupts enabled, the
// working state. The machine's suspend leaves D0 for the chosen sleep state and resume comes
// back; a rebalance stops the device (D3Final, release hardware) and starts it again with a
// moved window; surprise removal unplugs the board; shutdown and uninstall remove every device
// (D3Final, release hardware, device cleanup). See wdf.h for the order within each step.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k719sim/board/board.h"
#include "ntddk.h"
#include "wdf.h"

namespace sim::machine {

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

inline constexpr char16_t kServicePath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\morvek";

enum class InterruptKind { message, line };

// The firmware the boards of a state directory's machine ship with (version 0.0.69): older than
// the images the updater carries.
inline constexpr uint16_t kFactoryFirmware = 0x0045;

// Entries the machine itself writes into the system event log: the source, and the identifier
// of a fault of a board's flash file (its only string says what happened).
inline constexpr char kEventSource[] = "machine";
inline constexpr uint32_t kFlashFaultEvent = 0xC0010001;
// A board the machine leaves out of its slot at boot (its only string says why, naming the line of
// the machine description or the slot of the configuration); the other boards start.
inline constexpr uint32_t kBoardRefusedEvent = 0xC0010002;

// One board in a PCI slot of the machine. Defaults give the default board: a K719 with four CAN
// cores and one LIN core, a message-signalled interrupt, every CAN core on CAN bus 0 and the LIN
// core on LIN bus 0.
struct BoardSlot {
    // The board; an empty flash file becomes "board<slot>.flash" in the state directory, and a
    // relative one is taken inside the state directory.
    sim::board::BoardConfig board;
    InterruptKind interrupt = InterruptKind::message;
    KIRQL irql = 0;    // interrupt level; 0: 8 for a message, 7 for a line
    ULONG vector = 0;  // 0: chosen by the machine
    uint64_t bar0 = 0;         // physical address of the window; 0: 0xF0000000 + slot * 0x100000
    ULONG bar0_length = 0;     // length the memory resource reports; 0: the window's 128 KB
    bool interrupt_resource = true;  // false: the board gets no interrupt resource
    // Further resources after the board's own, in the raw and the translated list.
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> extra_resources;
    // The device's friendly name, written into its instance key at boot; empty leaves the key's
    // value as it is (none on a new machine).
    std::string friendly_name;
    // Bus number of each core (index = core); -1 joins no bus; a core beyond the list joins bus 0.
    std::vector<int> can_buses;
    std::vector<int> lin_buses;
};

struct Config {
    // The driver that the machine starts; none: the machine boots without a driver.
    DriverEntryRoutine driver_entry = nullptr;
    std::u16string service_path = kServicePath;
    // Runs in the booting thread after the driver started (driver null without one, or when its
    // start failed): adds the machine's devices with add_device, or creates them otherwise and
    // hands them to adopt_device.
    std::function<void(WDFDRIVER driver)> add_devices;
    // Boards on the PCI bus, in slot order. With boards_from_state_dir the machine takes them from
    // the machine description of the state directory at boot instead (see described_boards).
    std::vector<BoardSlot> boards;
    bool boards_from_state_dir = false;
    // Common buffers start this far past a 64 KB boundary of the bus address space.
    uint32_t dma_offset = 0;
    // False: frames cross the machine's buses without their time on the wire, so that what a
    // frame costs the machine itself can be measured.
    bool wire_time = true;
};

// Installs the configuration: the machine boots with it on the next device open of the process.
// Stops a machine that is running first.
void install(Config config);
// Boots now unless the machine is running. Returns the status of the driver's start
// (STATUS_SUCCESS without a driver), or STATUS_ACCESS_DENIED without booting when the state
// directory is not the user's alone (told on stderr once, naming it).
NTSTATUS boot();
bool running();
// The started driver, or null.
WDFDRIVER driver();

// A device found on the machine: the driver's device add runs with a device-init for the
// instance key (a store path such as "Machine\System\CurrentControlSet\Enum\PCI\VEN_..\1");
// the device it created is started without resources and is removed at shutdown.
NTSTATUS add_device(WDFDRIVER driver, std::string_view instance_key, WDFDEVICE *device = nullptr);
// A device created by other means (a test's fixture): it enters the working state unless it is
// in it already, and is removed at shutdown.
void adopt_device(WDFDEVICE device);

// ---- Boards ----------------------------------------------------------------------------------
// Slots here count the boards the machine plugged, in slot order; a board refused at boot (see
// described_boards) has none. The board in a slot, null when the machine is not running or has no
// such slot.
sim::board::Board *board(size_t slot);
size_t board_count();
// The device that serves the board, null when none does (no driver, a failed start, removed).
WDFDEVICE board_device(size_t slot);
// The status of the board device's last start (device add, then prepare hardware and D0 entry),
// or of its last resume.
NTSTATUS board_status(size_t slot);
// The instance key of the board's device ("Machine\System\CurrentControlSet\Enum\PCI\...").
std::string board_instance_key(size_t slot);
// The machine's buses by number, created on first use while the machine runs.
sim::board::CanBus *can_bus(int number);
sim::board::LinBus *lin_bus(int number);

// ---- Power and plug and play ----------------------------------------------------------------
// The system sleeps: every started device leaves D0 for target (D1, D2, D3 or prepare for
// hibernation), newest first. Devices of adopt_device only stop presenting requests.
NTSTATUS suspend(WDF_POWER_DEVICE_STATE target = WdfPowerDeviceD3);
// The system wakes: the devices return to D0 in the order they were added. A device whose return
// fails is removed; the first failure is returned.
NTSTATUS resume();
bool suspended();
// The plug-and-play manager rebalances the board's resources: its device is stopped (D3Final,
// release hardware) and started again with the window at new_bar0 (0: another address).
NTSTATUS rebalance(size_t slot, uint64_t new_bar0 = 0);
// The board is pulled out: it reads all ones from now on, its device is surprise-removed and
// deleted once its last file is closed.
void surprise_remove(size_t slot);

// ---- Machine description ---------------------------------------------------------------------
// "machine.txt" in the state directory: one [board] section per slot with key = value lines.
// Separate programs that boot the default machine see the boards it describes.
std::filesystem::path description_file();

// A board with where it was described: its PCI slot (the position of its [board] section, or
// its index in Config::boards), and the lines of its section and of each key given in it (none
// for a board of the configuration).
struct DescribedBoard {
    BoardSlot slot;
    size_t position = 0;
    size_t line = 0;
    std::map<std::string, size_t, std::less<>> key_lines;
};
// A board, or a line of a description, that the machine refuses: the slot, when one is concerned,
// and a message naming the line or the slot ("line 7: bad value for 'irql'").
struct BoardProblem {
    std::optional<size_t> position;
    std::string message;
};
// The well-formed boards of a description text. A mistake leaves out only the [board] section it
// is in, and adds a problem naming its line.
std::vector<DescribedBoard> parse_description(std::string_view text, std::vector<BoardProblem> *problems);
std::string format_description(const std::vector<BoardSlot> &boards);
// Writes the description of the state directory; false when it cannot be written.
bool save_description(const std::vector<BoardSlot> &boards);
// The well-formed boards of the state directory's description, its problems prefixed with the
// file's path; one default board when there is none. Their flash ships with the factory firmware.
// At boot the machine further refuses a board whose window overlaps an earlier board's, or whose
// interrupt level is not one of a device; every refusal goes to stderr and the event log.
std::vector<DescribedBoard> described_boards(std::vector<BoardProblem> *problems);

// Stops the machine: a sleeping machine wakes first, every device leaves the working state and is
// removed, newest first, the driver is unloaded, the stand-ins' workers are drained and the
// boards leave the bus. The configuration stays installed,
// so the next device open boots the machine again.
void shutdown();
// Shuts down and removes the configuration: device opens find no device until install.
void uninstall();

// A machine for the lifetime of a scope (tests).
class Machine {
public:
    explicit Machine(Config config) { install(std::move(config)); }
    ~Machine() { uninstall(); }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;
};

}  // namespace sim::machine
