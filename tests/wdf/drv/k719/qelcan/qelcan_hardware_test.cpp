// Hardware preparation and release through the machine: net records, nodes and links per net,
// resources taken as the board table lists them, link failures, release, rebalance and removal.
#include "frame_machine.h"
#include "k719sim/bus_control.h"
#include "k719sim/io_control.h"
#include "k719sim/pnp_control.h"
#include "qelcan_pnp.h"

namespace frame_test {
namespace {

using sim::machine::BoardSlot;
using Strings = std::vector<std::u16string>;

std::u16string link_of(ULONG net) {
    char text[32];
    std::snprintf(text, sizeof text, "\\DosDevices\\CAN%X", net);
    return std::u16string(text, text + std::strlen(text));
}

TEST_F(FrameMachineTest, TheFirstPreparationAttachesANodeAndLinksEachNetOfTheBoard) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    PCAN_CARD c = card(0);
    EXPECT_EQ(c->node_count, 5);
    for (ULONG i = 0; i < QELCAN_CARD_NETS; ++i) {
        SCOPED_TRACE(i);
        PCAN_NODE n = c->nets[i];
        if (i >= 5) {
            EXPECT_EQ(n, nullptr) << "a net the board lacks keeps no record";
            EXPECT_TRUE(sim::io::link_target(link_of(i)).empty());
            continue;
        }
        ASSERT_NE(n, nullptr);
        EXPECT_NE(n->nucleus, nullptr);
        EXPECT_EQ(n->card, c);
        EXPECT_EQ(n->index, i);
        EXPECT_EQ(n->net_number, i);
        EXPECT_EQ(n->time_offset, 20u);
        EXPECT_EQ(sim::io::link_target(link_of(i)), u"\\Device\\CAN0");
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(n->link_name.Buffer), n->link_name.Length / 2),
                  link_of(i));
    }
    EXPECT_EQ(sim::bus::io_mappings(), 1u);
    EXPECT_EQ(c->range_length[0], 0x20000u);
    EXPECT_EQ(c->msi, 1u);
    EXPECT_EQ(c->irq_level[0], 8u);
    EXPECT_EQ(osif_device_irql, 8u);

    const auto info = events_with_id(0x40070005);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].strings[1], u"CAN_PCIE719");
    const auto links = events_with_id(0x40070013);
    ASSERT_EQ(links.size(), 5u);
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(links[i].unique_value, 5u);
        EXPECT_EQ(links[i].object, u"\\Device\\CAN0");
        EXPECT_EQ(links[i].strings, (Strings{link_of(static_cast<ULONG>(i)), u"Unknown"}));
    }
}

TEST_F(FrameMachineTest, BaseNetF8GivesTheLinksFromCANF8) {
    set_dword(device_key(BoardSlot{}, 0), "BaseNet", 0xF8);
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    for (ULONG net = 0xF8; net < 0xFD; ++net) EXPECT_EQ(sim::io::link_target(link_of(net)), u"\\Device\\CANF8");
    EXPECT_TRUE(sim::io::link_target(link_of(0xFD)).empty());
}

TEST_F(FrameMachineTest, ResourcesBeyondTheRowsListsAreIgnored) {
    BoardSlot slot;
    slot.interrupt = sim::machine::InterruptKind::line;
    slot.bar0_length = 0x40000;  // longer than the table's window
    CM_PARTIAL_RESOURCE_DESCRIPTOR memory{}, port{}, irq{}, dma{};
    memory.Type = CmResourceTypeMemory;
    memory.u.Memory.Start.QuadPart = 0xF8000000;
    memory.u.Memory.Length = 0x1000;
    port.Type = CmResourceTypePort;
    port.u.Port.Start.QuadPart = 0xE000;
    port.u.Port.Length = 0x100;
    irq.Type = CmResourceTypeInterrupt;
    irq.u.Interrupt.Level = 11;
    irq.u.Interrupt.Vector = 0x99;
    dma.Type = CmResourceTypeDma;
    slot.extra_resources = {memory, port, irq, dma};
    ASSERT_EQ(boot({slot}), STATUS_SUCCESS);
    PCAN_CARD c = card(0);
    EXPECT_EQ(c->range_length[0], 0x20000u) << "no more than the table's length";
    EXPECT_EQ(c->range_length[1], 0u);
    EXPECT_EQ(c->mapped[1], nullptr);
    EXPECT_EQ(c->irq_level[0], 7u);
    EXPECT_EQ(c->irq_level[1], 0u) << "the family has one interrupt";
    EXPECT_EQ(c->msi, 0u);
    EXPECT_EQ(sim::bus::io_mappings(), 1u);
}

TEST_F(FrameMachineTest, ALinkThatCannotBeCreatedFailsTheStartWithItsNetsReason) {
    UNICODE_STRING taken = RTL_CONSTANT_STRING(u"\\DosDevices\\CAN2");
    UNICODE_STRING elsewhere = RTL_CONSTANT_STRING(u"\\Device\\Elsewhere");
    ASSERT_EQ(IoCreateSymbolicLink(&taken, &elsewhere), STATUS_SUCCESS);
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(sim::machine::board_status(0)));
    EXPECT_EQ(sim::machine::board_device(0), nullptr);
    const auto failed = events_with_id(0xC0070006);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].unique_value, 0x202u);
    EXPECT_EQ(failed[0].object, u"\\Device\\CAN0");
    EXPECT_EQ(failed[0].strings, (Strings{u"2", u"Unknown"}));
    EXPECT_EQ(dword_value(device_key(BoardSlot{}, 0), "FailReasonCode"), 0x602u);
    EXPECT_EQ(events_with_id(0x40070013).size(), 2u) << "the links made before";
    EXPECT_TRUE(sim::io::link_target(link_of(0)).empty()) << "gone with the device";
    EXPECT_EQ(sim::io::link_target(link_of(2)), u"\\Device\\Elsewhere");
    EXPECT_EQ(sim::bus::io_mappings(), 0u);
    EXPECT_EQ(sim::bus::common_buffers(), 0u);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
    IoDeleteSymbolicLink(&taken);
}

TEST_F(FrameMachineTest, ShutdownReleasesNodesMappingsRecordsAndLinks) {
    ASSERT_EQ(boot({BoardSlot{}, BoardSlot{}}), STATUS_SUCCESS);
    EXPECT_EQ(sim::bus::io_mappings(), 2u);
    sim::machine::shutdown();
    EXPECT_EQ(sim::bus::io_mappings(), 0u);
    EXPECT_EQ(sim::bus::common_buffers(), 0u);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
    for (ULONG net : {0u, 4u, 8u, 12u}) EXPECT_TRUE(sim::io::link_target(link_of(net)).empty());
}

TEST_F(FrameMachineTest, ARebalanceAttachesTheNetsAgainOnTheMovedWindowWithoutLeakingTheOldMapping) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    PCAN_CARD c = card(0);
    PCAN_NODE first = c->nets[0];
    const size_t link_events = events_with_id(0x40070013).size();
    ASSERT_EQ(sim::machine::rebalance(0, 0xE0000000), STATUS_SUCCESS);
    EXPECT_EQ(card(0), c);
    EXPECT_EQ(c->physical[0], 0xE0000000u);
    EXPECT_EQ(sim::bus::io_mappings(), 1u);
    EXPECT_EQ(c->nets[0], first) << "the records stay";
    for (ULONG i = 0; i < 5; ++i) EXPECT_NE(c->nets[i]->nucleus, nullptr);
    EXPECT_EQ(c->nets[0]->core_regs, c->bar0 + 0x2000);
    EXPECT_EQ(c->node_count, 5);
    EXPECT_EQ(c->power_state, QELCAN_POWER_D0);
    EXPECT_EQ(c->board_down, 0u);
    EXPECT_EQ(events_with_id(0x40070013).size(), link_events) << "no link is made again";
    EXPECT_EQ(sim::io::link_target(link_of(0)), u"\\Device\\CAN0");
    sim::machine::shutdown();
    EXPECT_EQ(sim::bus::io_mappings(), 0u);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
}

TEST_F(FrameMachineTest, ARebalanceWhoseNetsCannotAttachAgainGivesTheBoardsRingsBack) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    EXPECT_EQ(sim::bus::common_buffers(), 1u);
    sim::kernel::pool_fail_all(true);  // the board attaches, its nets find no memory
    EXPECT_FALSE(NT_SUCCESS(sim::machine::rebalance(0, 0xE0000000)));
    sim::kernel::pool_fail_all(false);
    EXPECT_EQ(sim::bus::common_buffers(), 0u);
    EXPECT_EQ(sim::bus::io_mappings(), 0u);
    sim::machine::uninstall();
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
}

TEST_F(FrameMachineTest, ASurpriseRemovalWithoutOpenFilesReleasesEverything) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    sim::machine::surprise_remove(0);
    EXPECT_EQ(sim::bus::io_mappings(), 0u);
    EXPECT_EQ(sim::bus::common_buffers(), 0u);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
    EXPECT_TRUE(sim::io::link_target(link_of(0)).empty());
}

}  // namespace
}  // namespace frame_test
