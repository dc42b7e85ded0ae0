// A client-only build carries no machine: its device files are the machine host's.
#include "handle_table.h"

namespace sim::win32 {

const DeviceTransport *embedded_transport() { return nullptr; }

}  // namespace sim::win32
