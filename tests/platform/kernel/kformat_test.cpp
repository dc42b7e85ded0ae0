#include <gtest/gtest.h>

#include <string>

#include "kformat.h"
#include "ntstrsafe.h"

namespace {
std::string fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    sim::kernel::vformat(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}
}  // namespace

TEST(KernelFormat, PlatformSizeConventions) {
    ULONG u32 = 0xFFFFFFFFu;
    LONG s32 = -5;
    ULONG64 u64 = 0x123456789ABCDEF0ull;
    EXPECT_EQ(fmt("%lx", u32), "ffffffff");
    EXPECT_EQ(fmt("%ld", s32), "-5");
    EXPECT_EQ(fmt("%lu %d", u32, 7), "4294967295 7");
    EXPECT_EQ(fmt("%I64x", u64), "123456789abcdef0");
    EXPECT_EQ(fmt("%llX", u64), "123456789ABCDEF0");
    EXPECT_EQ(fmt("%08x|%-4d|%4d", 0x2Au, 3, 3), "0000002a|3   |   3");
    EXPECT_EQ(fmt("%#x %#o %+d % d", 255u, 8u, 4, 4), "0xff 010 +4  4");
    EXPECT_EQ(fmt("%.3d %hx %hhu", 7, 0x12345u, 0x1FFu), "007 2345 255");
    EXPECT_EQ(fmt("%p", reinterpret_cast<void *>(0xABCull)), "0000000000000ABC");
    EXPECT_EQ(fmt("%Iu", static_cast<size_t>(12)), "12");
    EXPECT_EQ(fmt("100%%"), "100%");
}

TEST(KernelFormat, Strings) {
    UNICODE_STRING u = RTL_CONSTANT_STRING(u"Wide");
    ANSI_STRING a;
    RtlInitAnsiString(&a, "Narrow");
    EXPECT_EQ(fmt("%s|%ws|%S|%wZ|%Z", "abc", u"wide", u"W2", &u, &a), "abc|wide|W2|Wide|Narrow");
    EXPECT_EQ(fmt("%.2s|%5s|%-5s|", "abcdef", "ab", "ab"), "ab|   ab|ab   |");
    EXPECT_EQ(fmt("%s %ws", static_cast<char *>(nullptr), static_cast<char16_t *>(nullptr)), "(null) (null)");
    EXPECT_EQ(fmt("%c%C%wc", 'x', u'y', u'z'), "xyz");
}

TEST(KernelFormat, TruncationAlwaysTerminates) {
    char buf[8];
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s", "0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%d", 42), STATUS_SUCCESS);
    EXPECT_STREQ(buf, "42");
    EXPECT_EQ(RtlStringCbPrintfA(buf, 0, "x"), STATUS_INVALID_PARAMETER);
}

TEST(KernelFormat, WideOutputAndCountedStrings) {
    WCHAR storage[16];
    UNICODE_STRING s{0, sizeof storage, storage};
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"\\Device\\CAN%X", 0x1Fu), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"\\Device\\CAN1F");
    WCHAR w[32];
    EXPECT_EQ(RtlStringCchPrintfW(w, 32, u"%s-%hs-%d", u"wide", "narrow", 5), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(w), u"wide-narrow-5");
}
