// The highest first net number a board takes, so that its eight possible nets lie within 0..255.
// Device add limits a larger stored BaseNet to it and writes the limited value back. Free of the
// driver's headers: the device manager tells its users what the driver will make of a base net.
#pragma once

#define QELCAN_BASE_NET_MAX 248u
