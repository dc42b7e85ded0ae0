#include "qelcan_fixture.h"

using sim::registry::Value;

namespace {
std::string instance(int n) { return "Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_K719\\" + std::to_string(n); }
std::string device_key(int n) { return instance(n) + "\\Device Parameters"; }
}  // namespace

class DeviceKey : public DriverStart {
protected:
    void SetUp() override {
        DriverStart::SetUp();
        ASSERT_EQ(start(), STATUS_SUCCESS);
        out_.clear();
    }
    WDFDEVICE make_device(int n) {
        PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, instance(n));
        WDFDEVICE device;
        EXPECT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device), STATUS_SUCCESS);
        return device;
    }
    void set(int n, const char *name, Value v) {
        sim::registry::machine_store().create_key(device_key(n));
        sim::registry::machine_store().set_value(device_key(n), name, v);
    }
    std::optional<Value> get(int n, const char *name) { return sim::registry::machine_store().get_value(device_key(n), name); }
};

TEST_F(DeviceKey, BaseNetDefaultsLimitsAndWritesBack) {
    struct Case {
        int card;
        std::optional<uint32_t> stored;
        ULONG expected;
        bool written;
    } cases[] = {{0, std::nullopt, 0, true}, {3, std::nullopt, 24, true}, {1, 300, 248, true},
                 {40, std::nullopt, 248, true}, {2, 100, 100, false}, {5, 248, 248, false}};
    int n = 0;
    for (auto c : cases) {
        ++n;
        if (c.stored) set(n, "BaseNet", Value::dword(*c.stored));
        PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, instance(n));
        EXPECT_EQ(qelcan_get_base_net(init, c.card), c.expected) << "card " << c.card;
        EXPECT_EQ(get(n, "BaseNet"), Value::dword(c.written ? c.expected : *c.stored));
        sim::wdf::free_device_init(init);
    }
}

TEST_F(DeviceKey, BaseNetWithoutAKeyIsTheLimitedDefaultAndNotWritten) {
    PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, instance(9));
    sim::kernel::inject_failure("WdfFdoInitOpenRegistryKey", STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(qelcan_get_base_net(init, 4), 32u);
    sim::kernel::inject_failure("WdfFdoInitOpenRegistryKey", STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(qelcan_get_base_net(init, 33), 248u);
    EXPECT_FALSE(get(9, "BaseNet").has_value());
    sim::wdf::free_device_init(init);
}

TEST_F(DeviceKey, CapabilitiesAreWrittenAndModeBitsOnlyEverGrow) {
    osif_trace_mask = 0x1;
    set(1, "SmartDisconnect", Value::dword(1));
    set(1, "ModeFlags", Value::dword(0x00000300));
    WDFDEVICE first = make_device(1);
    EXPECT_EQ(qelcan_read_device_caps(first), STATUS_SUCCESS);
    EXPECT_EQ(get(1, "DevCapabilities"), Value::dword(0x780000A0));
    EXPECT_EQ(qelcan_mode_flags, 0x380u);
    EXPECT_EQ(out_.text(), "K719 - Capabilities: 780000a0\nK719 - Smart Disconnect: 00000001\n");

    out_.clear();
    set(2, "SmartDisconnect", Value::dword(0));
    set(2, "SmartSuspend", Value::dword(2));
    set(2, "ModeTimestamp", Value::dword(1));
    WDFDEVICE second = make_device(2);
    EXPECT_EQ(qelcan_read_device_caps(second), STATUS_SUCCESS);
    EXPECT_EQ(qelcan_mode_flags, 0x380u | 0x01000000u | 0x20000000u);  // 0x80 stays from the first card
    EXPECT_EQ(out_.text(),
              "K719 - Capabilities: 780000a0\nK719 - Smart Disconnect: 00000000\nK719 - Smart Suspend: "
              "00000002\nK719 - Mode Timestamp: 00000001\n");

    // Removing a value changes nothing until the next start.
    sim::registry::machine_store().delete_value(device_key(1), "SmartDisconnect");
    EXPECT_EQ(qelcan_read_device_caps(first), STATUS_SUCCESS);
    EXPECT_TRUE(qelcan_mode_flags & 0x80);
    EXPECT_EQ(get(3, "DevCapabilities"), std::nullopt);
    WDFDEVICE third = make_device(3);  // a key without any mode value still gets its capabilities
    EXPECT_EQ(qelcan_read_device_caps(third), STATUS_SUCCESS);
    EXPECT_EQ(get(3, "DevCapabilities"), Value::dword(0x780000A0));
    for (WDFDEVICE d : {first, second, third}) WdfObjectDelete(d);
}

TEST_F(DeviceKey, CapabilitiesWithoutAKeyReturnTheOpenStatus) {
    WDFDEVICE device = make_device(4);
    sim::kernel::inject_failure("WdfDeviceOpenRegistryKey", STATUS_ACCESS_DENIED);
    EXPECT_EQ(qelcan_read_device_caps(device), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(get(4, "DevCapabilities").has_value());
    WdfObjectDelete(device);
}

TEST_F(DeviceKey, FailReasonGoesThroughInitOrDevice) {
    osif_trace_mask = 0x20;
    PWDFDEVICE_INIT init = sim::wdf::create_device_init(driver_, instance(5));
    EXPECT_EQ(qelcan_set_fail_reason(nullptr, init, 0), STATUS_SUCCESS);
    EXPECT_EQ(get(5, "FailReasonCode"), Value::dword(0));
    WDFDEVICE device;
    ASSERT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device), STATUS_SUCCESS);
    EXPECT_EQ(qelcan_set_fail_reason(device, nullptr, 0x0A01), STATUS_SUCCESS);
    EXPECT_EQ(get(5, "FailReasonCode"), Value::dword(0x0A01));
    EXPECT_EQ(out_.text(), "");

    EXPECT_EQ(qelcan_set_fail_reason(nullptr, nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out_.text(), "K719 - Error opening registry key -1073741811\n");
    WdfObjectDelete(device);
}
