#include "kformat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ntddk.h"

namespace sim::kernel {
namespace {

template <typename Ch>
struct Sink {
    Ch *buf;
    size_t cap;
    size_t len = 0;

    void put(char32_t c) {
        if (len + 1 < cap) buf[len] = static_cast<Ch>(c);
        ++len;
    }
    void pad(size_t n, char32_t c) {
        while (n--) put(c);
    }
    void finish() {
        if (cap == 0) return;
        buf[len < cap ? len : cap - 1] = 0;
    }
};

// Narrow output cannot hold wide characters beyond ASCII; they print as '?'.
template <typename Ch>
char32_t from_wide(char16_t c) {
    if constexpr (sizeof(Ch) == 1) return c < 0x80 ? c : U'?';
    return c;
}

struct Conversion {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    enum Size { Default, Char, Short, Long32, Long64, Ptr, Wide } size = Default;
    bool wide_mod = false;  // 'l' or 'w' given (wide for c, s)
    bool narrow_mod = false;  // 'h' given (narrow for c, s)
};

template <typename Ch>
void put_string(Sink<Ch> &out, const Conversion &sp, const char *s8, const char16_t *s16, size_t n_limit) {
    size_t n = 0;
    if (s8) {
        while ((n_limit == SIZE_MAX || n < n_limit) && s8[n]) ++n;
    } else {
        while ((n_limit == SIZE_MAX || n < n_limit) && s16[n]) ++n;
    }
    if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < n) n = static_cast<size_t>(sp.precision);
    size_t padn = sp.width > 0 && static_cast<size_t>(sp.width) > n ? static_cast<size_t>(sp.width) - n : 0;
    if (!sp.left) out.pad(padn, sp.zero ? U'0' : U' ');
    for (size_t i = 0; i < n; ++i) {
        if (s8)
            out.put(static_cast<unsigned char>(s8[i]));
        else
            out.put(from_wide<Ch>(s16[i]));
    }
    if (sp.left) out.pad(padn, U' ');
}

template <typename Ch>
void put_integer(Sink<Ch> &out, const Conversion &sp, uint64_t magnitude, bool negative, int base, bool upper,
                 bool is_signed) {
    char digits[72];
    int nd = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint64_t v = magnitude;
    while (v) {
        digits[nd++] = set[v % static_cast<uint64_t>(base)];
        v /= static_cast<uint64_t>(base);
    }
    int precision = sp.precision;
    if (precision < 0) precision = 1;
    int zeros = precision > nd ? precision - nd : 0;
    char sign = 0;
    if (is_signed) {
        if (negative)
            sign = '-';
        else if (sp.plus)
            sign = '+';
        else if (sp.space)
            sign = ' ';
    }
    const char *prefix = "";
    if (sp.alt && magnitude != 0) {
        if (base == 16) prefix = upper ? "0X" : "0x";
        if (base == 8 && zeros == 0) prefix = "0";
    }
    size_t body = static_cast<size_t>(nd + zeros) + (sign ? 1 : 0) + std::strlen(prefix);
    size_t padn = sp.width > 0 && static_cast<size_t>(sp.width) > body ? static_cast<size_t>(sp.width) - body : 0;
    bool zero_pad = sp.zero && !sp.left && sp.precision < 0;
    if (!sp.left && !zero_pad) out.pad(padn, U' ');
    if (sign) out.put(static_cast<unsigned char>(sign));
    for (const char *p = prefix; *p; ++p) out.put(static_cast<unsigned char>(*p));
    if (zero_pad) out.pad(padn, U'0');
    out.pad(static_cast<size_t>(zeros), U'0');
    while (nd) out.put(static_cast<unsigned char>(digits[--nd]));
    if (sp.left) out.pad(padn, U' ');
}

template <typename Ch>
size_t vformat_impl(Ch *buf, size_t cap, const Ch *fmt, va_list ap) {
    constexpr bool wide_out = sizeof(Ch) == 2;
    Sink<Ch> out{buf, cap};
    for (const Ch *p = fmt; *p;) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        const Ch *start = p++;
        if (*p == '%') {
            out.put(U'%');
            ++p;
            continue;
        }
        Conversion sp;
        for (;; ++p) {
            if (*p == '-')
                sp.left = true;
            else if (*p == '+')
                sp.plus = true;
            else if (*p == ' ')
                sp.space = true;
            else if (*p == '#')
                sp.alt = true;
            else if (*p == '0')
                sp.zero = true;
            else
                break;
        }
        if (*p == '*') {
            sp.width = va_arg(ap, int);
            if (sp.width < 0) {
                sp.left = true;
                sp.width = -sp.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') sp.width = sp.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            sp.precision = 0;
            if (*p == '*') {
                sp.precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') sp.precision = sp.precision * 10 + (*p++ - '0');
            }
        }
        // Size prefixes.
        if (*p == 'h') {
            ++p;
            sp.narrow_mod = true;
            if (*p == 'h') {
                ++p;
                sp.size = Conversion::Char;
            } else {
                sp.size = Conversion::Short;
            }
        } else if (*p == 'l') {
            ++p;
            if (*p == 'l') {
                ++p;
                sp.size = Conversion::Long64;
            } else {
                sp.size = Conversion::Long32;
                sp.wide_mod = true;
            }
        } else if (*p == 'w') {
            ++p;
            sp.wide_mod = true;
        } else if (*p == 'L' || *p == 'j') {
            ++p;
            sp.size = Conversion::Long64;
        } else if (*p == 'z' || *p == 't') {
            ++p;
            sp.size = Conversion::Ptr;
        } else if (*p == 'I') {
            ++p;
            if (p[0] == '6' && p[1] == '4') {
                p += 2;
                sp.size = Conversion::Long64;
            } else if (p[0] == '3' && p[1] == '2') {
                p += 2;
                sp.size = Conversion::Long32;
            } else {
                sp.size = Conversion::Ptr;
            }
        }
        const Ch conv = *p;
        if (!conv) {
            // A lone or unfinished directive prints as it stands.
            for (const Ch *q = start; q < p; ++q) out.put(*q);
            break;
        }
        ++p;
        switch (conv) {
        case 'd':
        case 'i': {
            int64_t v;
            if (sp.size == Conversion::Long64 || sp.size == Conversion::Ptr)
                v = va_arg(ap, long long);
            else if (sp.size == Conversion::Short)
                v = static_cast<short>(va_arg(ap, int));
            else if (sp.size == Conversion::Char)
                v = static_cast<signed char>(va_arg(ap, int));
            else
                v = va_arg(ap, int);
            uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            put_integer(out, sp, mag, v < 0, 10, false, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v;
            if (sp.size == Conversion::Long64 || sp.size == Conversion::Ptr)
                v = va_arg(ap, unsigned long long);
            else if (sp.size == Conversion::Short)
                v = static_cast<unsigned short>(va_arg(ap, unsigned));
            else if (sp.size == Conversion::Char)
                v = static_cast<unsigned char>(va_arg(ap, unsigned));
            else
                v = va_arg(ap, unsigned);
            int base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            put_integer(out, sp, v, false, base, conv == 'X', false);
            break;
        }
        case 'p': {
            Conversion ps = sp;
            ps.precision = 16;
            ps.alt = false;
            put_integer(out, ps, reinterpret_cast<uintptr_t>(va_arg(ap, void *)), false, 16, true, false);
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(ap, int);
            bool wide_arg = conv == 'C' ? !wide_out : wide_out;
            if (sp.wide_mod) wide_arg = true;
            if (sp.narrow_mod) wide_arg = false;
            char32_t c = wide_arg ? from_wide<Ch>(static_cast<char16_t>(v))
                                  : static_cast<char32_t>(static_cast<unsigned char>(v));
            size_t padn = sp.width > 1 ? static_cast<size_t>(sp.width - 1) : 0;
            if (!sp.left) out.pad(padn, U' ');
            out.put(c);
            if (sp.left) out.pad(padn, U' ');
            break;
        }
        case 's':
        case 'S': {
            bool wide_arg = conv == 'S' ? !wide_out : wide_out;
            if (sp.wide_mod) wide_arg = true;
            if (sp.narrow_mod) wide_arg = false;
            if (wide_arg) {
                const char16_t *s = va_arg(ap, const char16_t *);
                if (s)
                    put_string(out, sp, nullptr, s, SIZE_MAX);
                else
                    put_string(out, sp, "(null)", nullptr, SIZE_MAX);
            } else {
                const char *s = va_arg(ap, const char *);
                put_string(out, sp, s ? s : "(null)", nullptr, SIZE_MAX);
            }
            break;
        }
        case 'Z': {
            if (sp.wide_mod) {
                const UNICODE_STRING *u = va_arg(ap, const UNICODE_STRING *);
                if (u && u->Buffer)
                    put_string(out, sp, nullptr, reinterpret_cast<const char16_t *>(u->Buffer),
                               u->Length / sizeof(WCHAR));
                else
                    put_string(out, sp, "(null)", nullptr, SIZE_MAX);
            } else {
                const ANSI_STRING *a = va_arg(ap, const ANSI_STRING *);
                if (a && a->Buffer)
                    put_string(out, sp, a->Buffer, nullptr, a->Length);
                else
                    put_string(out, sp, "(null)", nullptr, SIZE_MAX);
            }
            break;
        }
        case 'n':
            (void)va_arg(ap, void *);
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            double v = va_arg(ap, double);
            char sub[32];
            int k = 0;
            sub[k++] = '%';
            if (sp.left) sub[k++] = '-';
            if (sp.plus) sub[k++] = '+';
            if (sp.space) sub[k++] = ' ';
            if (sp.alt) sub[k++] = '#';
            if (sp.zero) sub[k++] = '0';
            sub[k++] = '*';
            sub[k++] = '.';
            sub[k++] = '*';
            sub[k++] = static_cast<char>(conv);
            sub[k] = 0;
            char tmp[512];
            int n = std::snprintf(tmp, sizeof tmp, sub, sp.width, sp.precision < 0 ? 6 : sp.precision, v);
            for (int i = 0; i < n && i < static_cast<int>(sizeof tmp) - 1; ++i)
                out.put(static_cast<unsigned char>(tmp[i]));
            break;
        }
        default:
            // Unknown conversions print the character itself.
            out.put(conv);
            break;
        }
    }
    out.finish();
    return out.len;
}

}  // namespace

size_t vformat(char *buf, size_t cap, const char *fmt, va_list ap) { return vformat_impl(buf, cap, fmt, ap); }

size_t vformat(char16_t *buf, size_t cap, const char16_t *fmt, va_list ap) {
    return vformat_impl(buf, cap, fmt, ap);
}

}  // namespace sim::kernel
