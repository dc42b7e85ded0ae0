// Security descriptors that the platform offers to device objects, in its string form.
#pragma once

#include "ntddk.h"

// System all access, administrators read, write and execute, everyone read and write,
// restricted code read.
DECLARE_CONST_UNICODE_STRING(SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RW_RES_R,
                             u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");
