#include "canframe.h"

#include <cstring>

#include "telvo_length.h"
#include "telvo_result.h"

namespace telvo {
namespace {

// The fields of a frame in the order they are sent.
enum class Field : uint8_t {
    None,
    Sof,
    Id,
    Srr,  // SRR and IDE of a 29-bit identifier
    Id17,
    Rtr,
    AfterRtr,  // IDE (11-bit), r1 (29-bit) or FDF; IDE then FDF on CAN FD 11-bit frames
    R0,        // r0, or res of a CAN FD frame
    Brs,
    Esi,
    Dlc,
    Data,
    StuffCount,
    Crc,
    CrcDelim,
    Ack,
    AckDelim,
    Eof,
};

// The field an error option acts on, from flag bits 0..4 (error-capture position numbers).
constexpr Field selected_field(uint32_t flags) {
    switch (flags & CAN_FMT_FIELD_MASK) {
        case 2: case 6: case 14: case 15: return Field::Id;
        case 3: return Field::Sof;
        case 4: return Field::Srr;
        case 5: case 13: return Field::AfterRtr;
        case 7: return Field::Id17;
        case 8: return Field::Crc;
        case 9: return Field::R0;
        case 10: return Field::Data;
        case 11: return Field::Dlc;
        case 12: return Field::Rtr;
        case 24: return Field::CrcDelim;
        case 25: return Field::Ack;
        case 26: return Field::Eof;
        case 27: return Field::AckDelim;
        default: return Field::None;
    }
}

// Stuff count modulo 8, Gray-coded with even parity.
constexpr uint8_t kStuffCountCode[8] = {0x0, 0x3, 0x6, 0x5, 0xC, 0xF, 0xA, 0x9};

enum class Stuffing : uint8_t { Dynamic, Fixed, None };

// Writes the bit sequence field by field. A dynamic stuff bit falls due after five equal bits
// and is written just before the next bit, so that it stands at the start position of a field
// that follows its predecessor directly; fields with a position of their own (begin with
// own_position) write a due stuff bit first, as the last bit of the field before.
class BitWriter {
public:
    BitWriter(uint8_t* bits, uint8_t* stuff, uint32_t flags)
        : bits_(bits), stuff_(stuff), selected_(selected_field(flags)), error_(flags & CAN_FMT_ERROR_MASK) {
        const uint32_t start = error_ == CAN_FMT_CRC_ERROR ? 0x2A : 0;
        crc15_ = start;
        crc17_ = error_ == CAN_FMT_CRC_ERROR ? start : 0x10000;
        crc21_ = error_ == CAN_FMT_CRC_ERROR ? start : 0x100000;
    }

    // Starts a field and returns its position.
    uint16_t begin(Field field, bool own_position) {
        if (own_position && stuffing_ == Stuffing::Dynamic && stuff_due_) {
            stuff_due_ = false;
            stuff_bit(false);
        }
        if (field == selected_ && field != Field::None) {
            if (error_ == CAN_FMT_BIT_ERROR && !bit_error_used_) invert_next_ = bit_error_used_ = true;
            if (error_ == CAN_FMT_STUFF_ERROR && !stuff_error_used_) leave_out_next_stuff_ = stuff_error_used_ = true;
        }
        return static_cast<uint16_t>(pos_);
    }

    void put(uint32_t bit) {
        if (stuffing_ == Stuffing::Dynamic && stuff_due_) {
            stuff_due_ = false;
            stuff_bit(false);
        } else if (stuffing_ == Stuffing::Fixed && fixed_count_++ % 4 == 0) {
            stuff_bit(true);
        }
        if (invert_next_) {
            bit ^= 1;
            invert_next_ = false;
        }
        if (crc_on_) {
            crc15_ = canFmtCrcStep(crc15_, bit, kCrc15Polynomial, 15);
            crc17_ = canFmtCrcStep(crc17_, bit, kCrc17Polynomial, 17);
            crc21_ = canFmtCrcStep(crc21_, bit, kCrc21Polynomial, 21);
        }
        emit(bit, false);
        // A left-out stuff bit leaves the run going: the next equal bit makes one due again.
        if (stuffing_ == Stuffing::Dynamic && run_ >= 5) stuff_due_ = true;
    }

    void put_bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) put((value >> i) & 1u);
    }

    // From the BRS bit on, stuff bits count as data-phase stuff bits.
    void enter_data_phase() { data_phase_ = true; }

    // CAN FD: the end of the data field. A dynamic stuff bit still due is not written; a fixed
    // stuff bit goes before the next bit and after every four bits from there.
    void start_fixed_stuffing() {
        stuffing_ = Stuffing::Fixed;
        stuff_due_ = false;
        fixed_count_ = 0;
    }

    void stop_stuffing() {
        stuffing_ = Stuffing::None;
        stuff_due_ = false;
    }

    void stop_crc() { crc_on_ = false; }

    uint32_t crc15() const { return crc15_; }
    uint32_t crc17() const { return crc17_; }
    uint32_t crc21() const { return crc21_; }
    uint32_t position() const { return pos_; }
    uint32_t dynamic_stuff_bits() const { return dynamic_stuff_; }
    uint32_t stuff_nominal() const { return stuff_nominal_; }
    uint32_t stuff_data() const { return stuff_data_; }
    bool overflowed() const { return overflow_; }

private:
    void stuff_bit(bool fixed) {
        if (leave_out_next_stuff_) {
            leave_out_next_stuff_ = false;
            return;
        }
        const uint32_t bit = last_ ^ 1u;
        // Dynamic stuff bits enter the CAN FD CRCs; fixed ones and the classic CRC see none.
        if (!fixed && crc_on_) {
            crc17_ = canFmtCrcStep(crc17_, bit, kCrc17Polynomial, 17);
            crc21_ = canFmtCrcStep(crc21_, bit, kCrc21Polynomial, 21);
        }
        if (!fixed) ++dynamic_stuff_;
        ++(data_phase_ ? stuff_data_ : stuff_nominal_);
        emit(bit, true);
    }

    void emit(uint32_t bit, bool is_stuff) {
        if (pos_ >= CAN_FMT_BITS_MAX) {
            overflow_ = true;
            return;
        }
        const uint8_t mask = static_cast<uint8_t>(1u << (pos_ % 8));
        if (bit) bits_[pos_ / 8] |= mask;
        if (is_stuff) stuff_[pos_ / 8] |= mask;
        ++pos_;
        if (bit == last_) {
            ++run_;
        } else {
            last_ = bit;
            run_ = 1;
        }
    }

    uint8_t* bits_;
    uint8_t* stuff_;
    const Field selected_;
    const uint32_t error_;
    uint32_t pos_ = 0;
    uint32_t last_ = 2;  // no bit yet
    uint32_t run_ = 0;
    Stuffing stuffing_ = Stuffing::Dynamic;
    bool stuff_due_ = false;
    uint32_t fixed_count_ = 0;
    uint32_t dynamic_stuff_ = 0;
    uint32_t stuff_nominal_ = 0;
    uint32_t stuff_data_ = 0;
    bool data_phase_ = false;
    bool crc_on_ = true;
    uint32_t crc15_, crc17_, crc21_;
    bool invert_next_ = false, bit_error_used_ = false;
    bool leave_out_next_stuff_ = false, stuff_error_used_ = false;
    bool overflow_ = false;
};

}  // namespace

uint32_t encode_frame(const CanFrameX& frame, CanFrameBitsX& out, uint32_t flags) {
    std::memset(out.bits, 0, sizeof(out.bits));
    std::memset(out.stuff, 0, sizeof(out.stuff));

    const uint32_t id = frame.id;
    const uint8_t len = frame.len;
    const bool fd = (len & CAN_LEN_FD) != 0;
    const bool extended = (id & CAN_ID_EXT_FLAG) != 0;
    const bool remote = (len & (CAN_LEN_FD | CAN_LEN_RTR)) == CAN_LEN_RTR;
    const uint32_t dlc = len & CAN_LEN_DLC_MASK;
    const uint32_t data_length =
        remote && (flags & CAN_FMT_REMOTE_DATA) ? can_data_length(static_cast<uint8_t>(dlc)) : can_data_length(len);

    BitWriter w(out.bits, out.stuff, flags);
    w.begin(Field::Sof, true);
    w.put(0);
    out.pos_id = w.begin(Field::Id, false);
    if (extended) {
        w.put_bits(id >> 18, 11);
        w.begin(Field::Srr, true);
        w.put(1);  // SRR
        w.put(1);  // IDE
        out.pos_id17 = w.begin(Field::Id17, false);
        w.put_bits(id & 0x3FFFF, 18);
    } else {
        w.put_bits(id & CAN_ID_STD_MAX, 11);
    }
    out.pos_rtr = w.begin(Field::Rtr, true);
    w.put(remote ? 1 : 0);
    out.pos_ide = w.begin(Field::AfterRtr, true);
    uint16_t pos_brs = 0;
    if (fd) {
        if (!extended) w.put(0);  // IDE
        w.put(1);                 // FDF
        w.begin(Field::R0, true);
        w.put(0);  // res
        pos_brs = out.pos_brs = w.begin(Field::Brs, true);
        w.enter_data_phase();
        w.put((len & CAN_LEN_RTR) ? 0 : 1);
        out.pos_esi = w.begin(Field::Esi, true);
        w.put(frame.reserved[1] == 0xFF ? 1 : 0);
    } else {
        w.put(0);  // IDE or r1
        w.begin(Field::R0, true);
        w.put(0);
    }
    out.pos_dlc = w.begin(Field::Dlc, false);
    w.put_bits(dlc, 4);
    for (uint32_t n = 0; n < data_length; ++n) {
        out.pos_data[n] = w.begin(Field::Data, false);
        w.put_bits(frame.data[n], 8);
    }
    if (fd) {
        w.start_fixed_stuffing();
        out.pos_stuff_count = w.begin(Field::StuffCount, false);
        w.put_bits(kStuffCountCode[w.dynamic_stuff_bits() % 8], 4);
    }
    w.stop_crc();

    uint32_t crc = w.crc15();
    int crc_width = 15;
    if (fd && dlc <= 10) {
        crc = w.crc17();
        crc_width = 17;
    } else if (fd) {
        crc = w.crc21();
        crc_width = 21;
    }
    out.pos_crc = w.begin(Field::Crc, false);
    w.put_bits(crc, crc_width);
    const uint16_t pos_crc_delim = out.pos_crc_delim = w.begin(Field::CrcDelim, true);
    w.stop_stuffing();
    w.put(1);
    out.pos_ack = w.begin(Field::Ack, true);
    w.put(1);  // as the transmitter sends it
    w.begin(Field::AckDelim, true);
    w.put(1);
    out.pos_eof = w.begin(Field::Eof, false);
    w.put_bits(0x7F, 7);
    out.pos_end = static_cast<uint16_t>(w.position());
    if (w.overflowed()) return TELVO_OPERATION_ABORTED;

    // Without a bit-rate switch a CAN FD frame is sent at the nominal rate throughout.
    const bool switched = fd && !(len & CAN_LEN_RTR);
    out.crc = crc;
    out.total_bits = static_cast<uint16_t>(w.position());
    out.data_bits = switched ? static_cast<uint16_t>(pos_crc_delim - pos_brs) : 0;
    out.nominal_bits = static_cast<uint16_t>(out.total_bits - out.data_bits);
    out.stuff_nominal = static_cast<uint16_t>(w.stuff_nominal());
    out.stuff_data = static_cast<uint16_t>(w.stuff_data());
    return TELVO_SUCCESS;
}

uint32_t encode_frame_short(const CanFrame& frame, CanFrameBits& out, uint32_t flags) {
    if (can_data_length(frame.len) > 8) return TELVO_INVALID_PARAMETER;
    CanFrameX wide_frame{};
    std::memcpy(&wide_frame, &frame, sizeof(frame));
    CanFrameBitsX wide{};
    const uint32_t result = encode_frame(wide_frame, wide, flags);

    std::memcpy(out.bits, wide.bits, sizeof(out.bits));
    std::memcpy(out.stuff, wide.stuff, sizeof(out.stuff));
    out.crc = static_cast<uint16_t>(wide.crc);
    out.total_bits = static_cast<uint8_t>(wide.total_bits);
    out.pos_id = static_cast<uint8_t>(wide.pos_id);
    out.pos_id17 = static_cast<uint8_t>(wide.pos_id17);
    out.pos_rtr = static_cast<uint8_t>(wide.pos_rtr);
    out.pos_ide = static_cast<uint8_t>(wide.pos_ide);
    out.pos_dlc = static_cast<uint8_t>(wide.pos_dlc);
    for (int n = 0; n < 8; ++n) out.pos_data[n] = static_cast<uint8_t>(wide.pos_data[n]);
    out.pos_crc = static_cast<uint8_t>(wide.pos_crc);
    out.pos_crc_delim = static_cast<uint8_t>(wide.pos_crc_delim);
    out.pos_ack = static_cast<uint8_t>(wide.pos_ack);
    out.pos_eof = static_cast<uint8_t>(wide.pos_eof);
    out.pos_end = static_cast<uint8_t>(wide.pos_end);
    out.stuff_bits = static_cast<uint8_t>(wide.stuff_nominal + wide.stuff_data);
    return result;
}

}  // namespace telvo
