/* A small application of the API library: opens each net named on the command line, asks its
 * status, takes a frame and closes it again, and prints one line per net with the results. The
 * tests start it as a user starts a program, on a machine they prepared. */
#include <stdio.h>
#include <stdlib.h>

#include "telvo.h"

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const uint32_t net = (uint32_t)strtoul(argv[i], NULL, 0);
        CAN_HANDLE handle = CAN_INVALID_HANDLE;
        const uint32_t opened = canOpen(net, 0, 8, 8, 100, 100, &handle);
        printf("net %u: open %u", net, opened);
        if (opened == TELVO_SUCCESS) {
            CanStatusInfo status = {0};
            const uint32_t queried = canStatus(handle, &status);
            printf(" status %u driver 0x%04X board 0x%08X", queried, status.drv_version, status.board_status);
            CanFrame frame = {0};
            int32_t count = 1;
            const uint32_t taken = canTake(handle, &frame, &count);
            printf(" take %u count %d", taken, count);
            if (taken == TELVO_SUCCESS && count == 1) printf(" id 0x%X", frame.id);
            printf(" close %u", canClose(handle));
        }
        printf("\n");
    }
    return 0;
}
