/*
 * Keeps the message texts in one constant array and hands them out in two ways: the whole array
 * with its row count, or a single text found by its identifier. The rows stand in ascending
 * identifier order, and because the severity sits in the top bits they fall into three groups,
 * 0x4, 0x8 and 0xC. The lookup does not rely on that order, but the header promises it, so a new
 * row belongs at its sorted place. Nothing is allocated or changed at run time, so callers need
 * neither a release nor a lock.
 */
#include "qelcan_messages.h"

namespace {

// Several texts concern other board kinds served by the same message table.
constexpr QELCAN_MESSAGE kMessages[] = {
    {0x40070004u, u"%1 successfully created for Card %2.\r\n"},
    {0x40070005u, u"Board-Msg of Card %2: ID=%3  Drv-Version=0x%4  FW-Version=0x%5(allowed:0x%6-0x%7)  "
                  u"HW-Version=0x%8(allowed:0x%9-0x%10) .\r\n"},
    {0x4007000Fu, u"PLX-9050-Bug resolved for Card %2.\r\n"},
    {0x40070010u, u"DEBUG-Driver-Version ! Not usable! Dump of Card %2.\r\n"},
    {0x40070013u, u"%2 successfully created for Card %3\r\n"},
    {0x4007001Au, u"%2 successfully created for Card %3 (Full-Speed)\r\n"},
    {0x4007001Bu, u"%2 successfully created for Card %3 (High-Speed)\r\n"},
    {0x4007001Fu, u"Completed fast startup for card %2\r\n"},
    {0x80070018u, u"Correcting unbalanced USB Tx state machine for card %2 (FW:0x%3).\r\n"},
    {0x8007001Eu, u"Recovered %2 from USB I/O error.\r\n"},
    {0xC0070001u, u"Cannot map the physical %2-address for Card %3.\r\n"},
    {0xC0070002u, u"Interrupt-Connection failed for Card %2 (Irq-Level=Dump[28]).\r\n"},
    {0xC0070003u, u"Board-Identification failed for Card %2.\r\n"},
    {0xC0070006u, u"Cannot create Net-Device 0x%2 for Card %3.\r\n"},
    {0xC0070007u, u"Insufficient Resources for Card %2.\r\n"},
    {0xC0070008u, u"No Interrupt mapped to Card %2.\r\n"},
    {0xC0070009u, u"Can-Message lost on can-device %1.\r\n"},
    {0xC007000Au, u"DPC-Overload !!\r\n"},
    {0xC007000Bu, u"Driver/Firmware incompatibility on card %2 (FW update required) !!\r\n"},
    {0xC007000Cu, u"Hardware-Version does not match %2 (The HW has to be replaced) !!\r\n"},
    {0xC007000Du, u"Cannot resolve PLX-9050-Bug for Card %2. Please contact qel!\r\n"},
    {0xC007000Eu, u"Cannot write PCI-Configuration for Card %2. Please contact qel!\r\n"},
    {0xC0070011u, u"TX-FIFO-Overload !! Frame not sent!!\r\n"},
    {0xC0070012u, u"Bad Data from Rtos-Ram !!\r\n"},
    {0xC0070014u, u"Attach to Device Stack failed for Card %2.\r\n"},
    {0xC0070015u, u"Registering device interface failed for Card %2.\r\n"},
    {0xC0070016u, u"USB device configuration error for card %2.\r\n"},
    {0xC0070017u, u"Unexpected I20-Msg of %2 (FW:0x%3). Please report it by e-mail to support@qel-gmbh.example.\r\n"},
    {0xC0070019u, u"Bootloader must be updated on card %2. You need to boot once with an older driver (Version < 3.10.x).\r\n"},
    {0xC007001Cu, u"Error resuming after suspend or standby for card %2\r\n"},
    {0xC007001Du, u"Cannot create Net-Device %2 for Card %3.\r\n"},
};

}  // namespace

const QELCAN_MESSAGE *qelcan_messages(PULONG count) {
    // The count is optional and follows from the array's size, so a new row needs no second edit.
    if (count) *count = static_cast<ULONG>(sizeof kMessages / sizeof kMessages[0]);
    return kMessages;
}

PCWSTR qelcan_message_text(ULONG id) {
    // The whole identifier is compared, severity included: 0xC0070009 finds the lost-message text,
    // while the bare code 9 finds nothing. The text comes back with its % markers unfilled.
    for (const QELCAN_MESSAGE &m : kMessages)
        if (m.id == id) return m.text;
    return nullptr;
}
