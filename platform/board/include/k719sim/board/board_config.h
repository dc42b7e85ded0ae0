// What makes one simulated board: PCI identity, cores, versions, clocks and flash contents.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "k719sim/thread_priority.h"

namespace sim::board {

// Values the driver's build settings must match.
inline constexpr uint16_t kMakerVendorId = 0x1D7A;
inline constexpr uint32_t kFamilyProbeWord = 0x7165C133;  // prints as "qelacc"
inline constexpr uint16_t kDeviceK719 = 0x0719;
inline constexpr uint16_t kDeviceK721 = 0x0721;

// Feature flags (overview register 0x04 bits 16-31).
namespace feature {
inline constexpr uint16_t kAcceptanceFilter = 0x0001;
inline constexpr uint16_t kTimestampedTx = 0x0010;
inline constexpr uint16_t kLed1 = 0x0020;
inline constexpr uint16_t kLed2 = 0x0040;
inline constexpr uint16_t kBusmaster = 0x0080;
inline constexpr uint16_t kErrorInjection = 0x0100;
inline constexpr uint16_t kCanFd = 0x0800;
inline constexpr uint16_t kNewPrescaler = 0x1000;
inline constexpr uint16_t kStatistic = 0x2000;
inline constexpr uint16_t kDar = 0x4000;
inline constexpr uint16_t kExtended = 0x8000;
inline constexpr uint16_t kDefault = kTimestampedTx | kLed1 | kLed2 | kBusmaster | kErrorInjection | kCanFd |
                                     kNewPrescaler | kStatistic | kDar | kExtended;
}  // namespace feature

struct PciIdentity {
    uint16_t vendor = kMakerVendorId;
    uint16_t device = kDeviceK719;
    uint16_t subsystem_vendor = kMakerVendorId;
    uint16_t subsystem = 0x0719;
    uint32_t class_code = 0x0C0900;  // base class, sub-class, programming interface: CAN bus controller
    uint8_t revision = 1;
};

// The 256-byte information block at flash address 0x1FFF00, in logical byte values.
struct InfoSectionConfig {
    std::string board_string = "CAN-PCIe/719";
    std::string order_number = "K.0719.04";
    std::string serial_number = "AB001234";
    uint8_t board_info = 1;
    uint8_t fpga_type = 30;
    uint8_t min_updater_version = 1;
    std::vector<std::pair<uint8_t, uint8_t>> extra_bytes;  // (offset, value) for the unused bytes
};

struct IoUnitConfig {
    uint16_t version = 0x0102;
    uint8_t features = 0x1F;  // level, direction, switch, mode, shared value
    uint8_t ports = 8;
};

struct BoardConfig {
    PciIdentity pci;
    unsigned can_cores = 4;  // rings 1..can_cores
    unsigned lin_cores = 1;  // the rings that follow; CAN plus LIN cores at most 6
    std::optional<unsigned> highest_ring;  // reported ring count N when it must differ (1..6)
    uint32_t probe_word = kFamilyProbeWord;
    uint16_t core_version = 0x0142;
    uint16_t features = feature::kDefault;
    uint32_t ext_features = 0x7;  // TX pause, switchable terminators, GPIO
    uint16_t strappings = 0x0010;  // bit 4 (register 0x08 bit 20) set: no IRIG-B unit fitted
    uint32_t can_clock_hz = 80'000'000;
    uint64_t timestamp_hz = 80'000'000;
    uint32_t system_id = 0x07190001;
    uint32_t build_time = 45296;  // 12:34:56
    uint32_t can_core_probe = 0x43414E46;
    IoUnitConfig io;
    unsigned ei_units = 4;  // at most 16
    std::array<uint32_t, 3> ei_info{0x00010000, 0, 0};
    InfoSectionConfig info;
    // Flash image file; empty keeps the flash in memory only. A missing file is an erased flash
    // with the information block built from `info` (and the factory image, if any). A file of
    // another size than the chip's is refused: it is kept, and the flash is write-protected.
    std::filesystem::path flash_file;
    // A directory descriptor that the flash file, by its last name, is reached through (it must
    // stay open while the board lives); -1: the file is reached by its path.
    int flash_dir = -1;
    // The version word of the configuration image a new flash ships with; none: the image area is
    // erased. The FPGA reports the version of the image in its flash at power-on, and
    // `core_version` when the flash holds none.
    std::optional<uint16_t> factory_firmware;
    uint64_t flash_program_ns = 50'000;   // busy after a page program
    uint64_t flash_erase_ns = 1'000'000;  // busy after a sector erase
    // Received frames and reports a ring holds back while it is full (the core's receive FIFO);
    // transmit completions and error-state changes have room of their own beside it.
    size_t ring_backlog = 256;
    // Where the board's engine and interrupt threads run and whether they run ahead of ordinary
    // threads. kChosenAtBoot is the machine's to choose; a board made alone leaves them anywhere.
    sim::ThreadPlacement placement{sim::ThreadPlacement::kChosenAtBoot, true};
    // Test hook: overview registers (offset, logical value) that read as given whatever the board
    // is, to show a driver a board that reports what no usable board does; the checks of
    // check_config do not apply to them.
    std::vector<std::pair<uint32_t, uint32_t>> forged_overview;
};

// Problems of a configuration, empty when it is usable.
std::string check_config(const BoardConfig &config);

}  // namespace sim::board
