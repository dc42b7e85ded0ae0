// The installation scripts' export that gives new boards numbered friendly names.
#include "veska.h"

void WINAPI CreateCanDeviceName(HWND, HINSTANCE, LPSTR, int) {}
