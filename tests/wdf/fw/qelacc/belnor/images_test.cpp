// The carried images, their table and version marker, and the listing printed at every start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_capture.h"
#include "firmware_images.h"
#include "image_builder.h"
#include "image_data.h"

namespace belnor {
namespace {

using belnor_test::Capture;

// Entries 1 and 2 share the description and the hardware id 30, so the card pattern alone tells
// them apart and the order of the expected rows matters.
TEST(ImageTable, ThreeEntriesInListingOrder) {
    const FirmwareImageTable &t = firmware_image_table();
    EXPECT_EQ(t.max_image_size, 0x100000u);
    EXPECT_EQ(t.reserved, 0u);
    struct Expected {
        const char *description, *pattern;
        uint32_t hardware_id;
    } expected[kImageCount] = {{"(ZAV22)", "719", 22}, {"(ZAV30)", "719", 30}, {"(ZAV30)", "KORAB", 30}};
    // End symbols stand in table order. Subtracting the entry's image pointer from its end
    // measures the linked data itself, independently of the length field.
    const uint8_t *ends[kImageCount] = {belnor_image_zav22_719_end, belnor_image_zav30_719_end,
                                        belnor_image_zav30_korab_end};
    for (int i = 0; i < kImageCount; ++i) {
        SCOPED_TRACE(i);
        const FirmwareImageEntry &e = t.entries[i];
        EXPECT_STREQ(e.description, expected[i].description);
        EXPECT_STREQ(e.card_pattern, expected[i].pattern);
        EXPECT_EQ(e.hardware_id, expected[i].hardware_id);
        EXPECT_EQ(e.length, 0x100000);
        EXPECT_EQ(e.max_size_override, 0u);
        ASSERT_NE(e.image, nullptr);
        EXPECT_EQ(ends[i] - e.image, 0x100000) << "the data linked in is as long as the table says";
    }
}

// Each image is rebuilt from its recipe and compared byte for byte with the linked one, so
// changing the builder or a recipe without regenerating the data fails here.
TEST(ImageTable, ImagesAreTheBuildsDeterministicDesignsWithOneMarkerEach) {
    const FirmwareImageTable &t = firmware_image_table();
    for (int i = 0; i < kImageCount; ++i) {
        SCOPED_TRACE(i);
        const FirmwareImageEntry &e = t.entries[i];
        const std::vector<uint8_t> fresh = make_firmware_image(kImageRecipes[static_cast<size_t>(i)]);
        // The size must hold before the memcmp below, which reads that many bytes from the linked
        // image too.
        ASSERT_EQ(fresh.size(), 0x100000u);
        EXPECT_EQ(std::memcmp(fresh.data(), e.image, fresh.size()), 0);
        EXPECT_EQ(find_markers(e.image, 0x100000), std::vector<size_t>{0x100000 - 12});
        uint16_t v = 0;
        EXPECT_TRUE(image_get_version(e.length, e.image, &v, stdout));
        EXPECT_EQ(v, 0x004D);
        // A configuration design, not filler: the frames of each design differ.
        if (i > 0) {
            // Neighbours are compared over 0x1000 bytes starting at 0x40: image 0 with 1, then 1
            // with 2.
            EXPECT_NE(std::memcmp(t.entries[i - 1].image + 0x40, e.image + 0x40, 0x1000), 0);
        }
    }
}

// An image of `length` bytes of 0xFF with markers of the given versions at the given offsets.
std::vector<uint8_t> image_with(size_t length, std::vector<std::pair<size_t, uint16_t>> markers) {
    std::vector<uint8_t> image(length, 0xFF);
    for (auto [at, version] : markers) {
        // Bytes that would fall past the end are dropped, so a marker can be cut short. The
        // version goes in high byte first: 0x1234 puts 0x12 at offset 8 and 0x34 at offset 9 of
        // the marker, while bytes 6 and 7 keep their 0xFF.
        for (size_t k = 0; k < 6 && at + k < length; ++k) image[at + k] = kMarkerBytes[k];
        if (at + 8 < length) image[at + 8] = static_cast<uint8_t>(version >> 8);
        if (at + 9 < length) image[at + 9] = static_cast<uint8_t>(version);
    }
    return image;
}

// A marker takes ten bytes: six compared, two ignored, two of version. The last usable offset is
// therefore length - 10: a marker at 2 is found in 12 bytes, but in 11 bytes its low version byte
// would lie at index 11, outside the image.
TEST(ImageVersion, MarkerIsFoundOnlyAtEvenOffsetsWithItsVersionInside) {
    struct Case {
        const char *name;
        std::vector<uint8_t> image;
        bool found;
        uint16_t version;
    } cases[] = {
        {"no marker", std::vector<uint8_t>(64, 0x00), false, 0},
        {"odd offset only", image_with(64, {{7, 0x004D}}), false, 0},
        {"even offset", image_with(64, {{8, 0x004D}}), true, 0x004D},
        {"twelve bytes before the end", image_with(64, {{52, 0x1234}}), true, 0x1234},
        {"at offset 0 of ten bytes", image_with(10, {{0, 0x0102}}), true, 0x0102},
        {"version byte past the end (offset limit)", image_with(11, {{2, 0x0102}}), false, 0},
        {"last examined offset", image_with(12, {{2, 0x0102}}), true, 0x0102},
        {"shorter than ten bytes", image_with(9, {{0, 0x0102}}), false, 0},
        {"marker bytes compared whole", [] {
             // Changing just the sixth marker byte must be enough to lose the match.
             auto i = image_with(64, {{8, 0x004D}});
             i[8 + 5] = 'l';
             return i;
         }(), false, 0},
        {"bytes 6-7 not compared", [] {
             auto i = image_with(64, {{8, 0x004D}});
             i[8 + 6] = 0x12;
             i[8 + 7] = 0x34;
             return i;
         }(), true, 0x004D},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Capture out;
        // No case uses 0xABCD as its version, so an unwanted write to the out-parameter shows up.
        uint16_t v = 0xABCD;
        EXPECT_EQ(image_get_version(static_cast<int32_t>(c.image.size()), c.image.data(), &v, out.file()), c.found);
        EXPECT_EQ(v, c.found ? c.version : 0xABCD) << "the out-parameter is written only when a marker is found";
        // A missing marker is reported by the return value alone; the caller has to print any
        // message.
        EXPECT_EQ(out.text(), "");
    }
    uint16_t v = 0;
    EXPECT_FALSE(image_get_version(64, nullptr, &v, stdout)) << "an entry without data";
}

// The third marker sits at an even offset well inside the 96 bytes, so its position would not hide
// it. A conflict behind two agreeing markers thus goes unreported, and the call succeeds with
// 0x004D.
TEST(ImageVersion, SecondMarkerWithTheSameVersionEndsTheScan) {
    // A third marker with another version would print the error box if the scan went on.
    const auto image = image_with(96, {{4, 0x004D}, {30, 0x004D}, {60, 0x004F}});
    Capture out;
    uint16_t v = 0;
    EXPECT_TRUE(image_get_version(96, image.data(), &v, out.file()));
    EXPECT_EQ(v, 0x004D);
    EXPECT_EQ(out.text(), "");
}

// Markers that disagree make the call fail and print a three-line box: a bar, a framed message and
// the same bar again.
TEST(ImageVersion, TwoVersionsPrintTheInternalErrorBox) {
    const auto image = image_with(64, {{4, 0x004D}, {30, 0x004F}});
    Capture out;
    uint16_t v = 0;
    EXPECT_FALSE(image_get_version(64, image.data(), &v, out.file()));
    const std::string text = out.text();
    const std::string bar(71, '|');
    // The first line is a carriage return, 71 bars and a newline, 73 characters in all, which is
    // why the message line is searched from index 73.
    ASSERT_EQ(text.substr(0, 73), "\r" + bar + "\n");
    const size_t second = text.find('\n', 73);
    ASSERT_NE(second, std::string::npos);
    const std::string middle = text.substr(73, second - 73);
    EXPECT_EQ(middle.size(), 71u) << "as wide as the frame";
    EXPECT_EQ(middle.substr(0, 3), "|| ");
    EXPECT_EQ(middle.substr(middle.size() - 3), " ||");
    EXPECT_NE(middle.find("'004d' '0002'"), std::string::npos) << middle;
    EXPECT_NE(middle.find("support"), std::string::npos);
    // Comparing the whole remainder also proves that nothing follows the closing bar.
    EXPECT_EQ(text.substr(second + 1), bar + "\n");
}

constexpr char kBlock719Zav22[] =
    "  card-id          = \"*719\" (ZAV22)\n"
    "  firmware-version = 0.0.77 (Hex: 0.0.4D)\n"
    "  firmware-length  = 1048576(0x100000)\n"
    "  CAN FD support   = Yes\n\n";

// The text is compared as a whole, so spacing, the asterisk before each pattern and the blank line
// after each entry are part of the contract.
TEST(ImageListing, CarriedImages) {
    Capture out;
    EXPECT_TRUE(image_list(firmware_image_table(), out.file()));
    EXPECT_EQ(out.text(), std::string("Available FW images:\n") + kBlock719Zav22 +
                              "  card-id          = \"*719\" (ZAV30)\n"
                              "  firmware-version = 0.0.77 (Hex: 0.0.4D)\n"
                              "  firmware-length  = 1048576(0x100000)\n"
                              "  CAN FD support   = Yes\n\n"
                              "  card-id          = \"*KORAB\" (ZAV30)\n"
                              "  firmware-version = 0.0.77 (Hex: 0.0.4D)\n"
                              "  firmware-length  = 1048576(0x100000)\n"
                              "  CAN FD support   = Yes\n\n");
}

// Without a pattern the listing shows "*719:KORAB", and without a description the space before the
// line end remains. A failing entry makes the function return false, and the intact third entry is
// not printed.
TEST(ImageListing, AbsentPatternAndDescriptionAndTheCorruptEntry) {
    // Version 0x2A05 splits into 4, 4 and 8 bits: 2, 0xA and 0x05, printed as 2.10.5 in decimal
    // and 2.A.05 in hex. Offset 288 is twelve bytes before the end, as in the carried images.
    const auto good = image_with(300, {{288, 0x2A05}});
    const auto bad = image_with(300, {});
    // The table is copied so that the edits stay out of the shared one; the entries point into
    // good and bad, which must outlive its use.
    FirmwareImageTable t = firmware_image_table();
    t.entries[0] = {good.data(), 300, nullptr, nullptr, 7, 0};
    t.entries[1] = {bad.data(), 300, "(X)", "719", 22, 0};
    Capture out;
    EXPECT_FALSE(image_list(t, out.file()));
    EXPECT_EQ(out.text(),
              "Available FW images:\n"
              "  card-id          = \"*719:KORAB\" \n"
              "  firmware-version = 2.10.5 (Hex: 2.A.05)\n"
              "  firmware-length  = 300(0x12C)\n"
              "  CAN FD support   = Yes\n\n"
              "FW image corrupted ?!?. Failed to get version (1)\n")
        << "the listing stops at the corrupt entry";

    // Starting again from the carried table puts the corrupt image at index 0. The heading is
    // already out by then, and the number in the message is the zero-based index.
    t = firmware_image_table();
    t.entries[0].image = bad.data();
    t.entries[0].length = 300;
    Capture first;
    EXPECT_FALSE(image_list(t, first.file()));
    EXPECT_EQ(first.text(), "Available FW images:\nFW image corrupted ?!?. Failed to get version (0)\n");
}

}  // namespace
}  // namespace belnor
