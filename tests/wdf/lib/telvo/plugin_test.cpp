// Plug-ins named in the registry serve the nets the driver does not have.
#include <atomic>
#include <filesystem>
#include <functional>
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
    EXPECT_EQ(n, 0) << "nothing was read";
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

// The answering plug-in's frame slots give back the count and result set through its ioctl slot.
class AnsweringPlugin : public Plugins {
protected:
    struct Answer {
        int32_t count;
        uint32_t result;
    };
    static constexpr uint32_t kSetAnswer = 0x7A00;

    void SetUp() override {
        Plugins::SetUp();
        add("answers.dll", "PluginAnswers", {0x20});
        reload();
        ASSERT_EQ(open_net(5, &h_), TELVO_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(canClose(h_), TELVO_SUCCESS);
        Plugins::TearDown();
    }
    void answer(int32_t count, uint32_t result = TELVO_SUCCESS) {
        Answer a{count, result};
        ASSERT_EQ(canIoctl(h_, kSetAnswer, &a), TELVO_SUCCESS);
    }

    CAN_HANDLE h_ = nullptr;
    CanFrame f_[8]{};
    CanFrameT t_[8]{};
    CanFrameX x_[8]{};
};

// A plug-in is built elsewhere: a count it gives that the caller's records cannot hold would have
// the caller read or send past them.
TEST_F(AnsweringPlugin, ACountOutsideWhatWasOfferedIsNeverPassedOn) {
    struct Call {
        const char *name;
        std::function<uint32_t(int32_t *)> run;
    };
    const Call calls[] = {
        {"canTake", [&](int32_t *n) { return canTake(h_, f_, n); }},
        {"canRead", [&](int32_t *n) { return canRead(h_, f_, n, nullptr); }},
        {"canSend", [&](int32_t *n) { return canSend(h_, f_, n); }},
        {"canWrite", [&](int32_t *n) { return canWrite(h_, f_, n, nullptr); }},
        {"canTakeT", [&](int32_t *n) { return canTakeT(h_, t_, n); }},
        {"canReadT", [&](int32_t *n) { return canReadT(h_, t_, n, nullptr); }},
        {"canSendT", [&](int32_t *n) { return canSendT(h_, t_, n); }},
        {"canWriteT", [&](int32_t *n) { return canWriteT(h_, t_, n, nullptr); }},
        {"canTakeX", [&](int32_t *n) { return canTakeX(h_, x_, n); }},
        {"canReadX", [&](int32_t *n) { return canReadX(h_, x_, n, nullptr); }},
        {"canSendX", [&](int32_t *n) { return canSendX(h_, x_, n); }},
        {"canWriteX", [&](int32_t *n) { return canWriteX(h_, x_, n, nullptr); }},
    };
    struct Case {
        int32_t given;
        uint32_t given_result;
        uint32_t result;
        int32_t count;
    };
    const Case cases[] = {
        {8, TELVO_SUCCESS, TELVO_SUCCESS, 8},
        {0, TELVO_SUCCESS, TELVO_SUCCESS, 0},
        {3, TELVO_TX_TIMEOUT, TELVO_TX_TIMEOUT, 3},
        {9, TELVO_SUCCESS, TELVO_INVALID_DRIVER, 0},
        {100000, TELVO_SUCCESS, TELVO_INVALID_DRIVER, 0},
        {100000, TELVO_RX_TIMEOUT, TELVO_INVALID_DRIVER, 0},
        {-1, TELVO_SUCCESS, TELVO_INVALID_DRIVER, 0},
        {-100000, TELVO_SUCCESS, TELVO_INVALID_DRIVER, 0},
    };
    for (const Case &c : cases) {
        answer(c.given, c.given_result);
        for (const Call &call : calls) {
            SCOPED_TRACE(testing::Message() << call.name << " given " << c.given);
            int32_t n = 8;
            EXPECT_EQ(call.run(&n), c.result);
            EXPECT_EQ(n, c.count);
        }
    }
    // The events' own count of one.
    answer(2);
    CanEvent event{};
    event.id = CAN_EVENT_ID_USER_FIRST;
    EXPECT_EQ(canSendEvent(h_, &event), TELVO_INVALID_DRIVER);
    EXPECT_EQ(canReadEvent(h_, &event, nullptr), TELVO_INVALID_DRIVER);
}

// An overlapped request's count comes with its result: it is held to the records the request
// offered, counted in the result's record size.
TEST_F(AnsweringPlugin, AnOverlappedResultIsHeldToTheRecordsItsRequestOffered) {
    struct Case {
        const char *name;
        std::function<uint32_t(int32_t *, OVERLAPPED *)> request;
        std::function<uint32_t(int32_t *, OVERLAPPED *)> result;
        int32_t offered;
        int32_t given;
        uint32_t expected;
    };
    auto result16 = [&](int32_t *n, OVERLAPPED *o) { return canGetOverlappedResult(h_, o, n, 1); };
    auto result24 = [&](int32_t *n, OVERLAPPED *o) { return canGetOverlappedResultT(h_, o, n, 1); };
    auto result80 = [&](int32_t *n, OVERLAPPED *o) { return canGetOverlappedResultX(h_, o, n, 1); };
    auto read16 = [&](int32_t *n, OVERLAPPED *o) { return canRead(h_, f_, n, o); };
    auto write16 = [&](int32_t *n, OVERLAPPED *o) { return canWrite(h_, f_, n, o); };
    auto read24 = [&](int32_t *n, OVERLAPPED *o) { return canReadT(h_, t_, n, o); };
    auto write80 = [&](int32_t *n, OVERLAPPED *o) { return canWriteX(h_, x_, n, o); };
    const Case cases[] = {
        {"read, 8 of 8", read16, result16, 8, 8, TELVO_SUCCESS},
        {"read, 9 of 8", read16, result16, 8, 9, TELVO_INVALID_DRIVER},
        {"write, 100000 of 8", write16, result16, 8, 100000, TELVO_INVALID_DRIVER},
        {"write, -1", write16, result16, 8, -1, TELVO_INVALID_DRIVER},
        {"T read of 2, as 16-byte records: 3", read24, result16, 2, 3, TELVO_SUCCESS},
        {"T read of 2, as 80-byte records: 1", read24, result80, 2, 1, TELVO_INVALID_DRIVER},
        {"X write of 1, as 24-byte records: 3", write80, result24, 1, 3, TELVO_SUCCESS},
        {"X write of 1, as 24-byte records: 4", write80, result24, 1, 4, TELVO_INVALID_DRIVER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OVERLAPPED overlapped{};
        answer(0, TELVO_IO_PENDING);
        int32_t n = c.offered;
        ASSERT_EQ(c.request(&n, &overlapped), TELVO_IO_PENDING);
        answer(c.given);
        EXPECT_EQ(c.result(&n, &overlapped), c.expected);
        EXPECT_EQ(n, c.expected == TELVO_SUCCESS ? c.given : 0);
    }
}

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
