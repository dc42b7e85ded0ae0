// The driver's side of the updater's end-to-end test: a simulated machine with the whole driver
// and one board, and the board's flash as the driver's callers see it. The header uses no
// platform types, so that the test's user-mode side can include it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updater_e2e {

// Driver-wide settings as a fresh driver load has them; remembers what to restore.
void set_up();
// Uninstalls the machine and restores the settings; false when the driver's pool was not
// given back in full.
bool tear_down();
// Boots a machine with the whole driver and one default board whose information block asks
// for `min_updater_version` and whose flash lives in `flash_file` (a path inside the state
// directory; none: in memory only); true when the board's device started.
bool boot(uint8_t min_updater_version = 1, const std::string &flash_file = {});
// The event-log entries of the machine itself (source, then its strings), in order.
std::vector<std::string> machine_events();
uint8_t fpga_type();
// The flash as the driver's callers see it (the board stores each byte bit-reversed).
std::vector<uint8_t> flash(uint32_t address, uint32_t length);
std::vector<uint8_t> raw_flash();
// Programs a page of data straight into the flash: what an older image left there.
bool plant(uint32_t address, uint8_t seed);
uint8_t planted(uint8_t seed, unsigned index);
// The next read of the flash byte at `address` comes back with `flip` applied.
void inject_read_error(uint32_t address, uint8_t flip);
uint32_t info_address();
uint32_t info_size();

}  // namespace updater_e2e
