#include "pci_config.h"

#include <algorithm>

namespace sim::board {

namespace {
void put16(std::array<uint8_t, 256> &s, unsigned off, uint16_t v) {
    s[off] = static_cast<uint8_t>(v);
    s[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::array<uint8_t, 256> &s, unsigned off, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) s[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

PciConfig::PciConfig(const BoardConfig &config)
    : msi_cap_(config.pci.device == kDeviceK721 ? 0xA0 : 0x50) {
    const PciIdentity &id = config.pci;
    put16(space_, 0x00, id.vendor);
    put16(space_, 0x02, id.device);
    put16(space_, 0x06, 0x0010);  // capabilities list
    space_[0x08] = id.revision;
    space_[0x09] = static_cast<uint8_t>(id.class_code);
    space_[0x0A] = static_cast<uint8_t>(id.class_code >> 8);
    space_[0x0B] = static_cast<uint8_t>(id.class_code >> 16);
    put32(space_, 0x10, 0);  // 32-bit non-prefetchable memory BAR
    put16(space_, 0x2C, id.subsystem_vendor);
    put16(space_, 0x2E, id.subsystem);
    space_[0x34] = msi_cap_;
    space_[0x3D] = 1;  // INTA
    space_[msi_cap_] = 0x05;
    space_[msi_cap_ + 1] = 0;
    put16(space_, msi_cap_ + 2, 0x0080);  // 64-bit address, one message

    writable_[0x04] = 0x47;  // I/O, memory, busmaster, parity response
    writable_[0x05] = 0x05;  // SERR, INTx disable
    writable_[0x0C] = 0xFF;
    writable_[0x0D] = 0xFF;
    writable_[0x12] = 0xFE;  // BAR0: 128 KB
    writable_[0x13] = 0xFF;
    writable_[0x3C] = 0xFF;
    writable_[msi_cap_ + 2] = 0x71;  // enable, multiple message enable
    writable_[msi_cap_ + 4] = 0xFC;
    for (unsigned i = 5; i < 14; ++i) writable_[msi_cap_ + i] = 0xFF;
}

size_t PciConfig::read(uint32_t offset, std::span<uint8_t> out) const {
    if (offset >= kSize) return 0;
    const size_t n = std::min<size_t>(out.size(), kSize - offset);
    for (size_t i = 0; i < n; ++i) out[i] = offset + i < space_.size() ? space_[offset + i] : 0;
    return n;
}

size_t PciConfig::write(uint32_t offset, std::span<const uint8_t> in) {
    if (offset >= kSize) return 0;
    const size_t n = std::min<size_t>(in.size(), kSize - offset);
    for (size_t i = 0; i < n && offset + i < space_.size(); ++i) {
        const uint8_t mask = writable_[offset + i];
        space_[offset + i] = static_cast<uint8_t>((space_[offset + i] & ~mask) | (in[i] & mask));
    }
    return n;
}

uint64_t PciConfig::msi_address() const {
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) v |= uint64_t{space_[msi_cap_ + 4 + i]} << (8 * i);
    return v;
}

}  // namespace sim::board
