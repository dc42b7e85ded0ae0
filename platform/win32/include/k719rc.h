/* A module's resources as the resource compiler of this platform leaves them in the module:
 * dialog templates, a string table, bitmaps and icons (by size, without pictures) and the
 * version block. A module defines one K719_RC_MODULE and registers it with
 * K719_RC_REGISTER(table); the resource functions (LoadStringA, LoadImageA, dialog creation)
 * then find it by the module's instance handle. The version block is the platform's binary
 * VS_VERSIONINFO, kept in the module's file so that GetFileVersionInfoA reads it from there. */
#ifndef K719_RC_H
#define K719_RC_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define K719_RC_BITMAP 2u
#define K719_RC_GROUP_ICON 14u

typedef struct K719_RC_CONTROL {
    WORD id;                /* 0xFFFF: IDC_STATIC */
    const char *class_name; /* "STATIC", "BUTTON", "EDIT", "SysListView32", ... */
    const char *text;
    DWORD style;
    DWORD ex_style;
    SHORT x, y, cx, cy;     /* dialog units */
} K719_RC_CONTROL;

typedef struct K719_RC_DIALOG {
    WORD id;
    const char *caption;
    const char *font;
    WORD point_size;
    DWORD style;
    SHORT cx, cy;
    const K719_RC_CONTROL *controls;
    UINT control_count;
} K719_RC_DIALOG;

typedef struct K719_RC_STRING {
    WORD id;
    const char *text;
} K719_RC_STRING;

/* One picture of an image: cy rows of cx palette letters, top row first. A letter that the palette
 * does not hold is a transparent pixel (an icon's mask). */
typedef struct K719_RC_COLOR {
    char letter;
    DWORD rgb; /* 0xRRGGBB */
} K719_RC_COLOR;

typedef struct K719_RC_PICTURE {
    WORD cx, cy;
    const K719_RC_COLOR *palette;
    UINT colors;
    const char *pixels;
} K719_RC_PICTURE;

/* A bitmap (one size) or a group icon (the sizes it holds, square), with its pictures. */
typedef struct K719_RC_IMAGE {
    WORD id;
    WORD type;
    WORD sizes[4];
    const K719_RC_PICTURE *pictures;
    UINT picture_count;
} K719_RC_IMAGE;

typedef struct K719_RC_MODULE {
    const K719_RC_DIALOG *dialogs;
    UINT dialog_count;
    const K719_RC_STRING *strings;
    UINT string_count;
    const K719_RC_IMAGE *images;
    UINT image_count;
    const BYTE *version_block;
    DWORD version_size;
    const char *manifest;
} K719_RC_MODULE;

/* Registers the table for the module it lives in; gives 1. */
int k719_rc_register(const K719_RC_MODULE *table);

/* Registration runs before the module's constructors of the default order, its entry point's
 * attach among them, so that the attach finds the module's resources whatever the link order. */
#define K719_RC_REGISTER(table)                                                   \
    __attribute__((constructor(101))) static void k719_rc_register_module_(void) { \
        k719_rc_register(&(table));                                               \
    }

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
#include <cstdint>

namespace k719rc {

struct VersionString {
    const char *name;
    const char *value;
};
struct VersionTable {
    const char *translation; /* "040904B0": language and code page in hexadecimal */
    const VersionString *strings;
    size_t count;
};
struct VersionInfo {
    uint16_t file_version[4];
    uint16_t product_version[4];
    uint32_t file_type;
    uint32_t file_subtype;
    const VersionTable *tables;
    size_t table_count;
};

template <size_t N>
struct Block {
    alignas(4) uint8_t bytes[N]{};
    size_t size = 0;
};

namespace detail {
template <size_t N>
struct Writer {
    Block<N> b{};
    constexpr void word(uint16_t v) {
        b.bytes[b.size++] = static_cast<uint8_t>(v & 0xFF);
        b.bytes[b.size++] = static_cast<uint8_t>(v >> 8);
    }
    constexpr void dword(uint32_t v) {
        word(static_cast<uint16_t>(v & 0xFFFF));
        word(static_cast<uint16_t>(v >> 16));
    }
    constexpr void text(const char *s) {
        while (*s) word(static_cast<uint8_t>(*s++));
        word(0);
    }
    constexpr void pad() {
        while (b.size % 4) b.bytes[b.size++] = 0;
    }
    constexpr void patch(size_t at, uint16_t v) {
        b.bytes[at] = static_cast<uint8_t>(v & 0xFF);
        b.bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Header of a node: its length is patched by end().
    constexpr size_t begin(uint16_t value_length, uint16_t type, const char *key) {
        pad();
        const size_t at = b.size;
        word(0);
        word(value_length);
        word(type);
        text(key);
        pad();
        return at;
    }
    constexpr void end(size_t at) { patch(at, static_cast<uint16_t>(b.size - at)); }
};
constexpr uint32_t hex(const char *s, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = s[i];
        v = v * 16 + static_cast<uint32_t>(c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
    }
    return v;
}
constexpr size_t length(const char *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}
}  // namespace detail

/* The VS_VERSIONINFO block of the record; size holds its length. */
template <size_t N>
constexpr Block<N> build_version_block(const VersionInfo &info) {
    detail::Writer<N> w;
    const size_t root = w.begin(52, 0, "VS_VERSION_INFO");
    w.dword(0xFEEF04BDu);
    w.dword(0x00010000u);
    w.dword((uint32_t{info.file_version[0]} << 16) | info.file_version[1]);
    w.dword((uint32_t{info.file_version[2]} << 16) | info.file_version[3]);
    w.dword((uint32_t{info.product_version[0]} << 16) | info.product_version[1]);
    w.dword((uint32_t{info.product_version[2]} << 16) | info.product_version[3]);
    w.dword(0x3F);
    w.dword(0);
    w.dword(0x00040004u);
    w.dword(info.file_type);
    w.dword(info.file_subtype);
    w.dword(0);
    w.dword(0);
    const size_t sfi = w.begin(0, 1, "StringFileInfo");
    for (size_t t = 0; t < info.table_count; ++t) {
        const VersionTable &table = info.tables[t];
        const size_t st = w.begin(0, 1, table.translation);
        for (size_t i = 0; i < table.count; ++i) {
            const size_t chars = detail::length(table.strings[i].value);
            const size_t s = w.begin(static_cast<uint16_t>(chars ? chars + 1 : 0), 1, table.strings[i].name);
            if (chars) w.text(table.strings[i].value);
            w.end(s);
        }
        w.end(st);
    }
    w.end(sfi);
    const size_t vfi = w.begin(0, 1, "VarFileInfo");
    const size_t var = w.begin(static_cast<uint16_t>(4 * info.table_count), 0, "Translation");
    for (size_t t = 0; t < info.table_count; ++t)
        w.dword(detail::hex(info.tables[t].translation, 4) | (detail::hex(info.tables[t].translation + 4, 4) << 16));
    w.end(var);
    w.end(vfi);
    w.end(root);
    w.pad();
    return w.b;
}

}  // namespace k719rc
#endif /* __cplusplus */

#endif /* K719_RC_H */
