#include "osif.h"

NTSTATUS osif_pci_cfg_read16(PBUS_INTERFACE_STANDARD bus, ULONG offset, PUSHORT value) {
    ULONG n = bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, value, offset, sizeof(USHORT));
    return n == sizeof(USHORT) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS osif_pci_cfg_read32(PBUS_INTERFACE_STANDARD bus, ULONG offset, PULONG value) {
    ULONG n = bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, value, offset, sizeof(ULONG));
    return n == sizeof(ULONG) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
