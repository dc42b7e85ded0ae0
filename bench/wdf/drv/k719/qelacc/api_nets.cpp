#include "api_nets.h"

#include <windows.h>

#include "api_machine.h"
#include "k719sim/state_dir.h"
#include "k719sim/win32_control.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace qelacc_bench {
namespace {

constexpr uint32_t kWriterNet = 0;
constexpr uint32_t kReaderNet = 1;
constexpr uint32_t k500k = CAN_BAUD_NUMERIC | 500000;

void *library_instance() { return reinterpret_cast<void *>(&DllMain); }

}  // namespace

ApiNets::ApiNets(std::optional<std::filesystem::path> host_dir, int32_t read_timeout_ms)
    : host_(host_dir.has_value()) {
    if (!host_) {
        dir_ = std::make_unique<k719_test::TempStateDir>();
        if (!boot_machine()) return;
    } else {
        if (host_dir->empty()) return;
        sim::set_state_dir(*host_dir);
        sim::win32::use_machine_host(true);
    }
    if (!sim::win32::attach_module(library_instance(), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain))) return;
    attached_ = true;
    int32_t ids = CAN_ID_STD_MAX + 1;
    ok_ = canOpen(kWriterNet, 0, 1024, 16, 0, 0, &writer_) == TELVO_SUCCESS &&
          canOpen(kReaderNet, 0, 16, 16384, 0, read_timeout_ms, &reader_) == TELVO_SUCCESS &&
          canSetBaudrate(writer_, k500k) == TELVO_SUCCESS && canSetBaudrate(reader_, k500k) == TELVO_SUCCESS &&
          canIdRegionAdd(reader_, 0, &ids) == TELVO_SUCCESS;
}

ApiNets::~ApiNets() {
    if (writer_ != CAN_INVALID_HANDLE) canClose(writer_);
    if (reader_ != CAN_INVALID_HANDLE) canClose(reader_);
    if (attached_) sim::win32::detach_module(library_instance());
    if (!host_) {
        shut_down_machine();
    } else {
        sim::win32::disconnect_machine_host();
        sim::win32::use_machine_host(false);
        sim::set_state_dir({});
    }
}

}  // namespace qelacc_bench
