// The kernel stand-in's side of the machine's buses, with a fake device in place of a board:
// device memory mapping and register routing, the bus interface, resource lists, interrupt
// objects without a resource, and common buffers that the device's busmaster reaches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "k719_test/eventually.h"
#include "k719_test/temp_machine.h"
#include "k719sim/bus_control.h"
#include "k719sim/kernel_control.h"
#include "k719sim/pnp_control.h"
#include "k719sim/wdf_control.h"
#include "wdf.h"

namespace {

// A device with a register window and a configuration space, recording what reaches it.
struct FakeDevice : sim::bus::MemoryRegion, sim::bus::Function {
    std::mutex lock;
    std::vector<std::tuple<uint64_t, unsigned, uint32_t>> writes;
    uint8_t config[256]{};
    std::map<uint64_t, size_t> dma;  // bus address -> length
    int interrupt_handlers = 0;

    uint32_t read(uint64_t offset, unsigned size) override { return static_cast<uint32_t>(offset * 16 + size); }
    void write(uint64_t offset, uint32_t value, unsigned size) override {
        std::lock_guard<std::mutex> guard(lock);
        writes.emplace_back(offset, size, value);
    }
    size_t config_read(uint32_t offset, std::span<uint8_t> out) override {
        size_t n = 0;
        for (; n < out.size() && offset + n < sizeof config; ++n) out[n] = config[offset + n];
        return n;
    }
    size_t config_write(uint32_t, std::span<const uint8_t>) override { return 0; }
    void set_message_interrupts(bool, uint64_t, uint16_t) override {}
    void connect_interrupt(unsigned, InterruptHandler handler) override { interrupt_handlers += handler ? 1 : -1; }
    void dma_map(uint64_t bus, std::byte *, size_t length) override {
        std::lock_guard<std::mutex> guard(lock);
        dma[bus] = length;
    }
    void dma_unmap(uint64_t bus) override {
        std::lock_guard<std::mutex> guard(lock);
        dma.erase(bus);
    }
};

constexpr uint64_t kWindow = 0xD0000000;

TEST(DeviceMemory, RegisterAccessesReachTheDeviceAtTheirOffsetAndWidth) {
    FakeDevice device;
    sim::bus::add_region(kWindow, 0x1000, &device);
    const size_t before = sim::bus::io_mappings();
    PHYSICAL_ADDRESS at;
    at.QuadPart = kWindow + 0x10;  // a mapping need not start on a page
    auto *base = static_cast<PUCHAR>(MmMapIoSpace(at, 0x100, MmNonCached));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(sim::bus::io_mappings(), before + 1);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(base + 4)), (0x14u * 16) + 4);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(base + 2)), (0x12u * 16) + 2);
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 1), (0x11u * 16 + 1) & 0xFF);
    WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(base + 8), 0xCAFEF00D);
    WRITE_REGISTER_UCHAR(base + 3, 0x5A);
    {
        std::lock_guard<std::mutex> guard(device.lock);
        ASSERT_EQ(device.writes.size(), 2u);
        EXPECT_EQ(device.writes[0], std::make_tuple(uint64_t{0x18}, 4u, 0xCAFEF00Du));
        EXPECT_EQ(device.writes[1], std::make_tuple(uint64_t{0x13}, 1u, 0x5Au));
    }
    sim::bus::remove_region(kWindow);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(base)), 0xFFFFFFFFu) << "nobody decodes it any more";
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(base)), 0xFFFF);
    WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(base), 1);  // ignored
    MmUnmapIoSpace(base, 0x100);
    EXPECT_EQ(sim::bus::io_mappings(), before);
}

// An access reaches whatever decodes its address when it is made: a mapping made before its
// device's region was added, one that runs past the region's end, and a region that moved.
TEST(DeviceMemory, AMappingReachesWhatDecodesEachOfItsAddressesNow) {
    FakeDevice device;
    PHYSICAL_ADDRESS at;
    at.QuadPart = kWindow;
    auto *base = static_cast<PUCHAR>(MmMapIoSpace(at, 0x2000, MmNonCached));
    ASSERT_NE(base, nullptr);
    const auto read = [base](uint32_t offset) { return READ_REGISTER_ULONG(reinterpret_cast<PULONG>(base + offset)); };
    EXPECT_EQ(read(0x20), 0xFFFFFFFFu) << "mapped before any device decodes it";
    struct Case {
        const char *what;
        uint64_t start, length;
        uint32_t inside;   // an offset into the mapping that the region decodes
        uint32_t outside;  // one that it does not (0: none)
    };
    const Case cases[] = {
        {"the whole mapping", kWindow, 0x4000, 0x1800, 0},
        {"its first half", kWindow, 0x1000, 0x20, 0x1000},
        {"its second half", kWindow + 0x1000, 0x1000, 0x1004, 0xFFC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::bus::add_region(c.start, c.length, &device);
        EXPECT_EQ(read(c.inside), (kWindow + c.inside - c.start) * 16 + 4);
        if (c.outside) {
            EXPECT_EQ(read(c.outside), 0xFFFFFFFFu);
        }
        sim::bus::remove_region(c.start);
        EXPECT_EQ(read(c.inside), 0xFFFFFFFFu) << "removed";
    }
    MmUnmapIoSpace(base, 0x2000);
}

// A device whose first register read waits until the test lets it go.
struct HeldDevice : sim::bus::MemoryRegion {
    std::atomic<int> reading{0};
    std::atomic<bool> go{false};
    std::atomic<int> in_read{0};
    uint32_t read(uint64_t, unsigned) override {
        if (reading.exchange(1) != 0) return 7;
        in_read = 1;
        reading.notify_all();
        go.wait(false);
        in_read = 0;
        return 7;
    }
    void write(uint64_t, uint32_t, unsigned) override {}
};

// Removing a region waits for the accesses that reach it; those that start meanwhile already
// find nobody, so the device may go away as soon as the removal returns.
TEST(DeviceMemory, ARemovedRegionIsReachedByNoAccessOnceTheRemovalReturns) {
    HeldDevice device;
    sim::bus::add_region(kWindow, 0x1000, &device);
    PHYSICAL_ADDRESS at;
    at.QuadPart = kWindow;
    auto *base = static_cast<PULONG>(MmMapIoSpace(at, 0x100, MmNonCached));
    ASSERT_NE(base, nullptr);
    std::thread reader([&] { EXPECT_EQ(READ_REGISTER_ULONG(base), 7u); });
    EXPECT_TRUE(k719_test::eventually([&] { return device.reading.load() != 0; }));
    std::promise<void> returned;
    std::thread remover([&] {
        sim::bus::remove_region(kWindow);
        EXPECT_EQ(device.in_read.load(), 0) << "the removal returned while a read was in the device";
        returned.set_value();
    });
    // A read that starts after the removal began finds nobody at once.
    EXPECT_TRUE(k719_test::eventually([&] { return READ_REGISTER_ULONG(base) == 0xFFFFFFFFu; }));
    // The removal must not return before the held read ends: give a wrong one the time to show.
    EXPECT_EQ(returned.get_future().wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    device.go = true;
    device.go.notify_all();
    reader.join();
    remover.join();
    MmUnmapIoSpace(base, 0x100);
}

TEST(DeviceMemory, MappingMistakesStopTheMachine) {
    PHYSICAL_ADDRESS at;
    at.QuadPart = kWindow;
    EXPECT_EQ(MmMapIoSpace(at, 0, MmNonCached), nullptr);
    sim::kernel::inject_failure("MmMapIoSpace", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(MmMapIoSpace(at, 0x100, MmNonCached), nullptr);
    auto *base = static_cast<PUCHAR>(MmMapIoSpace(at, 0x100, MmNonCached));
    ASSERT_NE(base, nullptr);
    EXPECT_DEATH(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(base + 0x100)), "outside every mapping");
    EXPECT_DEATH(MmUnmapIoSpace(base, 0x80), "another length");
    MmUnmapIoSpace(base, 0x100);
    EXPECT_DEATH(READ_REGISTER_UCHAR(base), "outside every mapping");
    // A mapping made right after lands elsewhere, so the stale pointer above still faults.
    auto *again = static_cast<PUCHAR>(MmMapIoSpace(at, 0x100, MmNonCached));
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, base);
    EXPECT_DEATH(READ_REGISTER_UCHAR(base), "outside every mapping");
    MmUnmapIoSpace(again, 0x100);
}

// A driver whose one device records what prepare hardware finds.
struct Found {
    ULONG count = 0;
    bool beyond_is_null = false;
    std::vector<UCHAR> types;
    bool failed_fetch_is_null = false;
    NTSTATUS interface_status = STATUS_SUCCESS;
    USHORT vendor = 0;
    BUS_INTERFACE_STANDARD bus{};
    int enables = 0;
    bool gave_info = true;
};
Found g_found;

NTSTATUS prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST translated) {
    g_found.count = WdfCmResourceListGetCount(translated);
    for (ULONG i = 0; i < g_found.count; ++i) g_found.types.push_back(WdfCmResourceListGetDescriptor(translated, i)->Type);
    g_found.beyond_is_null = WdfCmResourceListGetDescriptor(translated, g_found.count) == nullptr;
    sim::kernel::inject_failure("WdfCmResourceListGetDescriptor", STATUS_UNSUCCESSFUL);
    g_found.failed_fetch_is_null = WdfCmResourceListGetDescriptor(translated, 0) == nullptr;
    BUS_INTERFACE_STANDARD bus{};
    EXPECT_EQ(WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD, reinterpret_cast<PINTERFACE>(&bus),
                                      sizeof bus, 2, nullptr),
              STATUS_NOT_SUPPORTED)
        << "only version 1";
    g_found.interface_status = WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD,
                                                       reinterpret_cast<PINTERFACE>(&bus), sizeof bus, 1, nullptr);
    if (NT_SUCCESS(g_found.interface_status))
        bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &g_found.vendor, 0, sizeof g_found.vendor);
    g_found.bus = bus;
    return STATUS_SUCCESS;
}

BOOLEAN isr(WDFINTERRUPT, ULONG) { return FALSE; }
NTSTATUS enable(WDFINTERRUPT interrupt, WDFDEVICE) {
    ++g_found.enables;
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    g_found.gave_info = g_found.gave_info && info.Irql == 6;
    return STATUS_SUCCESS;
}

class BusDevice : public ::testing::Test {
protected:
    void SetUp() override {
        sim::kernel::reset();
        g_found = Found{};
        UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\t");
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        ASSERT_EQ(WdfDriverCreate(&wdm_, &path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        sim::wdf::unload_driver(driver_);
        sim::wdf::drain();
    }
    WDFDEVICE create(std::shared_ptr<sim::bus::Function> bus, int interrupts) {
        PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, "Machine\\Enum\\PCI\\FAKE\\0");
        sim::wdf::set_device_bus(init, std::move(bus));
        WDF_PNPPOWER_EVENT_CALLBACKS pnp;
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
        pnp.EvtDevicePrepareHardware = prepare;
        WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
        WDFDEVICE device = nullptr;
        EXPECT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device), STATUS_SUCCESS);
        for (int i = 0; i < interrupts; ++i) {
            WDF_INTERRUPT_CONFIG config;
            WDF_INTERRUPT_CONFIG_INIT(&config, isr, nullptr);
            config.EvtInterruptEnable = enable;
            WDFINTERRUPT interrupt;
            EXPECT_EQ(WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &interrupt), STATUS_SUCCESS);
        }
        return device;
    }
    static CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor(UCHAR type) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = type;
        if (type == CmResourceTypeInterrupt) d.u.Interrupt.Level = 6;
        return d;
    }
    DRIVER_OBJECT wdm_{};
    WDFDRIVER driver_ = nullptr;
    k719_test::TempStateDir dir_;
};

TEST_F(BusDevice, PrepareHardwareSeesTheResourcesInOrderAndTheBusInterface) {
    auto fake = std::make_shared<FakeDevice>();
    fake->config[0] = 0x7A;
    fake->config[1] = 0x1D;
    WDFDEVICE device = create(fake, 2);
    sim::wdf::Resources r;
    for (UCHAR t : {CmResourceTypeMemory, CmResourceTypeInterrupt, CmResourceTypeDma, CmResourceTypeDeviceSpecific}) {
        r.raw.push_back(descriptor(t));
        r.translated.push_back(descriptor(t));
    }
    ASSERT_EQ(sim::wdf::start_device(device, r), STATUS_SUCCESS);
    EXPECT_EQ(g_found.count, 4u);
    EXPECT_EQ(g_found.types, (std::vector<UCHAR>{CmResourceTypeMemory, CmResourceTypeInterrupt, CmResourceTypeDma,
                                                 CmResourceTypeDeviceSpecific}));
    EXPECT_TRUE(g_found.beyond_is_null);
    EXPECT_TRUE(g_found.failed_fetch_is_null);
    EXPECT_EQ(g_found.interface_status, STATUS_SUCCESS);
    EXPECT_EQ(g_found.vendor, 0x1D7A);
    EXPECT_EQ(g_found.enables, 1) << "the second interrupt object has no resource: never connected";
    EXPECT_TRUE(g_found.gave_info);
    EXPECT_EQ(fake->interrupt_handlers, 1);
    sim::wdf::remove_device(device);
    EXPECT_EQ(fake->interrupt_handlers, 0);
}

TEST_F(BusDevice, TheConfigurationSpaceIsReachedAtPassiveLevelOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fake = std::make_shared<FakeDevice>();
    fake->config[0] = 0x7A;
    WDFDEVICE device = create(fake, 0);
    ASSERT_EQ(sim::wdf::start_device(device, {}), STATUS_SUCCESS);
    ASSERT_EQ(g_found.interface_status, STATUS_SUCCESS);
    const BUS_INTERFACE_STANDARD bus = g_found.bus;
    UCHAR byte = 0;
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &byte, 0, 1), 1u);
    EXPECT_EQ(byte, 0x7A);
    bus.SetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &byte, 0x40, 1);  // the fake takes no writes
    for (const KIRQL level : {KIRQL{APC_LEVEL}, KIRQL{DISPATCH_LEVEL}, KIRQL{7}}) {
        SCOPED_TRACE(static_cast<int>(level));
        auto raised = [&](auto access) {
            KIRQL old;
            KeRaiseIrql(level, &old);
            (bus.*access)(bus.Context, PCI_WHICHSPACE_CONFIG, &byte, 0, 1);
        };
        EXPECT_DEATH(raised(&BUS_INTERFACE_STANDARD::GetBusData), "STOP 0x0000000A .*GetBusData");
        EXPECT_DEATH(raised(&BUS_INTERFACE_STANDARD::SetBusData), "STOP 0x0000000A .*SetBusData");
    }
    sim::wdf::remove_device(device);
}

TEST_F(BusDevice, ADeviceWithoutABusHasNoBusInterface) {
    WDFDEVICE device = create(nullptr, 0);
    ASSERT_EQ(sim::wdf::start_device(device, {}), STATUS_SUCCESS);
    EXPECT_EQ(g_found.interface_status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sim::wdf::start_device(device, {}), STATUS_INVALID_DEVICE_STATE) << "started already";
    sim::wdf::remove_device(device);
}

TEST_F(BusDevice, CommonBuffersAreMappedForTheBusmasterWhileTheyExist) {
    auto fake = std::make_shared<FakeDevice>();
    WDFDEVICE device = create(fake, 0);
    const std::pair<WDF_DMA_PROFILE, bool> profiles[] = {{WdfDmaProfilePacket, true}, {WdfDmaProfilePacket64, false}};
    for (const auto &[profile, low] : profiles) {
        WDF_DMA_ENABLER_CONFIG config;
        WDF_DMA_ENABLER_CONFIG_INIT(&config, profile, 4096);
        WDFDMAENABLER enabler;
        ASSERT_EQ(WdfDmaEnablerCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &enabler), STATUS_SUCCESS);
        WDFCOMMONBUFFER a, b;
        ASSERT_EQ(WdfCommonBufferCreate(enabler, 0x10000, WDF_NO_OBJECT_ATTRIBUTES, &a), STATUS_SUCCESS);
        ASSERT_EQ(WdfCommonBufferCreate(enabler, 100, WDF_NO_OBJECT_ATTRIBUTES, &b), STATUS_SUCCESS);
        const uint64_t la = static_cast<uint64_t>(WdfCommonBufferGetAlignedLogicalAddress(a).QuadPart);
        const uint64_t lb = static_cast<uint64_t>(WdfCommonBufferGetAlignedLogicalAddress(b).QuadPart);
        EXPECT_EQ(la < 0x100000000ull, low);
        EXPECT_TRUE(la + 0x10000 <= lb || lb + 100 <= la) << "buffers do not overlap on the bus";
        EXPECT_EQ(WdfCommonBufferGetLength(b), 100u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(WdfCommonBufferGetAlignedVirtualAddress(a)) % 4096, 0u);
        {
            std::lock_guard<std::mutex> guard(fake->lock);
            EXPECT_EQ(fake->dma.at(la), 0x10000u);
            EXPECT_EQ(fake->dma.at(lb), 100u);
        }
        WdfObjectDelete(enabler);  // its buffers go with it
        std::lock_guard<std::mutex> guard(fake->lock);
        EXPECT_TRUE(fake->dma.empty());
    }
    WdfObjectDelete(device);
}

}  // namespace
