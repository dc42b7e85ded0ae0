// Stand-in for the nucleus unit that is not built yet: the bus-load event. It answers as that
// unit does on a net where nothing was ever registered: no bus-load event runs.
#include "nucleus.h"

void nuc_busload_timer_cb(PVOID) {}
void nuc_stat_count(PCAN_NODE, const NUC_MSG *, ULONG) {}
void nuc_busload_enable(PCAN_NODE, BOOLEAN) {}
