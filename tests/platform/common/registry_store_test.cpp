#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "k719_test/temp_machine.h"
#include "k719sim/registry_store.h"

using sim::registry::Store;
using sim::registry::Value;

TEST(RegistryStore, KeysAndValuesAreCaseInsensitiveAndPersist) {
    k719_test::TempStateDir dir;
    auto file = dir.path() / "reg.txt";
    {
        Store s(file);
        ASSERT_TRUE(s.create_key("Machine\\System\\Services\\drv\\Parameters"));
        EXPECT_TRUE(s.key_exists("machine\\system\\SERVICES\\drv"));
        EXPECT_TRUE(s.set_value("Machine\\System\\Services\\drv\\Parameters", "TraceMask", Value::dword(0x21)));
        EXPECT_TRUE(s.set_value("Machine\\System\\Services\\drv\\Parameters", "Name", Value::sz(u"a \"quoted\" \\ text")));
        EXPECT_TRUE(s.set_value("Machine\\System\\Services\\drv\\Parameters", "Blob", Value::binary({0, 1, 0xFF})));
        EXPECT_FALSE(s.set_value("Machine\\Missing", "X", Value::dword(1)));
    }
    Store again(file);  // a second program sees the same machine
    EXPECT_EQ(again.get_value("MACHINE\\System\\Services\\drv\\Parameters", "tracemask"), Value::dword(0x21));
    EXPECT_EQ(again.get_value("Machine\\System\\Services\\drv\\Parameters", "Name"), Value::sz(u"a \"quoted\" \\ text"));
    EXPECT_EQ(again.get_value("Machine\\System\\Services\\drv\\Parameters", "Blob"), Value::binary({0, 1, 0xFF}));
    EXPECT_EQ(again.subkeys("Machine\\System\\Services"), std::vector<std::string>{"drv"});
    EXPECT_FALSE(again.get_value("Machine\\System\\Services\\drv\\Parameters", "Other").has_value());
}

TEST(RegistryStore, ChangesOfAnotherStoreOnTheSameFileAreSeen) {
    k719_test::TempStateDir dir;
    auto file = dir.path() / "reg.txt";
    Store a(file), b(file);
    ASSERT_TRUE(a.create_key("Machine\\K"));
    ASSERT_TRUE(a.set_value("Machine\\K", "V", Value::dword(1)));
    EXPECT_EQ(b.get_value("Machine\\K", "V"), Value::dword(1));
    ASSERT_TRUE(b.set_value("Machine\\K", "V", Value::dword(2)));
    EXPECT_EQ(a.get_value("Machine\\K", "V"), Value::dword(2));
    EXPECT_TRUE(a.delete_key("Machine\\K"));
    EXPECT_FALSE(b.key_exists("Machine\\K"));
}

TEST(RegistryStore, UnreadableLinesAreSkipped) {
    k719_test::TempStateDir dir;
    auto file = dir.path() / "reg.txt";
    std::ofstream(file) << "garbage\n[Machine\\K]\n\"A\"=dword:0000000a\n\"B\"=nonsense\nbroken line\n";
    Store s(file);
    EXPECT_EQ(s.get_value("Machine\\K", "A"), Value::dword(10));
    EXPECT_FALSE(s.get_value("Machine\\K", "B").has_value());
}

// Any character but NUL may stand in a key's name; a name whose characters would end the key's
// line in the file, or read as its quoted form, keeps its key and values when the file is read
// again, and no value moves onto another key.
TEST(RegistryStore, KeyNamesWithLineBreaksAndQuotesSurviveAReload) {
    const char *const names[] = {"B\nX", "B\n", "\nB", "\"quoted\"", "\"half", "[B]", "B]\n[Z"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        k719_test::TempStateDir dir;
        const auto file = dir.path() / "reg.txt";
        const std::string path = std::string("Machine\\") + name;
        {
            Store s(file);
            ASSERT_TRUE(s.create_key("Machine\\Z"));
            ASSERT_TRUE(s.set_value("Machine\\Z", "V", Value::dword(1)));
            ASSERT_TRUE(s.create_key(path));
            ASSERT_TRUE(s.set_value(path, "V", Value::dword(2)));
            ASSERT_TRUE(s.set_value(path, "W", Value::dword(3)));
        }
        Store again(file);
        EXPECT_EQ(again.subkeys("Machine"), (std::vector<std::string>{name, "Z"}));
        EXPECT_TRUE(again.values("Machine").empty());
        EXPECT_EQ(again.values("Machine\\Z"), (std::vector<std::pair<std::string, Value>>{{"V", Value::dword(1)}}));
        EXPECT_EQ(again.get_value(path, "V"), Value::dword(2));
        EXPECT_EQ(again.get_value(path, "W"), Value::dword(3));
    }
}

// Files written before key paths could be quoted hold every path as it is between the brackets.
TEST(RegistryStore, KeyPathsOfOlderFilesLoadAsTheyAre) {
    k719_test::TempStateDir dir;
    const auto file = dir.path() / "reg.txt";
    std::ofstream(file) << "[Machine\\K\\a \"b\" c]\n\"A\"=dword:00000001\n"
                           "[Machine\\K\\x]]\n\"B\"=dword:00000002\n";
    Store s(file);
    EXPECT_EQ(s.get_value("Machine\\K\\a \"b\" c", "A"), Value::dword(1));
    EXPECT_EQ(s.get_value("Machine\\K\\x]", "B"), Value::dword(2));
}

TEST(RegistryStore, MachineStoreFollowsTheStateDirectory) {
    k719_test::TempStateDir first;
    sim::registry::machine_store().create_key("Machine\\OnlyInFirst");
    {
        k719_test::TempStateDir second;
        EXPECT_FALSE(sim::registry::machine_store().key_exists("Machine\\OnlyInFirst"));
    }
}

// A change that cannot be saved (here a directory stands where the new file is written) is
// reported and undone: the store, and every other store on the file, keeps what the file holds.
TEST(RegistryStore, AChangeThatCannotBeSavedFailsAndIsUndone) {
    using sim::registry::Outcome;
    struct Case {
        const char *what;
        Outcome (*change)(Store &);
    };
    const Case cases[] = {
        {"create a key", [](Store &s) { return s.create_key("Machine\\K\\New"); }},
        {"set a new value", [](Store &s) { return s.set_value("Machine\\K", "W", Value::dword(2)); }},
        {"change a value", [](Store &s) { return s.set_value("Machine\\K", "V", Value::dword(2)); }},
        {"delete a value", [](Store &s) { return s.delete_value("Machine\\K", "V"); }},
        {"delete a key", [](Store &s) { return s.delete_key("Machine\\K\\Sub"); }},
    };
    for (const Case &c : cases) {
        k719_test::TempStateDir dir;
        const auto file = dir.path() / "reg.txt";
        Store s(file);
        ASSERT_TRUE(s.create_key("Machine\\K\\Sub"));
        ASSERT_TRUE(s.set_value("Machine\\K", "V", Value::dword(1)));
        auto tmp = file;
        tmp += ".tmp";
        std::filesystem::create_directory(tmp);

        EXPECT_EQ(c.change(s), Outcome{Outcome::not_saved}) << c.what;
        Store other(file);
        for (Store *seen : {&s, &other}) {
            EXPECT_EQ(seen->get_value("Machine\\K", "V"), Value::dword(1)) << c.what;
            EXPECT_FALSE(seen->get_value("Machine\\K", "W").has_value()) << c.what;
            EXPECT_EQ(seen->subkeys("Machine\\K"), std::vector<std::string>{"Sub"}) << c.what;
        }

        std::filesystem::remove(tmp);
        EXPECT_EQ(c.change(s), Outcome{Outcome::done}) << c.what << ", once it can be saved";
    }
}

TEST(RegistryStore, AStoreWithoutAFileThatCannotBeWrittenStaysEmpty) {
    k719_test::TempStateDir dir;
    const auto file = dir.path() / "reg.txt";
    auto tmp = file;
    tmp += ".tmp";
    std::filesystem::create_directory(tmp);
    Store s(file);
    EXPECT_EQ(s.create_key("Machine\\K"), sim::registry::Outcome{sim::registry::Outcome::not_saved});
    EXPECT_FALSE(s.key_exists("Machine\\K"));
    EXPECT_FALSE(std::filesystem::exists(file));
}
