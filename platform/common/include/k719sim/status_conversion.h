// The platform's conversion of a status to the error number that a user-mode caller sees, which
// the kernel stand-in and the programs of a machine host share.
#pragma once

#include <cstdint>

namespace sim::io {

// Codes with the customer bit (0xE00000xx among them) pass unchanged.
uint32_t win32_error_of(int32_t status);

}  // namespace sim::io
