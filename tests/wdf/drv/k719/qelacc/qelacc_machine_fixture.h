// The whole driver on the simulated machine in a state directory of the test's own, and the
// interface layer's side of the nucleus handles a test opens on its nets.
#pragma once

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "k719_test/present.h"
#include "k719_test/temp_machine.h"
#include "k719sim/machine.h"
#include "qelacc_rig.h"

namespace qelacc_test {

// The interface layer's side of one nucleus handle: records it has to send, what reached its
// receive FIFO, and the results of its writes (status, frames sent). Its callbacks take `lock`.
struct NucleusHandle {
    CAN_OPEN_HANDLE h{};
    std::mutex lock;
    std::deque<NUC_MSG> to_send;
    std::vector<NUC_MSG> taken;
    std::vector<std::pair<NTSTATUS, ULONG>> writes_done;
};

class MachineFixture : public QelaccTest {
protected:
    void SetUp() override;
    // Closes the handles still open, then uninstalls the machine. Peers on the machine's buses
    // go first: close_handles() lets a test's own tear-down drop them in between.
    void TearDown() override;

    // Installs and boots a machine with the whole driver and one board in `slot`.
    NTSTATUS boot(sim::machine::BoardSlot slot = {});
    // The card of the first board, or null when its device did not come up.
    PCAN_CARD card();
    // Opens `t` on `net` (net mutex taken here); the callbacks find `t` until the test ends.
    NTSTATUS open_handle(NucleusHandle &t, PCAN_NODE net, ULONG open_flags, ULONG txq_size, ULONG rxq_size);
    void close_handles();
    // How often `net`'s ring handler ran (0 without a controller node), read under the net mutex
    // the handler counts it under, as the ring's own thread counts it while the test runs.
    ULONG handler_runs(PCAN_NODE net);

    k719_test::TempStateDir dir_;
};

}  // namespace qelacc_test
