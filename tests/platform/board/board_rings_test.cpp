// Busmaster rings and both interrupt models.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "board_rig.h"
#include "k719_test/eventually.h"
#include "k719sim/board/host_memory.h"

namespace sim::board::test {
namespace {

using namespace reg;
using namespace std::chrono_literals;

BmMessage hotplug(uint8_t tag) {
    BmMessage m;
    m.set_u8(0, static_cast<uint8_t>(BmId::hotplug));
    m.set_u8(31, tag);
    return m;
}

BmMessage receive_like(uint8_t tag) {
    BmMessage m;
    m.set_u8(0, static_cast<uint8_t>(BmId::rxtx_done));
    m.set_u8(31, tag);
    return m;
}

TEST(BoardRings, FilledAcknowledgedHeldWhenFullAndWrapped) {
    Rig rig;
    rig.start();
    // 255 messages fill the ring: one slot always stays free.
    for (unsigned i = 0; i < 300; ++i) rig.board.inject_message(1, hotplug(static_cast<uint8_t>(i)));
    ASSERT_TRUE(rig.wait_count(1, 255));
    EXPECT_EQ(rig.counter(1), 255u);
    EXPECT_EQ(rig.board.dropped_messages(1), 0u);  // the rest waits on the board
    // Taking without acknowledging frees nothing.
    auto first = rig.take(1, false);
    ASSERT_EQ(first.size(), 255u);
    EXPECT_EQ(first[254].u8(31), 254);
    EXPECT_EQ(rig.counter(1), 255u);
    // The acknowledgement lets the held messages in, wrapping past slot 255.
    rig.w32(Rig::core(1) + can::kBmCounter, 255);
    ASSERT_TRUE(rig.wait_count(1, 45));
    auto rest = rig.take(1);
    ASSERT_EQ(rest.size(), 45u);
    for (unsigned i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].u8(31), static_cast<uint8_t>(255 + i));
    EXPECT_EQ(rig.counter(1), 300u);
    EXPECT_EQ(rig.slot(1, 0).u8(31), static_cast<uint8_t>(256));  // slot 0 was written again
}

TEST(BoardRings, DroppedMessageFlagsTheNextOne) {
    BoardConfig cfg;
    cfg.ring_backlog = 4;
    Rig rig(cfg);
    rig.start();
    rig.board.hold_ring_full(2, true);
    for (unsigned i = 0; i < 6; ++i) rig.board.inject_message(2, receive_like(static_cast<uint8_t>(i)));
    EXPECT_EQ(rig.board.dropped_messages(2), 2u);
    EXPECT_EQ(rig.counter(2), 0u);
    rig.board.hold_ring_full(2, false);
    ASSERT_TRUE(rig.wait_count(2, 4));
    rig.take(2);
    rig.board.inject_message(2, receive_like(9));
    ASSERT_TRUE(rig.wait_count(2, 1));
    auto next = rig.take(2);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].u8(31), 9);
    EXPECT_EQ(next[0].u8(bm::kFlags) & 1, 1);
}

TEST(BoardRings, NothingIsWrittenWithoutBusmasterOrOutsideTheDmaBuffers) {
    Rig rig;
    rig.board.inject_message(1, hotplug(1));
    EXPECT_EQ(rig.counter(1), 0u);  // FPGA held
    rig.wl(kBridge + bridge::kDmaLow, 0x50000000);  // no DMA buffer there
    rig.w32(ov::kMode, ov::kModeRun | ov::kModeBusmaster);
    EXPECT_GE(rig.board.dma_refusals(), 1u);
    EXPECT_EQ(rig.counter(1), 0u);
    rig.wl(kBridge + bridge::kDmaLow, static_cast<uint32_t>(kDmaBase));
    ASSERT_TRUE(rig.wait_count(1, 1));
    EXPECT_EQ(rig.take(1)[0].u8(31), 1);
}

TEST(BoardRings, LegacyInterruptIsALevelTheRoutineMasks) {
    Rig rig;
    std::atomic<int> calls{0};
    // The routine of a legacy board: mask the rings with news through overview 0x74 (here every
    // ring that has messages; only ring 3 gets any). It counts a call once the mask is written,
    // so that the test sees the level only after the routine is done with it.
    rig.board.set_interrupt_handler([&](unsigned) {
        uint32_t set = 0;
        for (unsigned r = 0; r <= rig.board.highest_ring(); ++r) {
            if (rig.counter(r) != 0) set |= 2u << (2 * r);
        }
        rig.w32(ov::kBmMask, set);
        ++calls;
        return set != 0;
    });
    rig.start();
    rig.wl(kBridge + bridge::kIrqEnable, 1);
    rig.w32(ov::kMode, rig.r32(ov::kMode) | ov::kModeIrq);
    rig.board.inject_message(3, hotplug(1));
    ASSERT_TRUE(rig.wait_count(3, 1));
    EXPECT_TRUE(k719_test::eventually([&] { return calls != 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(rig.board.interrupt_asserted());  // masked
    // The ring handler acknowledges and unmasks: the level drops, no new call.
    rig.take(3);
    rig.w32(Rig::core(3) + can::kBmMask, 1);
    EXPECT_FALSE(rig.board.interrupt_asserted());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 1);
    // News while masked raises the level only on unmasking.
    rig.w32(Rig::core(3) + can::kBmMask, 2);
    rig.board.inject_message(3, hotplug(2));
    ASSERT_TRUE(rig.wait_count(3, 1));
    EXPECT_FALSE(rig.board.interrupt_asserted());
    rig.w32(ov::kBmMask, 1u << 6);  // unmask ring 3 through the overview register
    EXPECT_TRUE(k719_test::eventually([&] { return calls >= 2; }));
    EXPECT_EQ(calls, 2);
    // Interrupts gated off by the bridge.
    rig.take(3);
    rig.w32(ov::kBmMask, 1u << 6);
    rig.wl(kBridge + bridge::kIrqEnable, 0);
    rig.board.inject_message(3, hotplug(3));
    ASSERT_TRUE(rig.wait_count(3, 1));
    EXPECT_FALSE(rig.board.interrupt_asserted());
}

TEST(BoardRings, MsiComesOncePerBatch) {
    Rig rig;
    std::atomic<int> calls{0};
    std::atomic<bool> block{true};
    rig.board.set_interrupt_handler([&](unsigned message) {
        EXPECT_EQ(message, 0u);
        ++calls;
        EXPECT_TRUE(k719_test::eventually([&] { return !block; }));
        return true;
    });
    rig.board.configure_msi(true);
    rig.start(ov::kModeMsi | ov::kModeIrq);
    rig.wl(kBridge + bridge::kIrqEnable, 1);
    rig.board.inject_message(1, hotplug(1));
    EXPECT_TRUE(k719_test::eventually([&] { return calls != 0; }));
    ASSERT_EQ(calls, 1);
    // While the first call runs, three more messages arrive: one more call for all of them.
    rig.board.inject_message(1, hotplug(2));
    rig.board.inject_message(2, hotplug(3));
    rig.board.inject_message(4, hotplug(4));
    block = false;
    EXPECT_TRUE(k719_test::eventually([&] { return calls >= 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(rig.board.interrupt_asserted());  // no line in MSI mode
    // Suppressed interrupts come after the suppression ends.
    rig.board.suppress_interrupts(true);
    rig.board.inject_message(1, hotplug(5));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, 2);
    rig.board.suppress_interrupts(false);
    EXPECT_TRUE(k719_test::eventually([&] { return calls >= 3; }));
    EXPECT_EQ(calls, 3);
}

// A driver switches MSI in the configuration space (under the board's lock) while the rings get
// messages and the interrupt thread decides whether to signal them; with MSI on again at the end,
// the next message is signalled. The handler touches nothing of the board, so that only the
// board's own locks order the two sides.
TEST(BoardRings, MsiReconfiguredWhileRingsGetMessages) {
    Rig rig;
    std::atomic<int> calls{0};
    rig.board.set_interrupt_handler([&](unsigned) { return ++calls, true; });
    rig.board.configure_msi(true);
    rig.start(ov::kModeMsi | ov::kModeIrq);
    rig.wl(kBridge + bridge::kIrqEnable, 1);
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        for (uint8_t tag = 0; !stop; ++tag) {
            rig.board.inject_message(1, hotplug(tag));
            rig.take(1);
        }
    });
    for (int i = 0; i < 2000; ++i) rig.board.configure_msi(i % 2 != 0);
    stop = true;
    traffic.join();
    rig.board.configure_msi(true);
    const int before = calls;
    rig.board.inject_message(1, hotplug(0xFF));
    EXPECT_TRUE(k719_test::eventually([&] { return calls > before; }));
}

TEST(BoardRings, UnpluggedBoardWritesNoRingsAndRaisesNothing) {
    Rig rig;
    std::atomic<int> calls{0};
    rig.board.set_interrupt_handler([&](unsigned) { return ++calls, true; });
    rig.board.configure_msi(true);
    rig.start(ov::kModeMsi | ov::kModeIrq);
    rig.wl(kBridge + bridge::kIrqEnable, 1);
    rig.board.set_unplugged(true);
    rig.board.inject_message(1, hotplug(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.counter(1), 0u);
    EXPECT_EQ(calls, 0);
}

// The busmaster's view of host memory: a range is found while it is registered, and removing it
// waits for the access in progress, so that the buffer may go as soon as the removal returns.
TEST(HostMemory, ARangeIsRemovedOnceTheAccessInProgressEnds) {
    HostMemoryMap map;
    std::byte buffer[256]{};
    map.add(0x10000, buffer, sizeof buffer);
    EXPECT_EQ(map.acquire(0x10000 + 250, 7), nullptr) << "past the end";
    std::byte *at = map.acquire(0x10000 + 16, 32);
    ASSERT_EQ(at, buffer + 16);
    std::atomic<bool> released{false};
    std::promise<void> returned;
    std::thread remover([&] {
        map.remove(0x10000);
        EXPECT_TRUE(released.load()) << "the removal returned while the range was in use";
        returned.set_value();
    });
    // The removal must not return before the access ends: give a wrong one the time to show.
    EXPECT_EQ(returned.get_future().wait_for(100ms), std::future_status::timeout);
    released = true;
    map.release(at);
    remover.join();
    EXPECT_EQ(map.acquire(0x10000 + 16, 32), nullptr);
}

}  // namespace
}  // namespace sim::board::test
