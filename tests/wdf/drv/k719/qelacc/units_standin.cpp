// Stand-ins, defined weak, for the functions of the board's units (LIN core, timeslice, GPIO,
// error injection, I/O ports) and of the debug commands that the controller layer calls. They sit
// in a static library linked after the driver's libraries, so that the driver's own functions
// take their place wherever they exist; they do the least the controller's tests need, the way
// the units answer. Delete this file and its library once every unit has landed.
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "nucleus.h"
#include "qelacc_ctrl.h"
#include "qelacc_debug.h"
#include "qelacc_regs.h"
#include "qelacc_units.h"

#define STANDIN __attribute__((weak))

STANDIN void lin_tx_start(PCAN_NODE) {}
STANDIN void lin_tx_cancel(PCAN_NODE) {}

// Takes the timeslice switch commands 0x400000A6 (on) and 0x400000A7 (off), core Mode bit 7.
STANDIN ULONG qelacc_timeslice_event(PCAN_NODE node, PNUC_MSG msg) {
    if (msg->id != 0x400000A6u && msg->id != 0x400000A7u) return 0;
    qelacc_modify(node->core_regs, QELACC_CAN_MODE, 1u << 7, msg->id == 0x400000A6u ? 1u << 7 : 0);
    qelacc_timestamp_get(node, &msg->timestamp);
    nuc_done_post(node, STATUS_SUCCESS, nuc_tx_entry_of(msg));
    return 1;
}
STANDIN ULONG qelacc_gpio_event(PCAN_NODE, PNUC_MSG) { return 0; }

namespace qelacc_test {
namespace {
// One error-injection unit per card and eight port levels, owned by whoever allocated them.
std::mutex &unit_lock() {
    static std::mutex m;
    return m;
}
std::map<PCAN_CARD, PCAN_OPEN_HANDLE> &ei_owner() {
    static std::map<PCAN_CARD, PCAN_OPEN_HANDLE> owners;
    return owners;
}
bool ei_valid(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle) {
    auto it = ei_owner().find(node->card);
    return ei_handle == CAN_EI_HANDLE_TAG && it != ei_owner().end() && it->second == handle;
}
std::map<PCAN_CARD, std::array<UCHAR, 32>> &io_levels() {
    static std::map<PCAN_CARD, std::array<UCHAR, 32>> levels;
    return levels;
}
}  // namespace
}  // namespace qelacc_test

STANDIN NTSTATUS qelacc_ei_alloc(PCAN_NODE node, PCAN_OPEN_HANDLE handle, PULONG ei_handle) {
    std::lock_guard guard(qelacc_test::unit_lock());
    *ei_handle = 0;
    if (qelacc_test::ei_owner().count(node->card)) return STATUS_INSUFFICIENT_RESOURCES;
    qelacc_test::ei_owner()[node->card] = handle;
    *ei_handle = CAN_EI_HANDLE_TAG;
    return STATUS_SUCCESS;
}
STANDIN NTSTATUS qelacc_ei_free(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle) {
    std::lock_guard guard(qelacc_test::unit_lock());
    if (ei_handle != CAN_EI_HANDLE_ALL && !qelacc_test::ei_valid(node, handle, ei_handle)) return STATUS_INVALID_PARAMETER;
    qelacc_test::ei_owner().erase(node->card);
    return STATUS_SUCCESS;
}
STANDIN NTSTATUS qelacc_ei_info(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle, CanEiInfo *info) {
    std::lock_guard guard(qelacc_test::unit_lock());
    std::memset(info, 0, sizeof *info);
    info->handle = ei_handle;
    const bool valid = qelacc_test::ei_valid(node, handle, ei_handle);
    info->state = valid ? 0 : CAN_EI_NOT_OWNED;
    info->unit = valid ? 0 : CAN_EI_NOT_OWNED;
    return STATUS_SUCCESS;
}
STANDIN NTSTATUS qelacc_ei_configure(PCAN_NODE node, PCAN_OPEN_HANDLE handle, const CanEiConfig *config) {
    std::lock_guard guard(qelacc_test::unit_lock());
    return qelacc_test::ei_valid(node, handle, config->handle) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
STANDIN NTSTATUS qelacc_ei_command(PCAN_NODE node, PCAN_OPEN_HANDLE handle, ULONG ei_handle, ULONG code) {
    std::lock_guard guard(qelacc_test::unit_lock());
    (void)code;
    return qelacc_test::ei_valid(node, handle, ei_handle) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STANDIN NTSTATUS qelacc_io_set(PCAN_NODE node, const CanIoPort *port) {
    if (node->index != 0) return STATUS_NOT_SUPPORTED;
    if (port->port >= node->card->io_count) return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(qelacc_test::unit_lock());
    if (port->attr & CAN_IO_ATTR_LEVEL) qelacc_test::io_levels()[node->card][port->port] = port->level;
    return STATUS_SUCCESS;
}
STANDIN NTSTATUS qelacc_io_get(PCAN_NODE node, CanIoPort *port) {
    if (node->index != 0) return STATUS_NOT_SUPPORTED;
    if (port->port >= node->card->io_count) return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(qelacc_test::unit_lock());
    port->attr = CAN_IO_ATTR_ALL;
    port->level = qelacc_test::io_levels()[node->card][port->port];
    return STATUS_SUCCESS;
}

