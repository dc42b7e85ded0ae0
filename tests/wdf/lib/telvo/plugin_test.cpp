// Plug-ins named in the registry serve the nets the driver does not have.
#include <atomic>
#include <filesystem>
#include <thread>

#include "api_fixture.h"
#include "k719sim/registry_store.h"

namespace telvo_test {
namespace {

constexpr char kKey[] = "Machine\\Software\\WOW6432Node\\qel gmbh\\TELVO\\Plugins";

class Plugins : public Api {
protected:
    void TearDown() override {
        Api::TearDown();
        sim::win32::clear_message_boxes();
        sim::win32::reset_os_version();
    }
    // A plug-in: its library copied into the system directory under `file`.
    void add(const std::string &file, const std::string &entry, std::vector<uint8_t> nets, bool copy = true) {
        auto &store = sim::registry::machine_store();
        const std::string key = std::string(kKey) + "\\" + file;
        store.create_key(key);
        store.set_value(key, "Entry", sim::registry::Value::sz(sim::registry::widen(entry)));
        store.set_value(key, "LogNets", sim::registry::Value::binary(std::move(nets)));
        if (copy) {
            const auto dir = sim::win32::system_directory();
            std::filesystem::create_directories(dir);
            std::filesystem::copy_file(TELVO_TEST_PLUGIN, dir / file, std::filesystem::copy_options::overwrite_existing);
        }
    }
    // The library reads the plug-ins when it is attached: load it again.
    static void reload() {
        detach_library();
        attach_library();
    }
    static uint32_t open_net(uint32_t net, CAN_HANDLE *h) { return canOpen(net, 0, 1, 1, 0, 0, h); }
};

TEST_F(Plugins, APlugInServesANetTheDriverDoesNotHave) {
    add("a.dll", "PluginOpen", {0x20});  // net 5
    reload();
    CAN_HANDLE h = nullptr;
    ASSERT_EQ(open_net(5, &h), TELVO_SUCCESS);
    auto *record = telvo::record_of(h);
    EXPECT_EQ(record->plugin_mark, CAN_PLUGIN_ENTRY_MARK);
    EXPECT_EQ(*static_cast<uint32_t *>(record->plugin), CAN_PLUGIN_TAG);
    CanStatusInfo info{};
    EXPECT_EQ(canStatus(h, &info), TELVO_SUCCESS);
    EXPECT_EQ(info.drv_version, 0x0777);
    EXPECT_EQ(info.board_status, 5u);
    EXPECT_EQ(info.lib_version, 0x5105);
    CanFrame f[2]{};
    int32_t n = 2;
    EXPECT_EQ(canTake(h, f, &n), TELVO_SUCCESS);
    EXPECT_EQ(f[0].id, 0x5A5u);
    CanFrameT t[1]{};
    n = 1;
    EXPECT_EQ(canReadT(h, t, &n, nullptr), TELVO_NOT_IMPLEMENTED) << "slot 9 is empty";
    n = 1;
    EXPECT_EQ(canGetOverlappedResult(h, nullptr, &n, 0), TELVO_NOT_IMPLEMENTED);
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
    EXPECT_EQ(canOpen(6, 0, 1, 1, 0, 0, &h), TELVO_NET_NOT_FOUND) << "net 6 is not in the mask";
    // A net the driver has never reaches the plug-in.
    add("b.dll", "PluginOpen", {0x01});  // net 0
    reload();
    ASSERT_EQ(open_net(0, &h), TELVO_SUCCESS);
    EXPECT_EQ(telvo::record_of(h)->plugin, nullptr);
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
}

TEST_F(Plugins, BrokenPlugInsCostOnlyTheirTurn) {
    // Registry order is the order of the names.
    add("1fault.dll", "PluginFault", {0x20});
    add("2missing.dll", "PluginOpen", {0x20}, false);
    add("3noentry.dll", "NoSuchFunction", {0x20});
    add("4notag.dll", "PluginNoTag", {0x20});
    add("5good.dll", "PluginOpen", {0x20});
    reload();
    CAN_HANDLE h = nullptr;
    ASSERT_EQ(open_net(5, &h), TELVO_SUCCESS) << "the fifth plug-in serves the net";
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
}

struct LastFailure {
    const char *entry;
    uint32_t expected;
};

class PluginFailure : public Plugins, public ::testing::WithParamInterface<LastFailure> {};

TEST_P(PluginFailure, TheLastFailureDecides) {
    add("p.dll", GetParam().entry, {0x20});
    reload();
    CAN_HANDLE h = nullptr;
    EXPECT_EQ(open_net(5, &h), GetParam().expected);
    EXPECT_EQ(h, CAN_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Entries, PluginFailure,
                         ::testing::Values(LastFailure{"PluginFault", TELVO_NET_NOT_FOUND},
                                           LastFailure{"PluginNoTag", TELVO_INVALID_DRIVER},
                                           LastFailure{"PluginRefuse", TELVO_NET_NOT_FOUND},
                                           LastFailure{"NoSuchFunction", TELVO_NET_NOT_FOUND}));

TEST_F(Plugins, TheRegistryLayoutIsChecked) {
    auto &store = sim::registry::machine_store();
    add(std::string(64, 'x'), "PluginOpen", {0x20});   // a name too long: skipped, the scan goes on
    add("..\\up.dll", "PluginOpen", {0x20}, false);    // a name that leaves the system directory
    add("big.dll", "PluginOpen", std::vector<uint8_t>(33, 0xFF));  // 33 bytes: skipped
    add("type.dll", "PluginOpen", {0x20});
    store.set_value(std::string(kKey) + "\\type.dll", "Entry", sim::registry::Value::dword(1));
    reload();
    CAN_HANDLE h = nullptr;
    EXPECT_EQ(open_net(5, &h), TELVO_NET_NOT_FOUND);
    add("z.dll", "PluginOpen", {0x20});
    reload();
    EXPECT_EQ(open_net(5, &h), TELVO_SUCCESS) << "the scan went past the long name";
    EXPECT_EQ(canClose(h), TELVO_SUCCESS);
}

TEST_F(Plugins, OnlyFivePlugInsAreTaken) {
    for (char c = 'a'; c <= 'f'; ++c) add(std::string(1, c) + ".dll", "PluginRefuse", {0x20});
    add("f.dll", "PluginOpen", {0x20});  // the sixth
    reload();
    CAN_HANDLE h = nullptr;
    EXPECT_EQ(open_net(5, &h), TELVO_NET_NOT_FOUND);
}

TEST_F(Plugins, ConcurrentFirstUseLoadsThePlugInOnce) {
    add("a.dll", "PluginOpen", {0xFF});
    reload();
    std::vector<std::thread> openers;
    std::atomic<int> opened{0};
    for (uint32_t net = 2; net < 8; ++net)
        openers.emplace_back([&, net] {
            CAN_HANDLE h = nullptr;
            if (open_net(net, &h) == TELVO_SUCCESS) {
                ++opened;
                EXPECT_EQ(canClose(h), TELVO_SUCCESS);
            }
        });
    for (auto &t : openers) t.join();
    EXPECT_EQ(opened.load(), 6);
}

}  // namespace
}  // namespace telvo_test
