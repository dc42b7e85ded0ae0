// Numbered friendly names for new boards, and the index value of a PCI board.
#include "veska_fixture.h"

namespace {

// Runs CreateCanDeviceName against a simulated registry and device list, then checks the friendly
// names it writes and the zero-based index values it leaves under the service's Parameters key. A
// test describes its boards with board(), passes a command line through name(), and reads the
// outcome back with friendly() and value(). All of these share the store of the base fixture, so a
// name given by one run is still there for the next, and the order in which boards are placed
// decides which is numbered first.
constexpr char kEnum[] = "Machine\\System\\CurrentControlSet\\Enum\\";
constexpr char kParameters[] = "Machine\\System\\CurrentControlSet\\Services\\morvek\\Parameters";
constexpr char kDescription[] = "K719 CAN Interface";

class DeviceName : public veska_test::Provider {
protected:
    void SetUp() override {
        Provider::SetUp();
        store().create_key(kParameters);
    }
    // A board below Enum, with its description, friendly name (none when empty) and PCI place.
    void board(const std::string &id, const std::string &description, const std::string &friendly = "",
               const std::string &location = "PCI bus 3, device 10, function 0", int bus_type = 0) {
        const std::string key = kEnum + id;
        store().create_key(key);
        store().set_value(key, "DeviceDesc", sim::registry::Value::sz(sim::registry::widen(description)));
        // With no friendly name the value is left alone, not cleared, so a name from an earlier
        // run in the same test survives a second board() call.
        if (!friendly.empty())
            store().set_value(key, "FriendlyName", sim::registry::Value::sz(sim::registry::widen(friendly)));
        store().set_value(key, "Service", sim::registry::Value::sz(u"morvek"));
        store().set_value(key, "LocationInformation", sim::registry::Value::sz(sim::registry::widen(location)));
        store().create_key(key + "\\Device Parameters");
        // A negative bus type leaves BusTypeID out altogether, which is a different case from the
        // value 0.
        if (bus_type >= 0)
            store().set_value(key + "\\Device Parameters", "BusTypeID", sim::registry::Value::dword(static_cast<uint32_t>(bus_type)));
    }
    std::string friendly(const std::string &id) {
        auto v = store().get_value(kEnum + id, "FriendlyName");
        if (!v) return "<none>";
        std::u16string w;
        // The data is UTF-16 with the low byte first: 4B 00 becomes 0x004B, "K". An odd last byte
        // is ignored, and the terminating zeros are dropped afterwards.
        for (size_t i = 0; i + 1 < v->data.size(); i += 2) w.push_back(static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8)));
        while (!w.empty() && w.back() == 0) w.pop_back();
        return sim::registry::narrow(w);
    }
    std::optional<uint32_t> value(const char *name) {
        auto v = store().get_value(kParameters, name);
        if (!v || v->data.size() != 4) return std::nullopt;
        // Low byte first. The top byte is widened before the shift because 0x80 or more shifted by
        // 24 would not fit a signed int.
        return v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (uint32_t{v->data[3]} << 24);
    }
    // The string is taken by value so that data() yields a writable buffer even when the caller
    // passes a literal.
    void name(std::string command_line) { CreateCanDeviceName(nullptr, nullptr, command_line.data(), SW_SHOWNORMAL); }
};

TEST_F(DeviceName, TheFirstBoardGetsNumberOneAndTheNextNumberTwo) {
    board("PCI\\VEN_1234&DEV_0719\\0", kDescription, "", "PCI bus 3, device 10, function 0");
    board("PCI\\VEN_1234&DEV_0719\\1", kDescription, "", "PCI bus 4, device 0, function 0");
    board("PCI\\VEN_8086&DEV_0001\\0", "Some Other Device");
    name("\"K719 CAN Interface\" \"K719 CAN Interface (%d)\"");
    // The last unnamed board of the list is named first.
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\1"), "K719 CAN Interface (1)");
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "<none>");
    // The value name holds bus and device as two hex digits each, and the data is the number in
    // the name less one: bus 4, device 0 with name (1) gives BUS04DEV00 = 0.
    EXPECT_EQ(value("BUS04DEV00"), 0u);
    // The lower-case description still finds the board, so the comparison ignores case.
    name("\"k719 can interface\" \"K719 CAN Interface (%d)\"");
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "K719 CAN Interface (2)");
    // Device 10 is written as 0A, and number 2 is stored as index 1.
    EXPECT_EQ(value("BUS03DEV0A"), 1u);
    EXPECT_EQ(friendly("PCI\\VEN_8086&DEV_0001\\0"), "<none>");
    // Nothing left to name: nothing changes, without a message.
    name("\"K719 CAN Interface\" \"X %d\"");
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "K719 CAN Interface (2)");
    EXPECT_TRUE(sim::win32::debug_output().empty());
    // Each run, including the one that found nothing to name, must release the device list it
    // opened.
    EXPECT_EQ(sim::win32::open_device_lists(), 0u);
}

// A friendly name that equals the description except for case does not protect the board: it is
// replaced by the numbered name.
TEST_F(DeviceName, ABoardNamedLikeItsDescriptionCountsAsUnnamed) {
    board("PCI\\VEN_1234&DEV_0719\\0", kDescription, "K719 CAN INTERFACE");
    name("\"K719 CAN Interface\" \"K719 CAN Interface (%d)\"");
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "K719 CAN Interface (1)");
}

TEST_F(DeviceName, AbsentBoardsAreNotCounted) {
    board("PCI\\VEN_1234&DEV_0719\\0", kDescription, "K719 CAN Interface (1)");
    board("PCI\\VEN_1234&DEV_0719\\1", kDescription);
    // The absent board keeps "(1)" in the registry, yet number 1 is handed out again because only
    // present boards count.
    sim::win32::set_device_present("PCI\\VEN_1234&DEV_0719\\0", false);
    name("\"K719 CAN Interface\" \"K719 CAN Interface (%d)\"");
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\1"), "K719 CAN Interface (1)");
}

TEST_F(DeviceName, ArgumentsMustBeExactlyTwo) {
    board("PCI\\VEN_1234&DEV_0719\\0", kDescription);
    for (const char *line : {"", "\"K719 CAN Interface\"", "a b c", "\"K719 CAN Interface\" \"x %d\" extra"}) {
        // Cleared for each line so that the comparison sees the message of this run alone.
        sim::win32::clear_debug_output();
        name(line);
        EXPECT_EQ(sim::win32::debug_output(), (std::vector<std::string>{"MakeName - invalid arguments\n"})) << line;
    }
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "<none>");
    // An empty quoted argument counts; tabs separate.
    sim::win32::clear_debug_output();
    name("\t\"\"\t\"name %d\"");
    EXPECT_TRUE(sim::win32::debug_output().empty());
    name("\"K719 CAN Interface\"\t\"name %d");  // a quote that is not closed ends at the end
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "name 1");
}

// The first %d becomes the number and later ones stay as text, %% becomes one percent sign, and
// other percent sequences are copied. A template without %d gives a name without a number.
TEST_F(DeviceName, TemplatesTakeOnlyTheFirstNumberAndDoublePercent) {
    struct Case {
        const char *templ;
        const char *expected;
    };
    const Case cases[] = {
        {"K719", "K719"}, {"K719 %s (%d)", "K719 %s (1)"}, {"%d %d", "1 %d"}, {"100%% (%d)", "100% (1)"},
        {"end %", "end %"}, {"%x%n%d", "%x%n1"},
    };
    for (const Case &c : cases) {
        // Without this the name from the previous case would make the board count as named, and
        // the next template would never be applied.
        store().delete_value(std::string(kEnum) + "PCI\\VEN_1234&DEV_0719\\0", "FriendlyName");
        board("PCI\\VEN_1234&DEV_0719\\0", kDescription);
        name(std::string("\"K719 CAN Interface\" \"") + c.templ + "\"");
        EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), c.expected) << c.templ;
    }
}

TEST_F(DeviceName, OnlyPciBoardsWithAPciLocationGetAnIndexValue) {
    struct Case {
        const char *location;
        int bus_type;
    };
    // Each case breaks one condition: a location that is not PCI, a location without the function,
    // a bus type other than 0, and no BusTypeID at all.
    for (const Case &c : {Case{"USB port 3", 0}, Case{"PCI bus 3, device 10", 0}, Case{"PCI bus 3, device 10, function 0", 4},
                          Case{"PCI bus 3, device 10, function 0", -1}}) {
        // Removes the whole branch, since board() would not clear what the last case wrote: the
        // bus type 4 would otherwise remain when the final case leaves BusTypeID out.
        store().delete_key(std::string(kEnum) + "PCI");
        board("PCI\\VEN_1234&DEV_0719\\0", kDescription, "", c.location, c.bus_type);
        name("\"K719 CAN Interface\" \"K719 (%d)\"");
        // The name is given regardless; only the index value depends on the location and bus type.
        EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "K719 (1)");
        EXPECT_TRUE(store().values(kParameters).empty()) << c.location << " " << c.bus_type;
    }
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    // SetupAPI requires the structure size to be filled in before the call.
    SP_DEVINFO_DATA data{sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    // Both buffers start with text so that the empty strings below prove the function cleared them
    // when it returned 0.
    char service[64] = "x", value_name[32] = "y";
    EXPECT_EQ(GetPciLocationValueName(set, &data, service, sizeof(service), value_name, sizeof(value_name)), 0);
    EXPECT_STREQ(service, "");
    EXPECT_STREQ(value_name, "");
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceName, AServiceNameThatLeadsElsewhereGetsNoValue) {
    board("PCI\\VEN_1234&DEV_0719\\0", kDescription);
    store().set_value(std::string(kEnum) + "PCI\\VEN_1234&DEV_0719\\0", "Service", sim::registry::Value::sz(u"morvek\\Parameters"));
    // The service name morvek\Parameters would lead to this key. It is created beforehand so that
    // a write there could succeed and would be noticed.
    store().create_key(std::string(kParameters) + "\\Parameters");
    name("\"K719 CAN Interface\" \"K719 (%d)\"");
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "K719 (1)");
    EXPECT_TRUE(store().values(std::string(kParameters) + "\\Parameters").empty());
}

TEST_F(DeviceName, NoDeviceListGivesTheNamingMessage) {
    board("PCI\\VEN_1234&DEV_0719\\0", kDescription);
    // The arguments are valid here, so the message must be the naming one and not the one about
    // arguments.
    sim::win32::inject_failure("SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY);
    name("\"K719 CAN Interface\" \"K719 (%d)\"");
    EXPECT_EQ(sim::win32::debug_output(),
              (std::vector<std::string>{"MakeName - error trying to define new friendly name\n"}));
    EXPECT_EQ(friendly("PCI\\VEN_1234&DEV_0719\\0"), "<none>");
}

}  // namespace
