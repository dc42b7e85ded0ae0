// The board's interrupt through the platform to the driver's ISR and DPC, its DMA into the
// driver's common buffer, and register access through the mapped window.
#include "board_machine_fixture.h"
#include "k719sim/board/register_map.h"

namespace pnp_test {
namespace {

sim::board::BmMessage message(uint8_t id, uint32_t word4) {
    sim::board::BmMessage m;
    m.set_u8(0, id);
    m.set_u32(4, word4);
    return m;
}

bool saw(uint32_t word4) {
    std::lock_guard<std::mutex> guard(observed().lock);
    for (const Seen &s : observed().seen)
        if (s.word4 == word4) return true;
    return false;
}

size_t seen_count() {
    std::lock_guard<std::mutex> guard(observed().lock);
    return observed().seen.size();
}

class InterruptTest : public BoardMachineTest, public ::testing::WithParamInterface<sim::machine::InterruptKind> {};

TEST_P(InterruptTest, ARingMessageReachesTheIsrAtTheInterruptLevelAndTheDpcAtDispatchLevel) {
    sim::machine::BoardSlot slot;
    slot.interrupt = GetParam();
    const bool message_signalled = GetParam() == sim::machine::InterruptKind::message;
    const KIRQL level = message_signalled ? 8 : 7;
    ASSERT_EQ(boot({slot}), STATUS_SUCCESS);
    {
        Observed &o = observed();
        std::lock_guard<std::mutex> guard(o.lock);
        EXPECT_EQ(o.interrupt_level, level) << "the translated resource names the interrupt level";
        EXPECT_EQ(o.message_signalled, message_signalled);
        EXPECT_EQ(o.enable_irql, level) << "the enable callback runs at the interrupt's level";
        EXPECT_EQ(o.info.Irql, level);
        EXPECT_EQ(o.info.MessageSignaled != FALSE, message_signalled);
        EXPECT_EQ(o.info.Mode, message_signalled ? Latched : LevelSensitive);
        if (message_signalled) {
            EXPECT_EQ(o.msi_address & 0xFFF00000, 0xFEE00000u) << "the platform programmed the MSI capability";
            EXPECT_EQ(o.msi_data, o.info.Vector);
        }
    }
    sim::board::Board *board = sim::machine::board(0);
    board->inject_message(0, message(9, 0x11223344));
    board->inject_message(1, message(7, 0x55667788));
    ASSERT_TRUE(k719_test::eventually([] { return saw(0x11223344) && saw(0x55667788); }))
        << "the board wrote the messages into the driver's common buffer";
    EXPECT_EQ(observed().isr_irql.load(), level);
    EXPECT_EQ(observed().dpc_irql.load(), DISPATCH_LEVEL);
    EXPECT_GE(observed().isr_claimed.load(), 1u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InterruptTest,
                         ::testing::Values(sim::machine::InterruptKind::message, sim::machine::InterruptKind::line),
                         [](const auto &info) {
                             return info.param == sim::machine::InterruptKind::message ? "Message" : "Line";
                         });

TEST_F(BoardMachineTest, WhileAsleepTheInterruptIsDisconnectedAndWakingDeliversWhatWaited) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    sim::board::Board *board = sim::machine::board(0);
    board->inject_message(0, message(9, 1));
    ASSERT_TRUE(k719_test::eventually([] { return saw(1); }));
    ASSERT_EQ(sim::machine::suspend(WdfPowerDeviceD3), STATUS_SUCCESS);
    const unsigned calls = observed().isr_calls.load();
    const uint32_t written = board->ring_write_counter(0);
    board->inject_message(0, message(9, 2));
    ASSERT_TRUE(k719_test::eventually([&] { return board->ring_write_counter(0) != written; }))
        << "the board wrote its ring";
    EXPECT_EQ(observed().isr_calls.load(), calls) << "no service routine while the interrupt is disconnected";
    ASSERT_EQ(sim::machine::resume(), STATUS_SUCCESS);
    EXPECT_TRUE(k719_test::eventually([] { return saw(2); }));
}

TEST_F(BoardMachineTest, TheInterruptLockKeepsTheServiceRoutineOut) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    WDFINTERRUPT interrupt = card_interrupt(sim::machine::board_device(0));
    sim::board::Board *board = sim::machine::board(0);
    constexpr uint32_t kRounds = 100;
    for (uint32_t i = 0; i < kRounds; ++i) {
        WdfInterruptAcquireLock(interrupt);
        EXPECT_EQ(KeGetCurrentIrql(), 8);
        observed().lock_held_by_test.store(true);
        board->inject_message(0, message(9, 0x1000 + i));
        for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
        observed().lock_held_by_test.store(false);
        WdfInterruptReleaseLock(interrupt);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    EXPECT_TRUE(k719_test::eventually([] { return seen_count() >= kRounds; }));
    EXPECT_EQ(observed().isr_inside_lock.load(), 0u);
    struct Probe {
        static BOOLEAN inside(WDFINTERRUPT, WDFCONTEXT context) {
            *static_cast<KIRQL *>(context) = KeGetCurrentIrql();
            return TRUE;
        }
    };
    KIRQL inside = 0;
    EXPECT_TRUE(WdfInterruptSynchronize(interrupt, Probe::inside, &inside));
    EXPECT_EQ(inside, 8);
}

TEST_F(BoardMachineTest, RegistersReadBackInTheBoardsByteOrderAtEveryWidth) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    PUCHAR w = card_window(sim::machine::board_device(0));
    namespace reg = sim::board::reg;
    // The overview block is big-endian: the processor sees the bytes swapped.
    EXPECT_EQ(RtlUlongByteSwap(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(w + reg::ov::kProbe))),
              sim::board::kFamilyProbeWord);
    EXPECT_EQ(READ_REGISTER_UCHAR(w + reg::ov::kProbe), sim::board::kFamilyProbeWord >> 24);
    EXPECT_EQ(RtlUshortByteSwap(READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(w + reg::ov::kProbe))),
              sim::board::kFamilyProbeWord >> 16);
    // The System-ID word is not swapped.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(w + reg::kSystemId)), 0x07190001u);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(w + reg::kSystemId + 2)), 0x0719);
    EXPECT_EQ(READ_REGISTER_UCHAR(w + reg::kSystemId), 0x01);
    // A bridge word written whole and then a byte of it.
    auto *dma_high = reinterpret_cast<PULONG>(w + reg::kBridge + reg::bridge::kDmaHigh);
    WRITE_REGISTER_ULONG(dma_high, 0x12345678);
    WRITE_REGISTER_UCHAR(w + reg::kBridge + reg::bridge::kDmaHigh + 1, 0xAB);
    EXPECT_EQ(READ_REGISTER_ULONG(dma_high), 0x1234AB78u);
    WRITE_REGISTER_USHORT(reinterpret_cast<PUSHORT>(w + reg::kBridge + reg::bridge::kDmaHigh + 2), 0xCDEF);
    EXPECT_EQ(READ_REGISTER_ULONG(dma_high), 0xCDEFAB78u);
    WRITE_REGISTER_ULONG(dma_high, 0);
}

TEST_F(BoardMachineTest, CommonBuffersLieBelow4GbAndTheBusPlacesThemAsConfigured) {
    struct Case {
        uint32_t offset;
        size_t expected_length;
    } cases[] = {{0, 0x10000}, {0x1000, 0x20000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_EQ(boot({sim::machine::BoardSlot{}}, {}, c.offset), STATUS_SUCCESS);
        {
            Observed &o = observed();
            std::lock_guard<std::mutex> guard(o.lock);
            EXPECT_EQ(o.buffer_logical % 0x10000, c.offset) << "the buffer starts that far past a 64 KB boundary";
            EXPECT_LT(o.buffer_logical + o.buffer_length, 0x100000000ull) << "32-bit DMA profile";
            EXPECT_EQ(o.buffer_length, c.expected_length);
            EXPECT_EQ(o.window_physical % 0x10000, 0u);
        }
        sim::machine::board(0)->inject_message(0, message(9, 0xBEEF));
        EXPECT_TRUE(k719_test::eventually([] { return saw(0xBEEF); }))
            << "the board reaches the window inside the buffer";
        sim::machine::uninstall();
    }
}

}  // namespace
}  // namespace pnp_test
