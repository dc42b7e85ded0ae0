#include "osif.h"

// Nets do not name their card device yet; timers then belong to osif_parent_device.
WDFDEVICE osif_node_device(PCAN_NODE) { return nullptr; }
