#include <gtest/gtest.h>

#include <filesystem>

#include "k719_test/temp_machine.h"
#include "k719sim/registry_store.h"
#include "ntddk.h"

namespace {
NTSTATUS open(PCWSTR path, HANDLE *h, HANDLE root = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(h, KEY_READ, &oa);
}
}  // namespace

TEST(KernelRegistry, OpenRelativeQueryPartialAndSet) {
    k719_test::TempStateDir dir;
    auto &store = sim::registry::machine_store();
    store.create_key("Machine\\System\\CurrentControlSet\\Services\\drv\\Parameters");
    store.set_value("Machine\\System\\CurrentControlSet\\Services\\drv\\Parameters", "Small",
                    sim::registry::Value::dword(7));
    store.set_value("Machine\\System\\CurrentControlSet\\Services\\drv\\Parameters", "Long",
                    sim::registry::Value::binary(std::vector<uint8_t>(12, 1)));

    HANDLE service, params, missing;
    ASSERT_EQ(open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\DRV", &service), STATUS_SUCCESS);
    EXPECT_EQ(open(u"\\Registry\\Machine\\Nowhere", &missing), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(open(u"Parameters", &params, service), STATUS_SUCCESS);

    ULONG buffer[5];
    ULONG length = 0;
    UNICODE_STRING small = RTL_CONSTANT_STRING(u"Small");
    ASSERT_EQ(ZwQueryValueKey(params, &small, KeyValuePartialInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(info->DataLength, 4u);
    EXPECT_EQ(length, 16u);

    UNICODE_STRING big = RTL_CONSTANT_STRING(u"Long");
    EXPECT_EQ(ZwQueryValueKey(params, &big, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(info->DataLength, 12u);

    ULONG v = 0x55;
    UNICODE_STRING added = RTL_CONSTANT_STRING(u"Added");
    EXPECT_EQ(ZwSetValueKey(params, &added, 0, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(store.get_value("Machine\\System\\CurrentControlSet\\Services\\drv\\Parameters", "added"),
              sim::registry::Value::dword(0x55));
    UNICODE_STRING none = RTL_CONSTANT_STRING(u"None");
    EXPECT_EQ(ZwQueryValueKey(params, &none, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(params), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(service), STATUS_SUCCESS);
}

// A change the registry cannot save (here a directory stands where its new file is written) fails
// with its status, and the key reads as before.
TEST(KernelRegistry, AChangeThatCannotBeSavedFails) {
    k719_test::TempStateDir dir;
    auto &store = sim::registry::machine_store();
    const std::string params = "Machine\\System\\CurrentControlSet\\Services\\drv\\Parameters";
    store.create_key(params);
    store.set_value(params, "Kept", sim::registry::Value::dword(7));
    std::filesystem::create_directory(dir.path() / "registry.txt.tmp");

    HANDLE key;
    ASSERT_EQ(open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\drv\\Parameters", &key), STATUS_SUCCESS);
    ULONG v = 9;
    UNICODE_STRING kept = RTL_CONSTANT_STRING(u"Kept");
    EXPECT_EQ(ZwSetValueKey(key, &kept, 0, REG_DWORD, &v, sizeof v), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(ZwDeleteValueKey(key, &kept), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(store.get_value(params, "Kept"), sim::registry::Value::dword(7));

    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\drv\\New");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE made = nullptr;
    EXPECT_EQ(ZwCreateKey(&made, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(made, nullptr);
    EXPECT_FALSE(store.key_exists("Machine\\System\\CurrentControlSet\\Services\\drv\\New"));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}
