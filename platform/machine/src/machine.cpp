#include "k719sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "k719sim/board/register_map.h"
#include "k719sim/event_log.h"
#include "k719sim/io_control.h"
#include "k719sim/kernel_control.h"
#include "k719sim/registry_store.h"
#include "k719sim/state_dir.h"
#include "k719sim/wdf_control.h"
#include "k719sim/win32_control.h"
#include "machine_internal.h"
#include "k719sim/mutex.h"

namespace sim::machine {
namespace {

struct BoardState {
    BoardSlot slot;
    size_t position = 0;  // its PCI slot: default window and line, vector, flash file, instance key
    std::string instance_key;
    uint64_t bar0 = 0;
    // The state directory that the board's flash file is reached through, while the board lives.
    std::shared_ptr<const sim::files::TrustedDir> flash_dir;
    std::unique_ptr<sim::board::Board> board;
    std::shared_ptr<BoardFunction> function;
    WDFDEVICE device = nullptr;  // referenced while the machine tracks it
    NTSTATUS status = STATUS_SUCCESS;
    bool pulled = false;
};

struct Device {
    WDFDEVICE device;
    bool pnp;               // started through the plug-and-play manager; else adopted
    BoardState *board;      // the board it serves, if any
};

struct State {
    sim::RecursiveMutex lock;  // boot runs the configuration, which adds devices
    Config config K719_GUARDED_BY(lock);
    bool installed K719_GUARDED_BY(lock) = false;
    bool running K719_GUARDED_BY(lock) = false;
    bool asleep K719_GUARDED_BY(lock) = false;
    DRIVER_OBJECT wdm K719_GUARDED_BY(lock){};
    std::u16string service_path K719_GUARDED_BY(lock);
    std::u16string driver_name K719_GUARDED_BY(lock);
    WDFDRIVER driver K719_GUARDED_BY(lock) = nullptr;
    std::vector<Device> devices K719_GUARDED_BY(lock);  // in the order added
    std::vector<std::unique_ptr<BoardState>> boards K719_GUARDED_BY(lock);
    std::map<int, std::unique_ptr<sim::board::CanBus>> can_buses K719_GUARDED_BY(lock);
    std::map<int, std::unique_ptr<sim::board::LinBus>> lin_buses K719_GUARDED_BY(lock);
    std::string refusal K719_GUARDED_BY(lock);  // why the last boot was refused, as it was told
};

State &st() {
    static auto *s = new State();
    return *s;
}

void enter_working(WDFDEVICE device) {
    if (!sim::io::device_working(device)) sim::io::device_enter_working(device);
}

std::filesystem::path flash_path(const std::filesystem::path &configured, size_t index) {
    if (configured.empty()) return sim::state_dir() / ("board" + std::to_string(index) + ".flash");
    return configured.is_relative() ? sim::state_dir() / configured : configured;
}

sim::board::CanBus *can_bus_locked(State &s, int number) K719_REQUIRES(s.lock) {
    auto &bus = s.can_buses[number];
    if (!bus) bus = std::make_unique<sim::board::CanBus>(s.config.wire_time);
    return bus.get();
}

sim::board::LinBus *lin_bus_locked(State &s, int number) K719_REQUIRES(s.lock) {
    auto &bus = s.lin_buses[number];
    if (!bus) bus = std::make_unique<sim::board::LinBus>(s.config.wire_time);
    return bus.get();
}

// Failures of the machine go into the system event log, where an administrator looks for them.
void log_machine_event(uint32_t id, std::optional<size_t> slot, std::string_view text) {
    sim::eventlog::Entry entry;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    entry.time = now.QuadPart;
    entry.source = kEventSource;
    entry.object = slot ? u"PCI slot " + sim::registry::widen(std::to_string(*slot)) : std::u16string(u"machine description");
    entry.event_id = id;
    entry.strings.push_back(sim::registry::widen(text));
    sim::eventlog::append(entry);
}

// A fault of the board's flash file.
void log_board_fault(size_t index, std::string_view line) { log_machine_event(kFlashFaultEvent, index, line); }

// A board the machine does not plug, told where an administrator looks: stderr and the event log.
void report_refused(const BoardProblem &problem) {
    std::fprintf(stderr, "k719 machine: %s; %s\n", problem.message.c_str(),
                 problem.position ? "the board is left out" : "the line is ignored");
    log_machine_event(kBoardRefusedEvent, problem.position, problem.message);
}

// Where a board's key was given: its description line (its section's when the key was not
// given), else its slot of the configuration.
std::string origin(const DescribedBoard &b, std::string_view key) {
    if (!b.line) return "slot " + std::to_string(b.position);
    auto it = b.key_lines.find(key);
    return description_file().string() + " line " + std::to_string(it != b.key_lines.end() ? it->second : b.line);
}

uint64_t window_of(const DescribedBoard &b) { return b.slot.bar0 ? b.slot.bar0 : default_bar0(b.position); }

// What no description can make work: an interrupt level that the platform never gives a device,
// and a window that overlaps another board's (both boards would answer its addresses). The
// machine's own windows never overlap, so of two overlapping boards the one whose window was given
// is refused (the later one when both were).
std::vector<DescribedBoard> refuse_conflicts(std::vector<DescribedBoard> boards, std::vector<BoardProblem> *problems) {
    std::vector<DescribedBoard> kept;
    std::vector<DescribedBoard> placed;  // given a window
    for (DescribedBoard &b : boards) {
        if (b.slot.irql && (b.slot.irql <= DISPATCH_LEVEL || b.slot.irql >= PROFILE_LEVEL)) {
            problems->push_back({b.position, origin(b, "irql") + ": interrupt level " + std::to_string(b.slot.irql) +
                                                 " is not a device's (" + std::to_string(DISPATCH_LEVEL + 1) + ".." +
                                                 std::to_string(PROFILE_LEVEL - 1) + ")"});
            continue;
        }
        (b.slot.bar0 ? placed : kept).push_back(std::move(b));
    }
    for (DescribedBoard &b : placed) {
        const uint64_t start = window_of(b);
        const DescribedBoard *other = nullptr;
        for (const DescribedBoard &k : kept) {
            const uint64_t at = window_of(k);
            if (start < at + sim::board::reg::kWindowSize && at < start + sim::board::reg::kWindowSize) other = &k;
        }
        if (other) {
            char text[160];
            std::snprintf(text, sizeof text, ": window 0x%llX overlaps the window 0x%llX of the board of %s",
                          static_cast<unsigned long long>(start), static_cast<unsigned long long>(window_of(*other)),
                          origin(*other, "bar0").c_str());
            problems->push_back({b.position, origin(b, "bar0") + text});
            continue;
        }
        kept.push_back(std::move(b));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.position < b.position; });
    return kept;
}

// The buses a board's cores join: CAN bus n as n, LIN bus n as -2 - n.
std::vector<int> buses_of(const BoardSlot &slot) {
    std::vector<int> out;
    for (unsigned i = 0; i < slot.board.can_cores; ++i) {
        const int bus = i < slot.can_buses.size() ? slot.can_buses[i] : 0;
        if (bus >= 0) out.push_back(bus);
    }
    for (unsigned i = 0; i < slot.board.lin_cores; ++i) {
        const int bus = i < slot.lin_buses.size() ? slot.lin_buses[i] : 0;
        if (bus >= 0) out.push_back(-2 - bus);
    }
    return out;
}

// The processor of each board whose threads the machine places: boards that share a bus hand
// each other every frame on it, so they share a processor (one a board of them names, else one
// chosen in turn); boards that share none get one each.
void choose_processors(std::vector<DescribedBoard> &boards) {
    const size_t n = boards.size();
    std::vector<size_t> group(n);
    for (size_t i = 0; i < n; ++i) group[i] = i;
    const auto root = [&](size_t i) {
        while (group[i] != i) i = group[i] = group[group[i]];
        return i;
    };
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < i; ++j) {
            const std::vector<int> a = buses_of(boards[i].slot), b = buses_of(boards[j].slot);
            if (std::find_first_of(a.begin(), a.end(), b.begin(), b.end()) != a.end()) group[root(i)] = root(j);
        }
    std::map<size_t, int> chosen;  // group -> processor
    for (size_t i = 0; i < n; ++i) {
        const int p = boards[i].slot.board.placement.processor;
        if (p >= 0) chosen.emplace(root(i), p);
    }
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        int &p = boards[i].slot.board.placement.processor;
        if (p != sim::ThreadPlacement::kChosenAtBoot) continue;
        auto it = chosen.find(root(i));
        if (it == chosen.end()) it = chosen.emplace(root(i), sim::processor_for_board(next++)).first;
        p = it->second;
    }
}

// The board enters its slot: its window is decoded at bar0 and its cores join their buses.
void plug_board(State &s, const BoardSlot &slot, size_t index) K719_REQUIRES(s.lock) {
    auto b = std::make_unique<BoardState>();
    b->slot = slot;
    b->position = index;
    b->slot.board.flash_file = flash_path(slot.board.flash_file, index);
    if (slot.board.flash_file.parent_path().empty() && !slot.board.flash_file.is_absolute()) {
        // A file of the state directory is reached through the directory as the machine opened it.
        b->flash_dir = sim::open_state_dir();
        if (*b->flash_dir) b->slot.board.flash_dir = b->flash_dir->fd();
    }
    // The board's threads, its driver's ring threads and the buses it joins first share its
    // processor (choose_processors): they hand every frame to each other.
    const sim::ThreadPlacement &placement = b->slot.board.placement;
    b->instance_key = instance_key_of(b->slot, index);
    b->bar0 = slot.bar0 ? slot.bar0 : default_bar0(index);
    b->board = std::make_unique<sim::board::Board>(b->slot.board);
    b->board->set_fault_sink([index](std::string_view line) { log_board_fault(index, line); });
    b->function = std::make_shared<BoardFunction>(b->board.get());
    b->function->map_window(b->bar0);
    const sim::board::BoardConfig &cfg = b->board->config();
    for (unsigned i = 0; i < cfg.can_cores; ++i) {
        int bus = i < slot.can_buses.size() ? slot.can_buses[i] : 0;
        if (bus < 0) continue;
        sim::board::CanBus *can = can_bus_locked(s, bus);
        if (!can->placed()) can->place(placement);
        can->attach(b->board->can_port(i));
    }
    for (unsigned i = 0; i < cfg.lin_cores; ++i) {
        int bus = i < slot.lin_buses.size() ? slot.lin_buses[i] : 0;
        if (bus >= 0) lin_bus_locked(s, bus)->attach(b->board->lin_port(i));
    }
    auto &store = sim::registry::machine_store();
    store.create_key(b->instance_key);
    if (s.config.driver_entry) install_board(b->slot, b->instance_key, s.config.service_path);
    if (!slot.friendly_name.empty())
        store.set_value(b->instance_key, "FriendlyName", sim::registry::Value::sz(sim::registry::widen(slot.friendly_name)));
    s.boards.push_back(std::move(b));
}

// The PCI bus assigns the window: the board's BAR0 holds its address.
void assign_window(BoardState &b) {
    const uint32_t low = static_cast<uint32_t>(b.bar0);
    const uint8_t bytes[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low >> 16),
                              static_cast<uint8_t>(low >> 24)};
    b.board->pci_config_write(0x10, bytes);
}

void forget_device(State &s, WDFDEVICE device) K719_REQUIRES(s.lock) {
    for (auto it = s.devices.begin(); it != s.devices.end(); ++it) {
        if (it->device != device) continue;
        if (it->board) it->board->device = nullptr;
        if (it->pnp) WdfObjectDereference(device);
        s.devices.erase(it);
        return;
    }
}

// Removes a device that the plug-and-play manager started, and forgets it.
void remove_pnp_device(State &s, WDFDEVICE device) K719_REQUIRES(s.lock) {
    sim::wdf::remove_device(device);
    forget_device(s, device);
}

NTSTATUS start_board(State &s, BoardState &b) K719_REQUIRES(s.lock) {
    if (!s.driver) return b.status = STATUS_SUCCESS;
    WDFDEVICE device = nullptr;
    NTSTATUS status = sim::wdf::add_device(s.driver, b.instance_key, b.function, &device);
    if (!NT_SUCCESS(status) || !device) return b.status = status;
    WdfObjectReference(device);
    s.devices.push_back(Device{device, true, &b});
    b.device = device;
    assign_window(b);
    status = sim::wdf::start_device(device, board_resources(b.slot, b.position, b.bar0));
    if (!NT_SUCCESS(status)) remove_pnp_device(s, device);
    return b.status = status;
}

void unplug_boards(State &s) K719_REQUIRES(s.lock) {
    for (auto &b : s.boards) b->function->detach();
    s.boards.clear();  // each board leaves its buses
    s.can_buses.clear();
    s.lin_buses.clear();
}

BoardState *board_locked(State &s, size_t slot) K719_REQUIRES(s.lock) { return slot < s.boards.size() ? s.boards[slot].get() : nullptr; }

NTSTATUS resume_locked(State &s) K719_REQUIRES(s.lock) {
    if (!s.asleep) return STATUS_SUCCESS;
    s.asleep = false;
    NTSTATUS first = STATUS_SUCCESS;
    std::vector<Device> devices = s.devices;
    for (const Device &d : devices) {
        if (!d.pnp) {
            enter_working(d.device);
            continue;
        }
        if (sim::wdf::device_phase(d.device) != sim::wdf::DevicePhase::started) continue;
        NTSTATUS status = sim::wdf::power_up(d.device);
        if (d.board) d.board->status = status;
        if (!NT_SUCCESS(status)) {
            remove_pnp_device(s, d.device);
            if (NT_SUCCESS(first)) first = status;
        }
    }
    return first;
}

}  // namespace

void install(Config config) {
    shutdown();
    {
        sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
        st().config = std::move(config);
        st().installed = true;
    }
    sim::win32::set_boot_hook([] { boot(); });
}

NTSTATUS boot() {
    State &s = st();
    sim::LockGuard<sim::RecursiveMutex> guard(s.lock);
    if (s.running) return STATUS_SUCCESS;
    // The machine's registry, event log and flash are kept in the state directory: one that
    // others may write is not used, since what it holds may have been planted (the registry names
    // the plug-ins that programs load).
    if (const auto dir = sim::open_state_dir(); !*dir) {
        const std::string refusal = sim::state_dir_refusal(*dir);
        if (refusal != s.refusal) std::fprintf(stderr, "k719 machine: %s\n", refusal.c_str());
        s.refusal = refusal;
        return STATUS_ACCESS_DENIED;
    }
    s.refusal.clear();
    s.running = true;
    sim::bus::set_common_buffer_offset(s.config.dma_offset);
    std::vector<BoardProblem> problems;
    std::vector<DescribedBoard> boards;
    if (s.config.boards_from_state_dir) {
        boards = described_boards(&problems);
    } else {
        for (size_t i = 0; i < s.config.boards.size(); ++i) boards.push_back({s.config.boards[i], i, 0, {}});
    }
    boards = refuse_conflicts(std::move(boards), &problems);
    for (const BoardProblem &p : problems) report_refused(p);
    choose_processors(boards);
    for (const DescribedBoard &b : boards) plug_board(s, b.slot, b.position);
    NTSTATUS status = STATUS_SUCCESS;
    if (s.config.driver_entry) {
        s.service_path = s.config.service_path;
        size_t slash = s.service_path.find_last_of(u'\\');
        s.driver_name = u"\\Driver\\" + s.service_path.substr(slash == std::u16string::npos ? 0 : slash + 1);
        s.wdm = DRIVER_OBJECT{};
        s.wdm.Type = IO_TYPE_DRIVER;
        s.wdm.Size = sizeof(DRIVER_OBJECT);
        s.wdm.DriverName.Buffer = s.driver_name.data();
        s.wdm.DriverName.Length = s.wdm.DriverName.MaximumLength =
            static_cast<USHORT>(s.driver_name.size() * sizeof(WCHAR));
        UNICODE_STRING path;
        path.Buffer = s.service_path.data();
        path.Length = path.MaximumLength = static_cast<USHORT>(s.service_path.size() * sizeof(WCHAR));
        status = s.config.driver_entry(&s.wdm, &path);
        s.driver = NT_SUCCESS(status) ? WdfGetDriver() : nullptr;
    }
    for (auto &b : s.boards) start_board(s, *b);
    if (s.config.add_devices) s.config.add_devices(s.driver);
    return status;
}

bool running() {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    return st().running;
}

WDFDRIVER driver() {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    return st().driver;
}

NTSTATUS add_device(WDFDRIVER driver, std::string_view instance_key, WDFDEVICE *device) {
    State &s = st();
    sim::LockGuard<sim::RecursiveMutex> guard(s.lock);
    WDFDEVICE created = nullptr;
    if (device) *device = nullptr;
    NTSTATUS status = sim::wdf::add_device(driver, instance_key, nullptr, &created);
    if (!NT_SUCCESS(status) || !created) return status;
    WdfObjectReference(created);
    s.devices.push_back(Device{created, true, nullptr});
    status = sim::wdf::start_device(created, sim::wdf::Resources{});
    if (!NT_SUCCESS(status)) {
        remove_pnp_device(s, created);
        return status;
    }
    if (device) *device = created;
    return status;
}

void adopt_device(WDFDEVICE device) {
    {
        sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
        st().devices.push_back(Device{device, false, nullptr});
    }
    enter_working(device);
}

sim::board::Board *board(size_t slot) {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    BoardState *b = board_locked(st(), slot);
    return b ? b->board.get() : nullptr;
}

size_t board_count() {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    return st().boards.size();
}

WDFDEVICE board_device(size_t slot) {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    BoardState *b = board_locked(st(), slot);
    return b ? b->device : nullptr;
}

NTSTATUS board_status(size_t slot) {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    BoardState *b = board_locked(st(), slot);
    return b ? b->status : STATUS_NO_SUCH_DEVICE;
}

std::string board_instance_key(size_t slot) {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    BoardState *b = board_locked(st(), slot);
    return b ? b->instance_key : std::string();
}

sim::board::CanBus *can_bus(int number) {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    return st().running && number >= 0 ? can_bus_locked(st(), number) : nullptr;
}

sim::board::LinBus *lin_bus(int number) {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    return st().running && number >= 0 ? lin_bus_locked(st(), number) : nullptr;
}

NTSTATUS suspend(WDF_POWER_DEVICE_STATE target) {
    State &s = st();
    sim::LockGuard<sim::RecursiveMutex> guard(s.lock);
    if (target != WdfPowerDeviceD1 && target != WdfPowerDeviceD2 && target != WdfPowerDeviceD3 &&
        target != WdfPowerDevicePrepareForHibernation)
        return STATUS_INVALID_PARAMETER;
    if (!s.running || s.asleep) return STATUS_INVALID_DEVICE_STATE;
    s.asleep = true;
    for (auto it = s.devices.rbegin(); it != s.devices.rend(); ++it) {
        if (!it->pnp) {
            if (sim::io::device_working(it->device)) sim::io::device_leave_working(it->device);
        } else if (sim::wdf::device_phase(it->device) == sim::wdf::DevicePhase::started) {
            sim::wdf::power_down(it->device, target);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS resume() {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    return resume_locked(st());
}

bool suspended() {
    sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
    return st().asleep;
}

NTSTATUS rebalance(size_t slot, uint64_t new_bar0) {
    State &s = st();
    sim::LockGuard<sim::RecursiveMutex> guard(s.lock);
    BoardState *b = board_locked(s, slot);
    if (!b || !b->device || s.asleep) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = sim::wdf::stop_device(b->device);
    if (!NT_SUCCESS(status)) return status;
    const uint64_t moved =
        new_bar0 ? new_bar0 : (b->bar0 == default_bar0(b->position) ? b->bar0 + 0x08000000 : default_bar0(b->position));
    b->bar0 = moved;
    b->function->map_window(b->bar0);
    assign_window(*b);
    status = sim::wdf::start_device(b->device, board_resources(b->slot, b->position, b->bar0));
    b->status = status;
    if (!NT_SUCCESS(status)) remove_pnp_device(s, b->device);
    return status;
}

void surprise_remove(size_t slot) {
    State &s = st();
    sim::LockGuard<sim::RecursiveMutex> guard(s.lock);
    BoardState *b = board_locked(s, slot);
    if (!b || b->pulled) return;
    b->pulled = true;
    b->board->set_unplugged(true);
    if (!b->device) return;
    WDFDEVICE device = b->device;
    // The device stays referenced by the machine until shutdown; the framework deletes it once
    // its last file is closed.
    b->device = nullptr;
    sim::wdf::surprise_remove_device(device);
}

void shutdown() {
    State &s = st();
    bool rearm = false;
    {
        sim::LockGuard<sim::RecursiveMutex> guard(s.lock);
        if (!s.running) return;
        resume_locked(s);
        while (!s.devices.empty()) {
            Device d = s.devices.back();
            if (d.pnp) {
                remove_pnp_device(s, d.device);
            } else {
                s.devices.pop_back();
                if (sim::io::device_working(d.device)) sim::io::device_leave_working(d.device);
                WdfObjectDelete(d.device);
            }
        }
        if (s.driver) sim::wdf::unload_driver(s.driver);
        s.driver = nullptr;
        sim::wdf::drain();
        sim::kernel::join_system_threads_after_unload();
        unplug_boards(s);
        s.running = false;
        rearm = s.installed;
    }
    // The next device open boots the machine again. The stand-in's boot lock is taken before the
    // machine's (a boot runs inside it), so never while holding the machine's.
    if (rearm) sim::win32::set_boot_hook([] { boot(); });
}

void uninstall() {
    shutdown();
    {
        sim::LockGuard<sim::RecursiveMutex> guard(st().lock);
        st().installed = false;
        st().config = Config{};
    }
    sim::win32::set_boot_hook(nullptr);
}

}  // namespace sim::machine
