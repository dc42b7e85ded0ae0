// The strapping report: the board's jumper and add-on straps as trace lines.
#include "board.h"
#include "osif.h"

namespace {

constexpr ULONG kLevelHeader = 0x2;
constexpr ULONG kLevelLines = 0x4;
constexpr size_t kLine = 80;

// A report line that stops growing when its buffer is full.
class Line {
public:
    void add(const char *label, bool set) {
        append(label);
        append(set ? "+" : "-");
    }
    void append(const char *text) {
        while (*text && n_ + 1 < kLine) buf_[n_++] = *text++;
        buf_[n_] = 0;
    }
    void print() const { osif_print(kLevelLines, "                %s\n", buf_); }

private:
    char buf_[kLine] = {};
    size_t n_ = 0;
};

bool bit(USHORT s, int n) { return (s >> n) & 1; }

}  // namespace

void board_print_strappings(USHORT s) {
    osif_print(kLevelHeader, "%s - Strappings:     0x%04X\n", "K719", s);
    Line one;
    one.add("2ndCAN", bit(s, 0));
    one.add(", B4", bit(s, 1));
    one.add(", B4X", bit(s, 15));
    one.add(", JPs", bit(s, 6));
    one.add("", bit(s, 7));
    if (bit(s, 10)) {
        one.add("", bit(s, 8));
        one.add("", bit(s, 9));
    }
    one.append(",");
    one.print();

    Line two;
    two.add("Base Straps", bit(s, 2));
    two.add("", bit(s, 3));
    two.add("", bit(s, 4));
    two.add("", bit(s, 5));
    const bool addon = bit(s, 10) || bit(s, 1);
    if (addon) {
        two.add(", AddOn Straps", bit(s, 11));
        two.add("", bit(s, 12));
        two.add("", bit(s, 13));
        two.add("", bit(s, 14));
    }
    two.print();
    if (!addon) return;

    Line three;
    three.append("AddOn: Type ");
    switch ((s >> 11) & 3) {
    case 0: three.append("716"); break;
    case 1: three.append("unknown"); break;
    case 2:
        three.append("719");
        three.append(bit(s, 14) ? ", 1 CAN node" : ", 2 CAN nodes");
        three.append(bit(s, 13) ? ", not galvanically isolated" : ", galvanically isolated");
        break;
    default:
        three.append("719");
        three.append(bit(s, 14) ? ", 1 LIN node" : ", 2 LIN nodes");
        break;
    }
    three.print();
}
