/* Uses praven through its package: its version, and an SDO handle on net 0 opened and closed. */
#include <stdio.h>

#include <praven.h>

int main(void) {
    uint16_t version = 0;
    char name[8];
    if (canCalGetVersion(&version, name) != CAL_SUCCESS) return 1;
    CalHandle *handle = canCalOpen(0, 0x601, 0x581, CAL_FLAG_SDO, 1000, 1000);
    if (!handle) return 2;
    printf("%s %X.%X.%X, handle on net 0\n", name, CAN_VERSION_MAJOR(version), CAN_VERSION_MINOR(version),
           CAN_VERSION_PATCH(version));
    return canCalClose(handle) == CAL_SUCCESS ? 0 : 3;
}
