// The GPIO commands that applications send as event records on the net that serves the card's
// GPIO unit (the card's first net): configuration, masked writes of the two output registers and
// reads of the input and second output register. The I/O block is written only through that
// net, so its mutex serialises the read-modify-writes.
#include "nucleus.h"
#include "nucleus_events.h"
#include "qelacc.h"
#include "qelacc_units.h"
#include "qelacc_units_internal.h"

namespace {

constexpr ULONG kIoGpioConfig = 0x08;
constexpr ULONG kIoGpioOut = 0x10;
constexpr ULONG kIoGpioIn = 0x14;
constexpr ULONG kIoGpioOut2 = 0x18;

void masked_write(PUCHAR io, ULONG offset, const NUC_MSG *msg) {
    ULONG value = 0;
    ULONG mask = 0;
    if (!nuc_event_gpio_set(msg, &value, &mask)) return;
    qelacc_write_le(io, offset, nuc_event_masked(qelacc_read_le(io, offset), value, mask));
}

}  // namespace

ULONG qelacc_gpio_event(PCAN_NODE node, PNUC_MSG msg) {
    PCAN_CARD card = node->card;
    if (!nuc_event_is_gpio_command(msg->id) || node->index != 0 || !(node->features & CAN_FEATURE_GPIO) || !card ||
        !card->io_regs)
        return 0;
    PUCHAR io = card->io_regs;
    const ULONG id = msg->id;
    switch (id) {
    case CAN_EVENT_GPIO_CONFIG: {
        ULONG config = 0;
        if (nuc_event_gpio_config(msg, &config)) qelacc_write_le(io, kIoGpioConfig, config);
        break;
    }
    case CAN_EVENT_GPIO_OUT_SET:
        masked_write(io, kIoGpioOut, msg);
        break;
    case CAN_EVENT_GPIO_OUT2_SET:
        masked_write(io, kIoGpioOut2, msg);
        break;
    default:
        break;
    }
    qelacc_unit_event_done(node, msg);
    if (id == CAN_EVENT_GPIO_IN_READ || id == CAN_EVENT_GPIO_OUT2_READ) {
        const ULONG v = qelacc_read_le(io, id == CAN_EVENT_GPIO_IN_READ ? kIoGpioIn : kIoGpioOut2) & card->io_mask;
        qelacc_unit_answer(node, [&](PNUC_MSG a, ULONG64 ts) { nuc_event_answer32(a, id, v, ts); });
    }
    return 1;
}
