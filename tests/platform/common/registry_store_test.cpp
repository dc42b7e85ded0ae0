#include <gtest/gtest.h>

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

TEST(RegistryStore, MachineStoreFollowsTheStateDirectory) {
    k719_test::TempStateDir first;
    sim::registry::machine_store().create_key("Machine\\OnlyInFirst");
    {
        k719_test::TempStateDir second;
        EXPECT_FALSE(sim::registry::machine_store().key_exists("Machine\\OnlyInFirst"));
    }
}
