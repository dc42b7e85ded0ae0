// The frame bit encoder: exact bit sequences, stuff bits, CRCs, counts and field positions of
// classic and CAN FD frames, the error options, and the 16-byte variant.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "telvo_length.h"
#include "canframe.h"
#include "telvo.h"

namespace {

using telvo::canFmtCrcStep;
using telvo::encode_frame;
using telvo::encode_frame_short;

// The length byte is passed raw: bits 0..3 are the DLC, 0x80 marks CAN FD, and 0x10 means a remote
// frame on classic CAN but no rate switch on CAN FD. Bit 29 of the identifier selects the extended
// format. The list may be longer than the DLC asks for, but must fit the frame's data array, since
// the copy has no bound.
CanFrameX frame_x(uint32_t id, uint8_t len, std::vector<uint8_t> data = {}, bool esi = false) {
    CanFrameX f{};
    f.id = id;
    f.len = len;
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    if (esi) f.reserved[1] = 0xFF;
    return f;
}

// Bit n of a map is bit n % 8 of byte n / 8, lowest bit first, so a stuff bit at position 5 is
// 0x20 in byte 0. In the string the character index equals the bit position on the bus, which lets
// the tests index it with the pos_ fields.
std::string map_string(const uint8_t* map, unsigned count) {
    std::string s;
    for (unsigned n = 0; n < count; ++n) s += (map[n / 8] >> (n % 8)) & 1 ? '1' : '0';
    return s;
}

// Result code and record of one encoding. Both strings take their length from the record's own
// total_bits, so they mean something only after a successful call.
struct Encoded {
    uint32_t result;
    CanFrameBitsX out;
    std::string bits() const { return map_string(out.bits, out.total_bits); }
    std::string stuff() const { return map_string(out.stuff, out.total_bits); }
};

// Fills the record with 0xEE before the call. A 16-bit position the encoder does not write then
// reads 0xEEEE, which the tests use to tell an absent field from one at position 0.
Encoded encode(const CanFrameX& f, uint32_t flags = 0) {
    Encoded e{};
    std::memset(&e.out, 0xEE, sizeof(e.out));
    e.result = encode_frame(f, e.out, flags);
    return e;
}

// ---- CRC step -------------------------------------------------------------------------

uint32_t crc_of_text(const char* text, uint32_t poly, uint32_t width) {
    // The check values belong to a register that starts at 0; the CAN FD frames below start theirs
    // with the top bit set.
    uint32_t crc = 0;
    // Each character goes in with its highest bit first, the order in which frame bytes are sent.
    for (const char* p = text; *p; ++p)
        for (int i = 7; i >= 0; --i) crc = canFmtCrcStep(crc, (static_cast<uint8_t>(*p) >> i) & 1, poly, width);
    return crc;
}

TEST(FrameCrc, StepGivesTheCatalogueCheckValuesOfTheThreeCanCrcs) {
    EXPECT_EQ(crc_of_text("123456789", 0x4599, 15), 0x059Eu);
    EXPECT_EQ(crc_of_text("123456789", 0x1685B, 17), 0x04F03u);
    EXPECT_EQ(crc_of_text("123456789", 0x102899, 21), 0x0ED841u);
}

// ---- A reference built the textbook way: the unstuffed frame first, then its CRC, then the
// stuffing pass. It shares nothing with the streaming encoder but the rules.

struct Reference {
    std::string bits, stuff;
    uint32_t crc = 0;
    // Stuff bits are counted apart on the two sides of the rate switch bit, to compare with the
    // encoder's nominal and data counts.
    unsigned stuff_before_brs = 0, stuff_from_brs = 0;
    std::vector<unsigned> seq_of_raw;  // position of every unstuffed bit
    unsigned raw_id = 0, raw_id17 = 0, raw_rtr = 0, raw_ide = 0, raw_brs = 0, raw_esi = 0, raw_dlc = 0, raw_data = 0;
    unsigned pos_stuff_count = 0, pos_crc = 0, pos_crc_delim = 0;
    // A field that directly follows another starts right after that field's last bit.
    unsigned direct(unsigned raw) const { return seq_of_raw[raw - 1] + 1; }
};

// Appends the lowest count bits, highest first. Higher bits are ignored, so callers can pass the
// whole identifier without masking: 18 bits of it are its low part, and shifting right by 18 gives
// the upper 11.
void push(std::string& raw, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) raw += (value >> i) & 1 ? '1' : '0';
}

// The start value is a parameter because classic frames start at 0, CAN FD frames at a set top
// bit, and the CRC error option at yet another value.
uint32_t crc_over(const std::string& bits, uint32_t poly, uint32_t width, uint32_t init) {
    uint32_t crc = init;
    for (char c : bits) crc = canFmtCrcStep(crc, c == '1', poly, width);
    return crc;
}

// Builds the expected frame in separate passes: unstuffed bits up to the data, CRC, stuffing, then
// the fixed tail. Classic frames get their CRC before stuffing. CAN FD frames get it after,
// because there it also covers the dynamic stuff bits and their count.
Reference reference(const CanFrameX& f) {
    Reference r;
    // 0x10 means remote only while 0x80 is clear, so both bits are tested together.
    const bool fd = f.len & 0x80, ext = f.id & 0x20000000, remote = (f.len & 0x90) == 0x10;
    const unsigned dlc = f.len & 15, bytes = can_data_length(f.len);
    // The string starts with the start-of-frame bit, which puts the identifier at index 1.
    std::string raw = "0";
    r.raw_id = 1;
    if (ext) {
        push(raw, f.id >> 18, 11);
        // SRR and IDE, both 1 in an extended frame. The lower 18 identifier bits therefore begin
        // at index 1 + 11 + 2 = 14.
        raw += "11";
        r.raw_id17 = static_cast<unsigned>(raw.size());
        push(raw, f.id, 18);
    } else {
        push(raw, f.id, 11);
    }
    r.raw_rtr = static_cast<unsigned>(raw.size());
    raw += remote ? "1" : "0";
    // This is the bit right after RTR in both formats. In an extended frame the real IDE bit was
    // already added above, so here it marks the bit that follows RTR.
    r.raw_ide = static_cast<unsigned>(raw.size());
    if (fd) {
        raw += ext ? "10" : "010";  // (IDE) FDF res
        r.raw_brs = static_cast<unsigned>(raw.size());
        // The flag is inverted: 0x10 in the length byte switches the rate change off and sends a
        // 0.
        raw += (f.len & 0x10) ? "0" : "1";
        r.raw_esi = static_cast<unsigned>(raw.size());
        raw += f.reserved[1] == 0xFF ? "1" : "0";
    } else {
        raw += "00";
    }
    r.raw_dlc = static_cast<unsigned>(raw.size());
    push(raw, dlc, 4);
    r.raw_data = static_cast<unsigned>(raw.size());
    for (unsigned n = 0; n < bytes; ++n) push(raw, f.data[n], 8);

    // Dynamic stuffing of the unstuffed bits (classic frames: with the CRC appended).
    if (!fd) {
        // The classic CRC covers the unstuffed bits from start of frame to the end of the data. It
        // is appended before the stuffing pass because its own bits are stuffed too.
        r.crc = crc_over(raw, 0x4599, 15, 0);
        push(raw, r.crc, 15);
    }
    int run = 0;
    // 'x' equals neither bit value, so the first bit starts a run of 1.
    char last = 'x';
    // A stuff bit also passes through the run counter and so starts the next run itself. After
    // 11111 and the stuffed 0, four more zeros are enough to require another stuff bit.
    auto emit = [&](char bit, bool stuffed) {
        r.bits += bit;
        r.stuff += stuffed ? '1' : '0';
        run = bit == last ? run + 1 : 1;
        last = bit;
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        // The check comes before a bit is added, so a run that ends with the last bit gets nothing
        // here. Classic frames make up for it below; CAN FD frames must not, as a fixed stuff bit
        // follows there.
        if (run == 5) {
            // With i as the next unstuffed bit, a stuff bit right before the switch bit still
            // counts as nominal, and one between it and ESI counts as data.
            ++((fd && i > r.raw_brs) ? r.stuff_from_brs : r.stuff_before_brs);
            emit(last == '1' ? '0' : '1', true);
        }
        // Recorded after a possible stuff bit, so this is the place of the bit itself. The
        // direct() position, in contrast, is that of a stuff bit standing in front of it.
        r.seq_of_raw.push_back(static_cast<unsigned>(r.bits.size()));
        emit(raw[i], false);
    }
    if (!fd) {
        if (run == 5) {  // after the last CRC bit
            ++r.stuff_before_brs;
            emit(last == '1' ? '0' : '1', true);
        }
        // Raw index size - 16 is the last bit before the 15 CRC bits; the field starts one
        // position after it, even if a stuff bit stands there.
        r.pos_crc = r.seq_of_raw[raw.size() - 15 - 1] + 1;
    } else {
        // The stuff count covers the dynamic bits alone, so it is taken before the fixed ones are
        // added. Nine of them give 9 % 8 = 1, table entry 3, sent as 0011.
        unsigned dynamic = r.stuff_before_brs + r.stuff_from_brs;
        static const uint32_t gray[8] = {0, 3, 6, 5, 12, 15, 10, 9};
        std::string sc;
        push(sc, gray[dynamic % 8], 4);
        // DLC 10 stands for 16 data bytes, the most that CRC-17 covers.
        const bool c21 = dlc > 10;
        // Covers the frame with its dynamic stuff bits and the stuff count, but not the fixed
        // stuff bits, which do not exist yet at this point. The register starts with only its top
        // bit set, bit 20 or bit 16.
        r.crc = c21 ? crc_over(r.bits + sc, 0x102899, 21, 0x100000) : crc_over(r.bits + sc, 0x1685B, 17, 0x10000);
        std::string tail = sc;
        push(tail, r.crc, c21 ? 21 : 17);
        r.pos_stuff_count = static_cast<unsigned>(r.bits.size());
        for (size_t i = 0; i < tail.size(); ++i) {
            // Taken before the fixed stuff bit of this step, so the CRC field begins with that
            // stuff bit.
            if (i == 4) r.pos_crc = static_cast<unsigned>(r.bits.size());
            // One stuff bit goes before every fourth bit, whatever the run length. Count and CRC
            // are 4 + 17 = 21 bits with 6 fixed stuff bits, or 4 + 21 = 25 bits with 7.
            if (i % 4 == 0) {
                ++r.stuff_from_brs;
                // The fixed stuff bit is the opposite of the bit before it, so it also ends a run
                // of five left over from the data field.
                emit(last == '1' ? '0' : '1', true);
            }
            emit(tail[i], false);
        }
    }
    r.pos_crc_delim = static_cast<unsigned>(r.bits.size());
    // CRC delimiter, ACK slot, ACK delimiter and seven end-of-frame bits, all 1 and never stuffed.
    // End of frame thus starts three positions after the CRC delimiter.
    for (int i = 0; i < 10; ++i) emit('1', false);
    return r;
}

// Encodes one frame without options and compares each map, count and position with the reference.
// Fields a frame lacks must still hold the 0xEE filling.
void expect_matches_reference(const CanFrameX& f) {
    SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << f.id << " len 0x" << unsigned{f.len});
    const Reference r = reference(f);
    const Encoded e = encode(f);
    ASSERT_EQ(e.result, TELVO_SUCCESS);
    EXPECT_EQ(e.bits(), r.bits);
    EXPECT_EQ(e.stuff(), r.stuff);
    EXPECT_EQ(e.out.crc, r.crc);
    EXPECT_EQ(e.out.total_bits, r.bits.size());
    EXPECT_EQ(e.out.stuff_nominal, r.stuff_before_brs);
    EXPECT_EQ(e.out.stuff_data, r.stuff_from_brs);
    EXPECT_EQ(e.out.pos_id, r.direct(r.raw_id));
    // The lower identifier part has a position only in extended frames.
    if (f.id & 0x20000000) {
        EXPECT_EQ(e.out.pos_id17, r.direct(r.raw_id17));
    }
    // RTR and IDE are reported at the bit itself, behind a stuff bit if there is one. The
    // identifier, DLC and data bytes are reported directly after the previous field, where a stuff
    // bit may stand.
    EXPECT_EQ(e.out.pos_rtr, r.seq_of_raw[r.raw_rtr]);
    EXPECT_EQ(e.out.pos_ide, r.seq_of_raw[r.raw_ide]);
    EXPECT_EQ(e.out.pos_dlc, r.direct(r.raw_dlc));
    const unsigned bytes = can_data_length(f.len);
    for (unsigned n = 0; n < bytes; ++n) EXPECT_EQ(e.out.pos_data[n], r.direct(r.raw_data + 8 * n)) << "byte " << n;
    for (unsigned n = bytes; n < 64; ++n) EXPECT_EQ(e.out.pos_data[n], 0xEEEE) << "byte " << n << " is not in the frame";
    if (f.len & 0x80) {
        EXPECT_EQ(e.out.pos_brs, r.seq_of_raw[r.raw_brs]);
        EXPECT_EQ(e.out.pos_esi, r.seq_of_raw[r.raw_esi]);
        EXPECT_EQ(e.out.pos_stuff_count, r.pos_stuff_count);
    } else {
        EXPECT_EQ(e.out.pos_brs, 0xEEEE);
        EXPECT_EQ(e.out.pos_esi, 0xEEEE);
        EXPECT_EQ(e.out.pos_stuff_count, 0xEEEE);
    }
    EXPECT_EQ(e.out.pos_crc, r.pos_crc);
    EXPECT_EQ(e.out.pos_crc_delim, r.pos_crc_delim);
    EXPECT_EQ(e.out.pos_ack, r.pos_crc_delim + 1);
    EXPECT_EQ(e.out.pos_eof, r.pos_crc_delim + 3);
    EXPECT_EQ(e.out.pos_end, r.bits.size());
    const bool switched = (f.len & 0x90) == 0x80;
    // The data phase runs from the switch bit up to, but not including, the CRC delimiter. Without
    // a switch it is empty, on CAN FD frames as well.
    EXPECT_EQ(e.out.data_bits, switched ? r.pos_crc_delim - r.seq_of_raw[r.raw_brs] : 0u);
    EXPECT_EQ(e.out.nominal_bits, e.out.total_bits - e.out.data_bits);
}

// ---- Exact sequences ------------------------------------------------------------------

TEST(FrameBits, ClassicIdentifierZeroWithoutDataIsStuffedAfterEveryFifthZero) {
    // SOF, 11 identifier bits, RTR, IDE, r0, DLC and a CRC of 0: 34 zeros, a 1 after each five.
    const Encoded e = encode(frame_x(0, 0));
    ASSERT_EQ(e.result, TELVO_SUCCESS);
    // 34 zeros are six groups of five and four left over, so there are 6 stuff bits, and with the
    // ten closing ones 34 + 6 + 10 = 50 bits.
    EXPECT_EQ(e.bits(), "00000" "1" "00000" "1" "00000" "1" "00000" "1" "00000" "1" "00000" "1" "0000" "111" "1111111");
    EXPECT_EQ(e.stuff(), "00000" "1" "00000" "1" "00000" "1" "00000" "1" "00000" "1" "00000" "1" "0000" "000" "0000000");
    EXPECT_EQ(e.out.crc, 0u);
    EXPECT_EQ(e.out.total_bits, 50);
    EXPECT_EQ(e.out.nominal_bits, 50);
    EXPECT_EQ(e.out.data_bits, 0);
    EXPECT_EQ(e.out.stuff_nominal, 6);
    EXPECT_EQ(e.out.stuff_data, 0);
    EXPECT_EQ(e.out.pos_id, 1);
    EXPECT_EQ(e.out.pos_rtr, 14);  // after the stuff bit at 11
    EXPECT_EQ(e.out.pos_ide, 15);
    EXPECT_EQ(e.out.pos_dlc, 17);  // where the stuff bit stands, right after r0
    // 19 unstuffed bits precede the CRC, and the stuff bits at 5, 11 and 17 move it to 22.
    EXPECT_EQ(e.out.pos_crc, 22);
    EXPECT_EQ(e.out.pos_crc_delim, 40);
    EXPECT_EQ(e.out.pos_ack, 41);
    EXPECT_EQ(e.out.pos_eof, 43);
    EXPECT_EQ(e.out.pos_end, 50);
}

TEST(FrameBits, ClassicDataFrameStuffsAcrossFieldBoundaries) {
    // 0x123, DLC 1, data 0xA5: RTR, IDE, r0 and the first two DLC bits make five zeros, so a
    // stuff bit stands inside the DLC.
    const Encoded e = encode(frame_x(0x123, 1, {0xA5}));
    ASSERT_EQ(e.result, TELVO_SUCCESS);
    // The identifier ends in 11, so the run of zeros starts at RTR, position 12, and is full at
    // 16. The stuff bit takes 17, which moves the first data byte from 19 to 20.
    EXPECT_EQ(e.bits().substr(0, 28), "0" "00100100011" "000" "00" "1" "01" "10100101");
    EXPECT_EQ(e.stuff().substr(0, 28), std::string(17, '0') + "1" + std::string(10, '0'));
    EXPECT_EQ(e.out.pos_rtr, 12);
    EXPECT_EQ(e.out.pos_dlc, 15);
    EXPECT_EQ(e.out.pos_data[0], 20);
    EXPECT_EQ(e.out.pos_crc, 28);
    // The CRC input has no stuff bit in it: the DLC is 0001 here, not 00101 as on the bus.
    EXPECT_EQ(e.out.crc, crc_over("0" "00100100011" "000" "0001" "10100101", 0x4599, 15, 0));
}

TEST(FrameBits, MatchesTheTextbookConstructionForEveryKindOfFrame) {
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(719);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    const uint8_t patterns[] = {0x00, 0xFF, 0x55, 0xF0, 0x0F, 0x83};
    // Odd kinds use extended identifiers. Kinds 0 to 5 fill the data with one pattern byte each,
    // kinds 6 and 7 with random bytes. With four length flags and 16 DLCs this makes 512 frames.
    for (uint32_t kind = 0; kind < 8; ++kind) {
        const bool ext = kind & 1;
        for (uint8_t len_flags : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x80}, uint8_t{0x90}}) {
            for (uint8_t dlc = 0; dlc < 16; ++dlc) {
                const uint32_t id = ext ? (0x20000000u | (rng() & 0x1FFFFFFF)) : (rng() & 0x7FF);
                // All 64 bytes are filled whatever the DLC, so bytes past the frame's length would
                // show up if the encoder used them.
                std::vector<uint8_t> data(64);
                for (auto& b : data) b = kind < 6 ? patterns[kind] : byte();
                // Kind 2 sets the error state indicator on classic frames too, where it must
                // change nothing.
                expect_matches_reference(frame_x(id, static_cast<uint8_t>(len_flags | dlc), data, kind == 2));
            }
        }
    }
    // Identifiers of equal bits, where stuffing is densest.
    expect_matches_reference(frame_x(0x7FF, 8, std::vector<uint8_t>(8, 0xFF)));
    // All 29 identifier bits are 1 here, plus 64 data bytes of ones; the next line does the same
    // with zeros.
    expect_matches_reference(frame_x(0x3FFFFFFF, 0x8F, std::vector<uint8_t>(64, 0xFF)));
    expect_matches_reference(frame_x(0x20000000, 0x8F, std::vector<uint8_t>(64, 0x00)));
}

TEST(FrameBits, CanFdUsesCrc17UpToDlc10AndCrc21AboveAndCountsTheDataPhase) {
    // DLC 10 is 16 bytes and DLC 15 is 64 bytes.
    const Encoded d10 = encode(frame_x(0x55, 0x8A, std::vector<uint8_t>(16, 0x3C)));
    const Encoded d15 = encode(frame_x(0x55, 0x8F, std::vector<uint8_t>(64, 0x3C)));
    ASSERT_EQ(d10.result, TELVO_SUCCESS);
    ASSERT_EQ(d15.result, TELVO_SUCCESS);
    EXPECT_LT(d10.out.crc, 1u << 17);
    EXPECT_EQ(d10.out.pos_crc_delim - d10.out.pos_crc, 17 + 5) << "17 CRC bits, 5 fixed stuff bits";
    EXPECT_EQ(d15.out.pos_crc_delim - d15.out.pos_crc, 21 + 6) << "21 CRC bits, 6 fixed stuff bits";
    EXPECT_EQ(d15.out.pos_crc - d15.out.pos_stuff_count, 5) << "a fixed stuff bit and 4 stuff-count bits";
    EXPECT_EQ(d15.out.data_bits, d15.out.pos_crc_delim - d15.out.pos_brs);
    EXPECT_EQ(d15.out.nominal_bits + d15.out.data_bits, d15.out.total_bits);
    // Fixed stuff bits: before the stuff count, after it and after every 4 CRC bits.
    EXPECT_EQ(d15.stuff().substr(d15.out.pos_stuff_count, 33), "10000" "10000" "10000" "10000" "10000" "10000" "10" "0");
}

TEST(FrameBits, CanFdDataEndingInFiveEqualBitsGetsOnlyTheFixedStuffBit) {
    // 11-bit 0x2AA (no runs), DLC 1, data 0x1F: the last five data bits are 1.
    const Encoded e = encode(frame_x(0x2AA, 0x81, {0x1F}));
    ASSERT_EQ(e.result, TELVO_SUCCESS);
    const unsigned fsb = e.out.pos_stuff_count;
    EXPECT_EQ(fsb, e.out.pos_data[0] + 8u) << "no dynamic stuff bit after the data field";
    // The five data ones and the fixed stuff bit, which is 0 as the opposite of the last data bit.
    EXPECT_EQ(e.bits().substr(fsb - 5, 6), "111110");
    EXPECT_EQ(e.stuff()[fsb], '1');
}

TEST(FrameBits, ErrorStateIndicatorAndNoBitRateSwitch) {
    const Encoded esi = encode(frame_x(0x2AA, 0x80, {}, true));
    EXPECT_EQ(esi.bits()[esi.out.pos_brs], '1');
    EXPECT_EQ(esi.bits()[esi.out.pos_esi], '1');
    const Encoded slow = encode(frame_x(0x2AA, 0x90));
    EXPECT_EQ(slow.bits()[slow.out.pos_brs], '0');
    EXPECT_EQ(slow.bits()[slow.out.pos_esi], '0');
    EXPECT_EQ(slow.bits()[slow.out.pos_rtr], '0') << "0x10 on a CAN FD frame is no remote frame";
    EXPECT_EQ(slow.out.data_bits, 0) << "without the switch every bit goes at the nominal rate";
    EXPECT_EQ(slow.out.nominal_bits, slow.out.total_bits);
}

TEST(FrameBits, RemoteFrameHasNoDataFieldUnlessAskedFor) {
    // Alternating identifier and data bits keep runs short, so the distances below hold without
    // dynamic stuff bits in between.
    const CanFrameX f = frame_x(0x2AA, 0x14, {0xA5, 0x5A, 0xA5, 0x5A});
    const Encoded plain = encode(f);
    EXPECT_EQ(plain.bits()[plain.out.pos_rtr], '1');
    EXPECT_EQ(plain.out.pos_crc, plain.out.pos_dlc + 4);
    EXPECT_EQ(plain.out.pos_data[0], 0xEEEE);
    // The option adds the data field while RTR stays 1, so the frame is still marked as remote.
    const Encoded with_data = encode(f, CAN_FMT_REMOTE_DATA);
    EXPECT_EQ(with_data.bits()[with_data.out.pos_rtr], '1');
    EXPECT_EQ(with_data.out.pos_data[3] - with_data.out.pos_data[0], 24);
    // A lower bound, since a stuff bit may add to the four DLC bits and 32 data bits.
    EXPECT_GE(with_data.out.pos_crc - with_data.out.pos_dlc, 4 + 32);
    EXPECT_EQ(with_data.out.pos_data[4], 0xEEEE);
}

TEST(FrameBits, OnlyBitsAndStuffMapsAreClearedAndAbsentFieldsKeepTheCallersBytes) {
    const Encoded e = encode(frame_x(0x2AA, 2, {1, 2}));
    // Reads the record as plain bytes to reach ranges the encoder must leave alone.
    const auto* raw = reinterpret_cast<const uint8_t*>(&e.out);
    for (unsigned i = 92; i < 96; ++i) EXPECT_EQ(raw[i], 0xEE) << i;
    for (unsigned i = 188; i < 192; ++i) EXPECT_EQ(raw[i], 0xEE) << i;
    for (unsigned i = 360; i < 384; ++i) EXPECT_EQ(raw[i], 0xEE) << i;
    EXPECT_EQ(e.out.pos_id17, 0xEEEE);
    // Past the last bit both maps must be 0 even though they were filled with 0xEE, so the encoder
    // clears them completely, not just as far as the frame reaches.
    for (unsigned i = e.out.total_bits; i < CAN_FMT_BITS_MAX; ++i) {
        EXPECT_EQ((e.out.bits[i / 8] >> (i % 8)) & 1, 0) << i;
        EXPECT_EQ((e.out.stuff[i / 8] >> (i % 8)) & 1, 0) << i;
    }
}

// ---- Error options --------------------------------------------------------------------

TEST(FrameErrors, BitErrorInvertsTheFirstBitOfTheSelectedField) {
    const CanFrameX f = frame_x(0x20012345, 0x02, {0x81, 0x7E});
    const Encoded good = encode(f);
    struct Case {
        uint32_t selector;
        // A member pointer names the position field each selector refers to; several selectors
        // share one field.
        uint16_t CanFrameBitsX::*position;
    };
    const Case cases[] = {
        {3, nullptr},                       // start of frame, position 0
        {2, &CanFrameBitsX::pos_id},        {6, &CanFrameBitsX::pos_id},
        {14, &CanFrameBitsX::pos_id},       {15, &CanFrameBitsX::pos_id},
        {7, &CanFrameBitsX::pos_id17},      {12, &CanFrameBitsX::pos_rtr},
        {5, &CanFrameBitsX::pos_ide},       {13, &CanFrameBitsX::pos_ide},
        {11, &CanFrameBitsX::pos_dlc},      {24, &CanFrameBitsX::pos_crc_delim},
        {25, &CanFrameBitsX::pos_ack},      {26, &CanFrameBitsX::pos_eof},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        const Encoded bad = encode(f, CAN_FMT_BIT_ERROR | c.selector);
        ASSERT_EQ(bad.result, TELVO_SUCCESS);
        unsigned at = c.position ? good.out.*c.position : 0;
        while (good.stuff()[at] == '1') ++at;  // a stuff bit may stand at a field's start
        // Only the part before the error is compared, because the changed bit goes on to alter the
        // CRC and possibly the stuffing.
        ASSERT_EQ(good.bits().substr(0, at), bad.bits().substr(0, at));
        EXPECT_NE(good.bits()[at], bad.bits()[at]);
    }
    // After the CRC the sequence is the same apart from the one bit.
    const Encoded ack = encode(f, CAN_FMT_BIT_ERROR | 25);
    std::string flipped = good.bits();
    // The ACK slot lies behind the CRC and is not stuffed, so a flipped bit there has no further
    // effect.
    flipped[good.out.pos_ack] = '0';
    EXPECT_EQ(ack.bits(), flipped);
}

TEST(FrameErrors, BitErrorFeedsTheCrcAndStuffingAndNeedsAnExistingField) {
    const CanFrameX f = frame_x(0x2AA, 0x01, {0x00});
    const Encoded good = encode(f);
    const Encoded data = encode(f, CAN_FMT_BIT_ERROR | 10);
    EXPECT_NE(data.out.crc, good.out.crc) << "the CRC sees the inverted bit";
    // Selector 10 inverts the first data bit, turning 0x00 into 0x80. A frame with that data must
    // therefore give the same sequence, CRC included.
    CanFrameX inverted = f;
    inverted.data[0] = 0x80;
    EXPECT_EQ(data.bits(), encode(inverted).bits()) << "the sequence is that of the inverted data";

    const Encoded sof = encode(f, 0x43);
    EXPECT_EQ(sof.bits()[0], '1');
    // Selectors for a field this frame does not have leave it unchanged. 0x47, for instance,
    // selects the lower identifier part, which an 11-bit frame lacks.
    for (uint32_t flags : {0x40u, 0x41u, 0x44u /* SRR of an 11-bit frame */, 0x47u, 0x50u, 0x5Fu}) {
        const Encoded none = encode(f, flags);
        EXPECT_EQ(none.bits(), good.bits()) << std::hex << flags;
        EXPECT_EQ(none.out.crc, good.out.crc) << std::hex << flags;
    }
}

TEST(FrameErrors, CrcErrorChangesOnlyTheCrcField) {
    for (const CanFrameX& f : {frame_x(0x123, 8, std::vector<uint8_t>(8, 0x11)), frame_x(0x123, 0x8F, std::vector<uint8_t>(64, 0x11)),
                               frame_x(0x20000123, 0x89, std::vector<uint8_t>(12, 0x11))}) {
        const Encoded good = encode(f);
        const Encoded bad = encode(f, CAN_FMT_CRC_ERROR | 8);
        EXPECT_NE(bad.out.crc, good.out.crc);
        EXPECT_EQ(bad.bits().substr(0, good.out.pos_crc), good.bits().substr(0, good.out.pos_crc));
        EXPECT_EQ(bad.stuff().substr(0, good.out.pos_crc), good.stuff().substr(0, good.out.pos_crc));
        EXPECT_EQ(bad.out.pos_crc, good.out.pos_crc);
        // Total lengths are not compared with each other: a different CRC can need a different
        // number of stuff bits in a classic frame. The ten closing bits stay.
        EXPECT_EQ(bad.out.total_bits - bad.out.pos_crc_delim, 10);
    }
    // The registers start at 0x2A: the classic frame's CRC is that of a register preset so.
    const CanFrameX f = frame_x(0, 0);
    // Start of frame, 11 identifier bits, RTR, IDE, r0 and 4 DLC bits make 19 zeros.
    std::string raw(19, '0');
    EXPECT_EQ(encode(f, CAN_FMT_CRC_ERROR).out.crc, crc_over(raw, 0x4599, 15, 0x2A));
}

TEST(FrameErrors, StuffErrorLeavesOutTheFirstStuffBitFromTheSelectedFieldOn) {
    // Identifier 0: stuff bits at 5, 11, 17 (start of the DLC), 23, 29, 35.
    const CanFrameX f = frame_x(0, 0);
    const std::string good = encode(f).bits();

    const Encoded sof = encode(f, CAN_FMT_STUFF_ERROR | 3);
    // Without the stuff bit at 5 the run of zeros goes on: the next zero is followed by one.
    EXPECT_EQ(sof.bits().substr(0, 14), "000000" "1" "00000" "1" "0");
    // The count stays at 6 because the later stuff bits move along: they now follow zeros 6, 11,
    // 16, 21, 26 and 31 instead of 5, 10 and so on, and three zeros remain instead of four.
    EXPECT_EQ(sof.out.stuff_nominal, 6);
    EXPECT_EQ(sof.out.total_bits, 50);

    const Encoded dlc = encode(f, CAN_FMT_STUFF_ERROR | 11);
    EXPECT_EQ(dlc.bits().substr(0, 17), good.substr(0, 17));
    EXPECT_EQ(dlc.stuff()[17], '0') << "the stuff bit at the DLC's start is the one left out";
    // The field keeps its position, as the zero that follows now takes the place of the missing
    // stuff bit.
    EXPECT_EQ(dlc.out.pos_dlc, 17);

    // A field without stuff bits after it changes nothing.
    EXPECT_EQ(encode(f, CAN_FMT_STUFF_ERROR | 26).bits(), good);

    // CAN FD: a fixed stuff bit is left out like a dynamic one.
    const CanFrameX fd = frame_x(0x2AA, 0x80);
    const Encoded fd_good = encode(fd);
    const Encoded fd_bad = encode(fd, CAN_FMT_STUFF_ERROR | 8);
    // Fixed stuff bits do not depend on runs, so no later one makes up for the gap and the frame
    // is one bit shorter.
    EXPECT_EQ(fd_bad.out.total_bits, fd_good.out.total_bits - 1);
    EXPECT_EQ(fd_bad.stuff()[fd_good.out.pos_crc], '0');
}

// ---- canFormatFrame's 16-byte variant --------------------------------------------------

TEST(FrameBitsShort, NarrowsTheWideRecord) {
    // An 11-bit frame, an extended frame of ones, and an extended CAN FD frame with the error
    // state indicator set.
    for (const CanFrameX& f : {frame_x(0x2AA, 8, {1, 2, 3, 4, 5, 6, 7, 8}), frame_x(0x3FFFFFFF, 8, std::vector<uint8_t>(8, 0xFF)),
                               frame_x(0x20000001, 0x88, std::vector<uint8_t>(8, 0x00), true)}) {
        CanFrame in{};
        // Copies the start of the wide frame into the short one, which relies on both having the
        // same leading layout.
        std::memcpy(&in, &f, sizeof(in));
        CanFrameBits out;
        std::memset(&out, 0xEE, sizeof(out));
        ASSERT_EQ(encode_frame_short(in, out, 0), TELVO_SUCCESS);
        // Zeroed rather than filled with 0xEE: the wide encoder skips absent fields, and the short
        // record must show 0 for them.
        CanFrameBitsX wide{};
        ASSERT_EQ(encode_frame(f, wide, 0), TELVO_SUCCESS);
        EXPECT_EQ(0, std::memcmp(out.bits, wide.bits, 20));
        EXPECT_EQ(0, std::memcmp(out.stuff, wide.stuff, 20));
        // The short record keeps 16 bits of the CRC, so the top bit of a 17-bit CRC is dropped.
        EXPECT_EQ(out.crc, static_cast<uint16_t>(wide.crc));
        EXPECT_EQ(out.total_bits, static_cast<uint8_t>(wide.total_bits));
        EXPECT_EQ(out.pos_id, wide.pos_id);
        EXPECT_EQ(out.pos_id17, static_cast<uint8_t>(wide.pos_id17));
        EXPECT_EQ(out.pos_rtr, wide.pos_rtr);
        EXPECT_EQ(out.pos_ide, wide.pos_ide);
        EXPECT_EQ(out.pos_dlc, wide.pos_dlc);
        for (int n = 0; n < 8; ++n) EXPECT_EQ(out.pos_data[n], wide.pos_data[n]);
        EXPECT_EQ(out.pos_crc, static_cast<uint8_t>(wide.pos_crc));
        EXPECT_EQ(out.pos_crc_delim, static_cast<uint8_t>(wide.pos_crc_delim));
        EXPECT_EQ(out.pos_ack, static_cast<uint8_t>(wide.pos_ack));
        EXPECT_EQ(out.pos_eof, static_cast<uint8_t>(wide.pos_eof));
        EXPECT_EQ(out.pos_end, static_cast<uint8_t>(wide.pos_end));
        // The short record has one count for both phases.
        EXPECT_EQ(out.stuff_bits, wide.stuff_nominal + wide.stuff_data);
    }
}

TEST(FrameBitsShort, FieldsTheFrameDoesNotHaveAreZero) {
    CanFrame in{};
    in.id = 0x2AA;
    in.len = 1;
    CanFrameBits out;
    // The filling proves that the zeros are written by the encoder, unlike the wide variant, which
    // leaves absent fields as they were.
    std::memset(&out, 0xEE, sizeof(out));
    ASSERT_EQ(encode_frame_short(in, out, 0), TELVO_SUCCESS);
    EXPECT_EQ(out.pos_id17, 0);
    // DLC 1 has byte 0 only, so the check starts at 1.
    for (int n = 1; n < 8; ++n) EXPECT_EQ(out.pos_data[n], 0);
}

TEST(FrameBitsShort, RefusesMoreThanEightDataBytesWithoutWriting) {
    CanFrame in{};
    in.len = 0x89;  // CAN FD DLC 9: 12 bytes
    CanFrameBits out;
    std::memset(&out, 0xEE, sizeof(out));
    // The limit is on data bytes, not on the DLC value: CAN FD DLC 9 is refused, while the classic
    // DLC 15 below is accepted.
    EXPECT_EQ(encode_frame_short(in, out, 0), TELVO_INVALID_PARAMETER);
    const auto* raw = reinterpret_cast<const uint8_t*>(&out);
    // Stops at the first changed byte instead of listing each one.
    for (size_t i = 0; i < sizeof(out); ++i) ASSERT_EQ(raw[i], 0xEE) << i;
    in.len = 0x0F;  // classic DLC 15 carries 8 bytes
    EXPECT_EQ(encode_frame_short(in, out, 0), TELVO_SUCCESS);
    in.len = 0x88;
    EXPECT_EQ(encode_frame_short(in, out, 0), TELVO_SUCCESS);
}

}  // namespace
