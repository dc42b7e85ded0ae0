// The provider over the real driver: cards of the driver over the controller double run in the
// test process, and the API library is a library file in the machine's system directory (the
// library's objects, using the platform of the test program) that the provider loads by name.
#pragma once

#include <filesystem>

#include "card_fixture.h"
#include "veska_fixture.h"

namespace veska_test {

// Where the test program's build put the library file (CMake definition VESKA_TEST_TELVO).
inline std::filesystem::path telvo_build() { return VESKA_TEST_TELVO; }

class OnMachine : public Provider {
protected:
    void SetUp() override {
        Provider::SetUp();
        std::filesystem::create_directories(sim::win32::system_directory());
    }
    void TearDown() override {
        qelcan_fixture::shutdown();
        Provider::TearDown();
    }
    // Installs the library under the name.
    void install_telvo(const char *file = "telvo.dll") {
        std::filesystem::copy_file(telvo_build(), sim::win32::system_directory() / file,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    bool boot() { return qelcan_fixture::boot(layout_); }

    qelcan_fixture::MachineLayout layout_;
};

}  // namespace veska_test
