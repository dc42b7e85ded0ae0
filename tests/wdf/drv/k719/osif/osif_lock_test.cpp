#include <gtest/gtest.h>

#include <thread>

#include "osif.h"

namespace {
struct Shared {
    OSIF_SPINLOCK lock;
    long counter = 0;
};

void hammer(Shared *s, int n) {
    for (int i = 0; i < n; ++i) {
        osif_spinlock_acquire(&s->lock);
        ++s->counter;
        osif_spinlock_release(&s->lock);
    }
}
}  // namespace

TEST(OsifSpinLock, RaisesToDispatchOrTheDeviceLevelAndRestores) {
    struct Case {
        UCHAR device_irql;
        KIRQL held_at;
    } cases[] = {{0, DISPATCH_LEVEL}, {2, DISPATCH_LEVEL}, {7, 7}, {12, 12}};
    for (auto c : cases) {
        osif_device_irql = c.device_irql;
        OSIF_SPINLOCK lock;
        osif_spinlock_init(&lock);
        EXPECT_EQ(osif_spinlock_acquire(&lock), STATUS_SUCCESS);
        EXPECT_EQ(KeGetCurrentIrql(), c.held_at);
        EXPECT_EQ(lock.lock & 1, 1);
        EXPECT_EQ(osif_spinlock_release(&lock), STATUS_SUCCESS);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(lock.lock, 0);
    }
    osif_device_irql = 0;
}

TEST(OsifSpinLock, ExcludesOtherThreadsAtDeviceLevel) {
    for (UCHAR level : {UCHAR(0), UCHAR(9)}) {
        osif_device_irql = level;
        Shared s;
        osif_spinlock_init(&s.lock);
        std::thread a(hammer, &s, 20000), b(hammer, &s, 20000);
        hammer(&s, 20000);
        a.join();
        b.join();
        EXPECT_EQ(s.counter, 60000);
    }
    osif_device_irql = 0;
}

namespace {
struct FakeBus {
    UCHAR config[256];
    ULONG short_by = 0;
};
ULONG get_bus_data(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length) {
    auto *bus = static_cast<FakeBus *>(context);
    if (space != PCI_WHICHSPACE_CONFIG || offset + length > sizeof bus->config) return 0;
    std::memcpy(buffer, bus->config + offset, length);
    return length - bus->short_by;
}
}  // namespace

TEST(OsifPci, ReadsSucceedOnlyWithTheWholeLength) {
    FakeBus fake{};
    for (int i = 0; i < 256; ++i) fake.config[i] = static_cast<UCHAR>(i);
    BUS_INTERFACE_STANDARD bus{};
    bus.Context = &fake;
    bus.GetBusData = get_bus_data;
    USHORT v16 = 0;
    ULONG v32 = 0;
    EXPECT_EQ(osif_pci_cfg_read16(&bus, 0x2, &v16), STATUS_SUCCESS);
    EXPECT_EQ(v16, 0x0302);
    EXPECT_EQ(osif_pci_cfg_read32(&bus, 0x50, &v32), STATUS_SUCCESS);
    EXPECT_EQ(v32, 0x53525150u);
    fake.short_by = 1;
    EXPECT_EQ(osif_pci_cfg_read16(&bus, 0x2, &v16), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(osif_pci_cfg_read32(&bus, 0x50, &v32), STATUS_UNSUCCESSFUL);
}
