// Board identification and attach through the machine: the PCI identity table, the information
// block with its CRC, the serial number word, the FPGA type and the strapping report.
#include "board.h"
#include "frame_machine.h"
#include "k719sim/bus_control.h"
#include "osif.h"
#include "telvo_result.h"

namespace frame_test {
namespace {

using sim::machine::BoardSlot;

// A default slot with another board string and nothing else changed, so a difference in the result
// comes from the string.
BoardSlot with_board_string(const char *text) {
    BoardSlot slot;
    slot.board.info.board_string = text;
    return slot;
}

// Boots the slot unchanged and follows what the information block, the registers and the identity
// row leave in the card record.
TEST_F(FrameMachineTest, TheDefaultBoardIsIdentifiedFromItsInformationBlock) {
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    PCAN_CARD c = card(0);
    EXPECT_STREQ(qelcan_board_identifier(c), "CAN_PCIE719") << "\"CAN-PCIe/719\" names none of the models";
    EXPECT_EQ(c->board, &c->board_copy) << "the card works on its own copy of the row";
    EXPECT_EQ(c->board_copy.subsystem, 0x0719u);
    EXPECT_EQ(c->bus_type, 0u);
    // The low 24 bits hold the number, 0x4D2 = 1234, so the leading zeros of "AB001234" do not
    // count; the top byte 0x01 comes from the two letters.
    EXPECT_EQ(c->serial, 0x010004D2u);
    EXPECT_STREQ(c->serial_text, "AB001234");
    EXPECT_STREQ(c->order_text, "K.0719.04");
    EXPECT_EQ(c->fpga_type, 30u);
    // The low byte is the FPGA type: 30 = 0x1E.
    EXPECT_EQ(qelcan_hw_version(c), 0x101Eu);
    EXPECT_EQ(c->min_updater_version, 1u);
    EXPECT_EQ(c->can_core_count, 4u);
    EXPECT_EQ(c->lin_core_count, 1u);
    EXPECT_EQ(c->first_lin_net, 4);
    // Six bits for rings 0 to 5, one more than the five nets; the register block that follows the
    // last net's, at 6 * 0x2000, belongs to ei_regs.
    EXPECT_EQ(c->ring_mask, 0x3Fu);
    EXPECT_EQ(c->ts_freq, 80000000u);
    EXPECT_EQ(c->flags & 0x2000u, 0u) << "the IRIG-B unit stays off";
    // Nets 0 to 3 are CAN and net 4 is LIN; both kinds find their registers by the same step, (i +
    // 1) * 0x2000, so the block at offset 0 belongs to no net.
    for (ULONG i = 0; i < 5; ++i) {
        ASSERT_NE(c->nets[i], nullptr);
        EXPECT_EQ(c->nets[i]->core_regs, c->bar0 + (i + 1) * 0x2000);
        EXPECT_EQ(c->nets[i]->board_info, 1u);
    }
    EXPECT_EQ(c->nets[0]->ei_regs, c->bar0 + 6 * 0x2000);
    EXPECT_NE(c->nets[4]->features & CAN_FEATURE_LIN, 0u);
}

// Text after a known prefix is ignored, as in "CAN-PCI/719 rev2", while a string one character too
// short, "CAN-PCI/71", matches nothing and gets bus type 0 with the default identifier.
TEST_F(FrameMachineTest, TheBoardStringNamesTheModelByItsPrefix) {
    const struct {
        const char *text;
        UCHAR bus_type;
        const char *identifier;
    } cases[] = {
        {"CAN-PCI/719 rev2", 1, "CAN_PCI719"}, {"CPCIs-CAN/719", 2, "CAN_CPCIs719"}, {"CPCI-CAN/719", 3, "CAN_CPCI719"},
        {"XMC-CAN/719", 4, "CAN_XMC719"},      {"PMC-CAN/719", 5, "CAN_PMC719"},     {"PMC-CAN-KORAB", 5, "CAN_PMC_KORAB"},
        {"CAN-PCI/71", 0, "CAN_PCIE719"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Each pass starts the driver afresh, so what the last pass left in its globals has to go
        // first; the uninstall at the end of the pass takes the machine down for the next boot.
        reset_driver_globals();
        ASSERT_EQ(boot({with_board_string(c.text)}), STATUS_SUCCESS);
        EXPECT_EQ(card(0)->bus_type, c.bus_type);
        EXPECT_STREQ(qelcan_board_identifier(card(0)), c.identifier);
        sim::machine::uninstall();
    }
}

// The serial number has to come out the same as on the default board, which shows that the flash
// bytes of this row are read in the right bit order. The identifier still follows the board
// string, not the PCI device number.
TEST_F(FrameMachineTest, ARow721BoardReadsItsFlashWithoutBitReversal) {
    BoardSlot slot;
    slot.board.pci.device = 0x0721;
    slot.board.pci.subsystem = 0x1721;
    slot.board.info.board_string = "XMC-CAN/719";
    ASSERT_EQ(boot({slot}), STATUS_SUCCESS);
    EXPECT_STREQ(qelcan_board_identifier(card(0)), "CAN_XMC719");
    EXPECT_EQ(card(0)->board_copy.device, 0x0721u);
    EXPECT_EQ(card(0)->serial, 0x010004D2u);
}

// Each letter gives four bits of the top byte, counted from A = 0 to P = 15: "AB" is 0x01 and "PP"
// is 0xFF. Q would be 16 and no longer fits, so it gives 0 in either place. The digits end at the
// first other character, so "PP99x7" has the number 99 = 0x63. A text without a number gives 0 as
// well. The largest number is 2^24 - 1 = 16777215.
TEST(BoardSerial, TheSerialWordTakesTwoLettersAndTheNumberAfterThem) {
    const struct {
        const char *text;
        ULONG word;
    } cases[] = {{"AB1234", 0x010004D2u}, {"QA1", 0}, {"AQ1", 0}, {"PP99x7", 0xFF000063u}, {"AA", 0}, {"A", 0}, {"", 0},
                 // The number has bits 0-23; one that does not fit gives no word.
                 {"AB16777215", 0x01FFFFFFu}, {"AB16777216", 0}, {"AA99999999999", 0}};
    for (const auto &c : cases) EXPECT_EQ(board_serial_word(c.text, strlen(c.text)), c.word) << c.text;
}

// 0xCBF43926 is the published check value of this CRC for the nine digits. Reversing mirrors the
// bits of one byte: 0xA0 is 1010 0000 and becomes 0000 0101, which is 0x05.
TEST(BoardCrc, TheInformationBlockUsesTheIeeeCrc32) {
    const UCHAR text[] = "123456789";
    EXPECT_EQ(board_crc32(text, 9), 0xCBF43926u);
    EXPECT_EQ(board_reverse_bits(0x01), 0x80);
    EXPECT_EQ(board_reverse_bits(0xA0), 0x05);
}

// Three starts of one board: a good one, one with a damaged block that fails, and one where the
// mode word lets the damaged block pass.
TEST_F(FrameMachineTest, ACrcErrorFailsTheStartUnlessTheModeWordToleratesIt) {
    {
        sim::kernel::DebugCapture capture;
        // The first start has to succeed because the simulated board must exist before its block
        // can be damaged; the damage outlasts the uninstall and is met by the starts that follow.
        ASSERT_EQ(boot(), STATUS_SUCCESS);
        sim::machine::board(0)->corrupt_info_crc();
        sim::machine::uninstall();
        reset_driver_globals();
        ASSERT_EQ(boot(), STATUS_SUCCESS);
        EXPECT_EQ(sim::machine::board_status(0), STATUS_ADAPTER_HARDWARE_ERROR);
        EXPECT_EQ(sim::machine::board_device(0), nullptr);
        EXPECT_TRUE(capture.contains("CRC ERROR in info section"));
        EXPECT_TRUE(capture.contains("Please contact qel gmbh."));
        // The failed start has to give back the register mapping it needed to read the block.
        EXPECT_EQ(sim::bus::io_mappings(), 0u);
        sim::machine::uninstall();
    }
    reset_driver_globals();
    // The mode word must be in the device key before the boot. The card then starts, but takes
    // nothing from the damaged block: serial number and FPGA type stay 0, and the identifier is
    // the default one.
    set_dword(device_key(BoardSlot{}, 0), "ModeFlags", BOARD_MODE_TOLERATE_INFO_CRC);
    ASSERT_EQ(boot(), STATUS_SUCCESS);
    ASSERT_NE(card(0), nullptr);
    EXPECT_STREQ(qelcan_board_identifier(card(0)), "CAN_PCIE719");
    EXPECT_EQ(card(0)->serial, 0u);
    EXPECT_EQ(card(0)->fpga_type, 0u);
    EXPECT_EQ(qelcan_hw_version(card(0)), 0x1016u) << "FPGA type 0 reports 22";
}

// With type 0 in the block the row of the subsystem decides: 0x0718 gives 15, 0x0720 and 0x1720
// give 30. The row of 0x0719 has none, so the type stays 0 and the version reports 22 = 0x16 in
// its low byte.
TEST_F(FrameMachineTest, AnUnsetFpgaTypeIsTakenFromTheRowWhereTheRowKnowsIt) {
    const struct {
        USHORT subsystem;
        UCHAR fpga;
        USHORT hw;
    } cases[] = {{0x0718, 15, 0x100F}, {0x0719, 0, 0x1016}, {0x0720, 30, 0x101E}, {0x1720, 30, 0x101E}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.subsystem);
        reset_driver_globals();
        BoardSlot slot;
        slot.board.pci.subsystem = c.subsystem;
        slot.board.info.fpga_type = 0;
        ASSERT_EQ(boot({slot}), STATUS_SUCCESS);
        EXPECT_EQ(card(0)->fpga_type, c.fpga);
        EXPECT_EQ(qelcan_hw_version(card(0)), c.hw);
        sim::machine::uninstall();
    }
}

// The boot itself succeeds, since a refused board does not fail the driver; the refusal shows in
// the status of the board. No mapping and no pool block may be left over.
TEST_F(FrameMachineTest, ABoardOutsideTheTableIsRefusedBeforeAnyNetRecordExists) {
    sim::kernel::DebugCapture capture;
    BoardSlot slot;
    slot.board.pci.subsystem = 0x0001;
    ASSERT_EQ(boot({slot}), STATUS_SUCCESS);
    EXPECT_EQ(sim::machine::board_status(0), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(capture.contains("K719: This PCI-hardware is not supported by the driver.\n"));
    EXPECT_EQ(sim::bus::io_mappings(), 0u);
    EXPECT_EQ(sim::kernel::pool_outstanding(QELCAN_POOL_TAG), 0u);
}

// All ones is what a PCI read returns when no device answers, so the system identifier is checked
// before the board is used.
TEST_F(FrameMachineTest, ABoardThatReadsAllOnesIsInvalidHardware) {
    sim::kernel::DebugCapture capture;
    BoardSlot slot;
    slot.board.system_id = 0xFFFFFFFF;
    ASSERT_EQ(boot({slot}), STATUS_SUCCESS);
    EXPECT_EQ(sim::machine::board_status(0), STATUS_ADAPTER_HARDWARE_ERROR);
    EXPECT_TRUE(capture.contains("CAN_PCIE719: Detected invalid hardware: System-ID (0xFFFFFFFF), build time"));
}

TEST(BoardStrappings, TheReportShowsEachStrapWithItsSign) {
    sim::kernel::DebugCapture capture;
    // The mask is global to the driver, so it is put back once the lines are printed; later tests
    // would otherwise see more output.
    const ULONG mask = osif_trace_mask;
    osif_trace_mask = 0x6;
    board_print_strappings(0x0010);
    board_print_strappings(0x1402);  // B4, add-on type 2, one CAN node
    osif_trace_mask = mask;
    const auto lines = capture.lines();
    // Three lines for the first word and four for the second, which has an add-on board and so
    // gets a line for it.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "K719 - Strappings:     0x0010");
    EXPECT_EQ(lines[1], "                2ndCAN-, B4-, B4X-, JPs--,");
    EXPECT_EQ(lines[2], "                Base Straps--+-");
    EXPECT_EQ(lines[3], "K719 - Strappings:     0x1402");
    EXPECT_EQ(lines[4], "                2ndCAN-, B4+, B4X-, JPs----,");
    EXPECT_EQ(lines[5], "                Base Straps----, AddOn Straps-+--");
    EXPECT_EQ(lines[6], "                AddOn: Type 719, 2 CAN nodes, galvanically isolated");
}

}  // namespace
}  // namespace frame_test
