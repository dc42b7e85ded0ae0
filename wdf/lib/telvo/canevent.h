// The event formatter behind canFormatEvent: one event record as a line of text, and the bus
// load from two successive bus-load events. Internal to telvo: the export wraps it in its
// fault guard.
#ifndef TELVO_CANEVENT_H
#define TELVO_CANEVENT_H

#include <cstdint>

#include "telvo_format.h"

namespace telvo {

// The work of canFormatEvent. Returns TELVO_SUCCESS; TELVO_INVALID_PARAMETER without writing
// for a missing record, context or buffer or a size of 0, and with its text written for an
// error capture of an unknown controller type or a bus-load event the context cannot serve;
// TELVO_NOT_SUPPORTED (50) for an identifier outside the event range. Texts are cut to
// size - 1 characters and always terminated.
uint32_t format_event(const CanEvent* event, EventFormatContext* context, char* buffer, uint32_t size);

}  // namespace telvo

#endif  // TELVO_CANEVENT_H
