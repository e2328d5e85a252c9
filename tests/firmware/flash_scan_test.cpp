// The list texts of the controller flash dialog's scan, for every kind of entry.
#include "firmware/flash_scan.h"

#include <gtest/gtest.h>

namespace {

// Builds an identified entry whose ident bytes are laid out as the expected texts show. Bytes 0-1
// give the BID, 2-3 the uC and 4-5 the Version, each in hex. The processor id's second byte is the
// mode: 1 prints "(Application)", 2 "(Bootloader)", and any other value prints as hex.
tav::FlashScanEntry entry(uint8_t address, std::array<uint8_t, 6> ident, uint8_t mode) {
    tav::FlashScanEntry e;
    e.address = address;
    e.identified = true;
    e.processorId = {7, mode, 0, 0, 0, 0};
    // fromBytes is dereferenced without a check, so each ident given here must be one it accepts.
    e.ident = *tav::IdentificationRecord::fromBytes(ident);
    return e;
}

TEST(FlashScan, EntryTextsTable) {
    // Left unidentified, it gets the read-error text; a default entry instead gets the "DefaultID"
    // text.
    tav::FlashScanEntry unread;
    unread.address = 0x05;
    tav::FlashScanEntry fallback;
    fallback.address = 0x20;
    fallback.isDefault = true;
    const struct {
        tav::FlashScanEntry e;
        std::string line;
    } cases[] = {
        {entry(0x21, {22, 1, 14, 0, 0x01, 0x2A}, 1),
         "ID:0x21  (Version: 01.2A)  (BID: 16.01 CGW)   (uC: 0E.00 XC886) (Application)"},
        {entry(0x30, {4, 2, 1, 1, 2, 0}, 2),
         "ID:0x30  (Version: 02.00)  (BID: 04.02 CAN)   (uC: 01.01 AT90) (Bootloader)"},
        {entry(0x3F, {99, 0, 9, 0, 0, 1}, 0x1B),
         "ID:0x3F  (Version: 00.01)  (BID: 63.00 ?)   (uC: 09.00 ?) (0x1B)"},
        {unread, "ID:0x05  Error in read ProzessorID or read CID,BID,SW"},
        {fallback, "DefaultID:0x20  No Controller found"},
    };
    for (const auto& c : cases) EXPECT_EQ(tav::FlashScanLine(c.e), c.line);
    EXPECT_EQ(tav::ScanStopText(0x0A), "Stop Scan [0x0A]");
}

TEST(FlashScan, ItemTakesTheAddressAndOnlyARecordThatWasRead) {
    tav::UpdateItem item;
    item.m_Ident = {1, 1, 1, 1, 1, 1};
    tav::FlashScanEntry unread;
    unread.address = 0x20;
    unread.isDefault = true;
    // The address is always copied. An entry without a read record sets m_Ident to all zeros
    // rather than keeping the earlier {1,...}.
    tav::FillFlashItem(unread, item);
    EXPECT_EQ(item.m_nAddress, 0x20);
    EXPECT_EQ(item.m_Ident, (std::array<uint8_t, 6>{}));
    tav::FillFlashItem(entry(0x31, {4, 1, 1, 0, 1, 0}, 1), item);
    EXPECT_EQ(item.m_nAddress, 0x31);
    EXPECT_EQ(item.m_Ident, (std::array<uint8_t, 6>{4, 1, 1, 0, 1, 0}));
}

}  // namespace
