// Plug-ins: libraries named in the registry that serve nets the driver does not have.
#pragma once

#include <cstddef>

#include "library.h"

namespace telvo {

inline constexpr size_t kPluginSlots = 5;
inline constexpr char kPluginKey[] = "Software\\qel gmbh\\TELVO\\Plugins";

// Fills the plug-in table from the registry (process attach).
void canPluginScanRegistry();
// Plug-ins in the table.
size_t plugin_count();
// Opens the net through the plug-ins that declare it, in table order, until one succeeds.
uint32_t canPluginOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                       int32_t rxtimeout, CanHandleRecord *record);
// Unloads the loaded plug-in libraries and empties the table (process detach).
void unload_plugins();

}  // namespace telvo
