// The per-handle acceptance pairs. A record reaches a handle's FIFO only when its identifier
// AND the stored mask equals the stored code (the receive FIFO applies them).
#include "nucleus.h"
#include "nucleus_commands.h"

namespace {

// The identifier bits each class has; what lies outside them is never compared.
constexpr ULONG kClassWidth[] = {CAN_ID_STD_MAX, CAN_ID_EXT_MASK, CAN_EVENT_ID_LAST - CAN_EVENT_ID_FIRST};
static_assert(NUC_ACC_STD == 0 && NUC_ACC_EXT == 1 && NUC_ACC_EVENT == 2);

}  // namespace

NTSTATUS nuc_set_acceptance(PCAN_OPEN_HANDLE handle, ULONG code, ULONG mask, ULONG id_class) {
    POCB o = handle->ocb;
    if (!o) return STATUS_INVALID_HANDLE;
    if (id_class > NUC_ACC_EVENT) return STATUS_INVALID_PARAMETER;
    // The caller's mask names the bits that may have any value; the stored one those that must match.
    const ULONG stored = ~mask & kClassWidth[id_class];
    o->acc[id_class].mask = stored;
    o->acc[id_class].code = code & stored;
    return STATUS_SUCCESS;
}
