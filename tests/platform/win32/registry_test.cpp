// The registry API over the machine's registry file: what a program wrote stands where it wrote
// it once the file is read again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "k719_test/temp_machine.h"
#include "k719sim/registry_store.h"
#include "windows.h"

namespace {

DWORD read_dword(const char *key, const char *name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size) != ERROR_SUCCESS)
        value = 0;
    RegCloseKey(k);
    return value;
}

// Any character but NUL may stand in a key's name, a line break too (keys are made by the
// machine's side; programs write their values): its values stay under it and none of them moves
// onto the key before it.
TEST(Win32Registry, AKeyWhoseNameHoldsALineBreakKeepsItsValuesAcrossAReload) {
    k719_test::TempStateDir dir;
    const struct {
        const char *key;
        const char *name;
        DWORD value;
    } writes[] = {{"Software\\Test\\A", "V", 1}, {"Software\\Test\\B\nX", "W", 2}};
    for (const auto &w : writes) {
        ASSERT_TRUE(sim::registry::machine_store().create_key(std::string("Machine\\") + w.key));
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, w.key, 0, KEY_WRITE, &k), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(k, w.name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&w.value), sizeof w.value),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }

    // The registry follows the state directory: away and back, it reads the file again.
    {
        k719_test::TempStateDir elsewhere;
        EXPECT_EQ(read_dword("Software\\Test\\A", "V"), 0u);
    }
    sim::set_state_dir(dir.path());
    EXPECT_EQ(read_dword("Software\\Test\\A", "V"), 1u);
    EXPECT_EQ(read_dword("Software\\Test\\A", "W"), 0u) << "a value of the other key";
    EXPECT_EQ(read_dword("Software\\Test\\B\nX", "W"), 2u);
}

}  // namespace
