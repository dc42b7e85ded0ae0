// A program that opens net 0 of a machine with one board, has the board pulled out, closes its
// handle and exits at once: the close lets the deferred removal of the board's device run on a
// worker while the process ends.
#include <windows.h>

#include "exit_after_removal_machine.h"
#include "k719sim/win32_control.h"
#include "telvo.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

int main() {
    if (!sim::win32::attach_module(reinterpret_cast<void *>(&DllMain),
                                   reinterpret_cast<sim::win32::ModuleEntry>(&DllMain)))
        return 2;
    exit_after_removal::install_machine();
    CAN_HANDLE h = CAN_INVALID_HANDLE;
    if (canOpen(0, 0, 16, 16, 0, 0, &h) != TELVO_SUCCESS) return 3;
    exit_after_removal::pull_board();
    if (canClose(h) != TELVO_SUCCESS) return 4;
    return 0;
}
