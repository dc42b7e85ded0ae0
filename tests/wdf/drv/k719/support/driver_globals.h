// The driver's driver-wide values (qelcan_globals.h) and its timer-provider table, set back to
// what a fresh load of the driver holds before its entry runs. Every test of the driver starts
// from there, whichever values an earlier test of the same program changed.
#pragma once

namespace morvek_test {

void reset_driver_globals();

// Fresh values while its holder is built and again once it is gone. A fixture holds it ahead of
// what installs a timer provider of its own (ctrl_double::ManualTimers), which the reset would
// otherwise take out again.
class FreshDriverGlobals {
public:
    FreshDriverGlobals() { reset_driver_globals(); }
    ~FreshDriverGlobals() { reset_driver_globals(); }
    FreshDriverGlobals(const FreshDriverGlobals &) = delete;
    FreshDriverGlobals &operator=(const FreshDriverGlobals &) = delete;
};

}  // namespace morvek_test
