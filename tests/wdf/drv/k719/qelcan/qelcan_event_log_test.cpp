// Event-log entries of the driver: the packet layout, the size limit, the board-information and
// compatibility entries, and the message table.
#include <set>

#include "frame_machine.h"
#include "qelcan_event_log.h"
#include "qelcan_messages.h"

namespace frame_test {
namespace {

using Strings = std::vector<std::u16string>;

// Runs against one started board, so entries go through a real device object and reasons land in
// its device key.
class EventLogTest : public FrameMachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(boot(), STATUS_SUCCESS);
        // Entries of the start itself would come first in what the tests read back.
        sim::eventlog::clear();
        c_ = card(0);
        ASSERT_NE(c_, nullptr);
    }
    // The card takes the copy of its board record, under the interrupt's lock: the service
    // routine of the running board reads the pointer.
    void use_board_copy(const char *identifier) {
        c_->board_copy.identifier = identifier;
        WdfInterruptAcquireLock(c_->interrupt);
        c_->board = &c_->board_copy;
        WdfInterruptReleaseLock(c_->interrupt);
    }
    PCAN_CARD c_ = nullptr;
};

// Five dump bytes come back as eight, filled with zeros, because the dump area of a packet
// consists of 32-bit words. Fields the caller has no argument for must read 0.
TEST_F(EventLogTest, AnEntryCarriesItsIdentifierUniqueValueDumpWordsAndStrings) {
    const UCHAR dump[5] = {1, 2, 3, 4, 5};
    // The number before the strings tells how many follow; the variable arguments carry no count
    // of their own, so the two must agree.
    ASSERT_EQ(qelcan_log_event(qelcan_card_io_object(c_), 0xC0070002, 0x42, sizeof dump, dump, 2, u"first", u"2nd"),
              STATUS_SUCCESS);
    const auto entries = sim::eventlog::read_all();
    ASSERT_EQ(entries.size(), 1u);
    const auto &e = entries[0];
    EXPECT_EQ(e.event_id, 0xC0070002u);
    EXPECT_EQ(e.unique_value, 0x42u);
    EXPECT_EQ(e.object, u"\\Device\\CAN0");
    EXPECT_EQ(e.dump, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0})) << "rounded up to whole words";
    EXPECT_EQ(e.strings, (Strings{u"first", u"2nd"}));
    EXPECT_EQ(e.final_status, 0u);
    EXPECT_EQ(e.major_function, 0u);
    EXPECT_EQ(e.retry_count, 0u);
    EXPECT_EQ(e.category, 0u);
    EXPECT_EQ(e.sequence, 0u);
    EXPECT_EQ(e.io_control_code, 0u);
    EXPECT_EQ(e.device_offset, 0);
}

// The limit is 240 bytes. A string takes two bytes for each character and two for its zero: 95
// characters need 192, which with the 48 bytes before them just fits, and 100 need 202, which is
// 10 too many. An entry that is too long loses its strings and dump entirely instead of being
// shortened.
TEST_F(EventLogTest, AnEntryOverTheLimitKeepsOnlyItsIdentifierAndUniqueValue) {
    const std::u16string fits(95, u'x');    // 48 + 192 = 240 bytes
    const std::u16string longer(100, u'x');  // 48 + 202 bytes
    qelcan_log_event(qelcan_card_io_object(c_), 0xC0070007, 1, 0, nullptr, 1, fits.c_str());
    qelcan_log_event(qelcan_card_io_object(c_), 0xC0070007, 2, 0, nullptr, 1, longer.c_str());
    const auto entries = sim::eventlog::read_all();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].strings, (Strings{fits}));
    EXPECT_EQ(entries[1].event_id, 0xC0070007u);
    EXPECT_EQ(entries[1].unique_value, 2u);
    EXPECT_TRUE(entries[1].strings.empty());
    EXPECT_TRUE(entries[1].dump.empty());
}

// The system routine returns a null pointer and no status, so the caller sees STATUS_NO_MEMORY and
// not the injected code.
TEST_F(EventLogTest, AnEntryTheSystemCannotGiveIsLostWithoutReport) {
    sim::kernel::inject_failure("IoAllocateErrorLogEntry", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(qelcan_log_event(qelcan_card_io_object(c_), 0xC0070007, 1, 0, nullptr, 1, u"x"), STATUS_NO_MEMORY);
    EXPECT_TRUE(sim::eventlog::read_all().empty());
}

// Versions are written as hexadecimal digits, major and minor with one digit and the build with
// two: firmware 1, 2, 0x34 becomes 1234, and hardware 1, 0, 22 becomes 1016.
TEST_F(EventLogTest, TheBoardInformationEntryNamesTheCardIdentifierAndVersions) {
    use_board_copy("CAN_PCIE719");
    c_->fw_major = 1;
    c_->fw_minor = 2;
    c_->fw_build = 0x34;
    c_->hw_major = 1;
    c_->hw_minor = 0;
    c_->hw_build = 22;
    // A usable board gets the information entry alone, and its fail reason stays 0.
    c_->compatibility = QELCAN_BOARD_USABLE;
    qelcan_log_board_info(c_);
    const auto entries = sim::eventlog::read_all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].event_id, 0x40070005u);
    EXPECT_EQ(entries[0].unique_value, 0u);
    EXPECT_EQ(entries[0].object, u"\\Device\\CAN0");
    EXPECT_EQ(entries[0].strings,
              (Strings{u"0", u"CAN_PCIE719", u"4201", u"1234", u"0", u"FFFF", u"1016", u"0", u"FFFF"}));
    EXPECT_EQ(dword_value(device_key(sim::machine::BoardSlot{}, 0), "FailReasonCode"), 0u);
}

// The information entry is written in this case too and comes first; the second entry names the
// identifier and sets the reason, 0x0B << 8 | 0 = 0xB00.
TEST_F(EventLogTest, AnIncompatibleFirmwareAddsItsEntryAndFailReasonCode) {
    use_board_copy("CAN_PCI719");
    c_->compatibility = QELCAN_BOARD_FW_INCOMPATIBLE;
    qelcan_log_board_info(c_);
    const auto entries = sim::eventlog::read_all();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].event_id, 0x40070005u);
    EXPECT_EQ(entries[1].event_id, 0xC007000Bu);
    EXPECT_EQ(entries[1].unique_value, 0u);
    EXPECT_EQ(entries[1].strings, (Strings{u"CAN_PCI719"}));
    EXPECT_EQ(dword_value(device_key(sim::machine::BoardSlot{}, 0), "FailReasonCode"), 0xB00u);
}

// The upper bytes of the unique value are lost: of 0x213 just 0x13 remains, so card indexes kept
// there do not reach the reason. Codes above 0x0F make the reason longer, as 0x15 gives 0x1500.
TEST(EventLogMessages, FailReasonCodesJoinTheCodeOfTheEntryAndTheLowByteOfItsUniqueValue) {
    EXPECT_EQ(qelcan_fail_reason(0xC0070006, 0x213), 0x613u);
    EXPECT_EQ(qelcan_fail_reason(0xC0070007, 0x11), 0x711u);
    EXPECT_EQ(qelcan_fail_reason(0xC007000B, 0), 0xB00u);
    EXPECT_EQ(qelcan_fail_reason(0xC0070015, 0), 0x1500u);
}

// An identifier has its severity in bits 30 and 31, its facility in bits 16 to 27 and its code in
// the low word: 0xC0070006 is severity 3, facility 7, code 6. Severity 0 would mean success and is
// not used.
TEST(EventLogMessages, TheTableHoldsEveryEntryTheDriverWritesUnderFacility7) {
    ULONG count = 0;
    const QELCAN_MESSAGE *table = qelcan_messages(&count);
    ASSERT_EQ(count, 31u);
    std::set<ULONG> ids;
    for (ULONG i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].id);
        EXPECT_EQ((table[i].id >> 16) & 0xFFF, 7u);
        const ULONG severity = table[i].id >> 30;
        EXPECT_GE(severity, 1u);
        EXPECT_LE(severity, 3u);
        // The insertion fails for an identifier already met, so a duplicate in the table shows
        // here.
        EXPECT_TRUE(ids.insert(table[i].id).second);
        const std::u16string text(reinterpret_cast<const char16_t *>(table[i].text));
        // Checked first because the substring below starts two characters before the end and would
        // throw on a shorter text.
        EXPECT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
    }
    for (ULONG id : {QELCAN_MSG_BOARD_INFO, QELCAN_MSG_LINK_CREATED, QELCAN_MSG_NET_DEVICE_FAILED, QELCAN_MSG_NO_RESOURCES,
                     QELCAN_MSG_FW_INCOMPATIBLE, QELCAN_MSG_INTERFACE_FAILED})
        EXPECT_NE(qelcan_message_text(id), nullptr) << std::hex << id;
    // The texts count from %2 because the system puts the device name in %1; the first string
    // given to an entry therefore appears as %2 and the second as %3.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(qelcan_message_text(0xC0070006))),
              u"Cannot create Net-Device 0x%2 for Card %3.\r\n");
    // An identifier outside the table gives a null pointer, so a caller has to test the result.
    EXPECT_EQ(qelcan_message_text(0xC0070020), nullptr);
}

}  // namespace
}  // namespace frame_test
