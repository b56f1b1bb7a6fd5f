// The kernel's counted formatters, RtlInitUnicodeString and the stand-in's
// wide-string conversions. The host's <cstdio> and <cstring> are included
// after the platform header on purpose: both must declare sprintf, strncpy
// and strlen alike.
#include "platform/internal/internal.h"
#include "platform/kernel/nt_host.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

int via_vsnprintf(char* buffer, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return result;
}

// Out of the compiler's sight, so that the cut a test makes on purpose is
// not flagged.
__attribute__((noipa)) char* strncpy_unseen(char* dest, const char* src, size_t count)
{
    return strncpy(dest, src, count);
}

template <typename Char>
struct FormatCase {
    const char* what;
    size_t count;
    int result;
    std::basic_string<Char> stored;  // what the buffer holds, terminator not included
    std::function<int(Char*, size_t)> call;
};

// The buffer must hold exactly `stored`, followed by a terminator only when
// the output was shorter than the count; nothing beyond that is touched.
template <typename Char>
void check_case(const FormatCase<Char>& c)
{
    SCOPED_TRACE(c.what);
    const Char untouched = Char('#');
    Char buffer[64];
    for (Char& x : buffer) {
        x = untouched;
    }
    ASSERT_LT(c.count, sizeof buffer / sizeof buffer[0]);
    EXPECT_EQ(c.call(buffer, c.count), c.result);
    EXPECT_EQ(std::basic_string<Char>(buffer, c.stored.size()), c.stored);
    size_t next = c.stored.size();
    bool terminated = c.result >= 0 && static_cast<size_t>(c.result) < c.count;
    EXPECT_EQ(buffer[next], terminated ? Char(0) : untouched);
    if (terminated) {
        EXPECT_EQ(buffer[next + 1], untouched);
    }
}

#define NARROW(count, result, stored, ...)                                     \
    FormatCase<char>                                                           \
    {                                                                          \
#__VA_ARGS__, count, result, stored,                                   \
            [](char* b, size_t n) { return via_vsnprintf(b, n, __VA_ARGS__); } \
    }
#define WIDE(count, result, stored, ...)                                      \
    FormatCase<WCHAR>                                                         \
    {                                                                         \
#__VA_ARGS__, count, result, stored,                                  \
            [](WCHAR * b, size_t n) { return _snwprintf(b, n, __VA_ARGS__); } \
    }

TEST(Crt, NarrowFormatting)
{
    const FormatCase<char> cases[] = {
        // Buffer boundaries.
        NARROW(8, 3, "abc", "abc"),
        NARROW(4, 4, "abcd", "abcd"),
        NARROW(4, -1, "abcd", "abcde"),
        NARROW(3, -1, "ab-", "ab-%d", 42),
        NARROW(0, 0, "", ""),
        NARROW(0, -1, "", "a"),
        NARROW(8, -1, "        ", "%2147483647d", 1),
        NARROW(8, -1, "        ", "%99999999999999999999999d", 1),
        NARROW(8, -1, "abcdefgh", "%.99999999999999999999999s", "abcdefghij"),
        // Integers, flags, width and precision.
        NARROW(16, 3, "-42", "%d", -42),
        NARROW(16, 5, "   42", "%5d", 42),
        NARROW(16, 6, "42   |", "%-5d|", 42),
        NARROW(16, 5, "-0042", "%05d", -42),
        NARROW(16, 2, "+5", "%+d", 5),
        NARROW(16, 2, " 5", "% i", 5),
        NARROW(16, 5, "  007", "%5.3d", 7),
        NARROW(16, 0, "", "%.0d", 0),
        NARROW(16, 4, "   7", "%*d", 4, 7),
        NARROW(16, 5, "7   |", "%*d|", -4, 7),
        NARROW(16, 1, "7", "%.*d", -1, 7),
        NARROW(16, 11, "-2147483648", "%d", INT32_MIN),
        NARROW(16, 10, "4294967295", "%u", 0xFFFFFFFFu),
        // "l" is 32 bits on the platform, h is 16.
        NARROW(16, 10, "4294967295", "%lu", ULONG(0xFFFFFFFFu)),
        NARROW(16, 2, "-1", "%ld", LONG(-1)),
        NARROW(16, 2, "-1", "%hd", 0xFFFF),
        NARROW(16, 1, "5", "%hu", 0x10005),
        NARROW(32, 20, "-9223372036854775808", "%I64d", INT64_MIN),
        NARROW(32, 20, "18446744073709551615", "%llu", UINT64_MAX),
        NARROW(32, 11, "123456789ab", "%I64x", 0x123456789abull),
        // Other bases.
        NARROW(16, 5, "ff FF", "%x %X", 255, 255),
        NARROW(16, 4, "0xff", "%#x", 255),
        NARROW(16, 1, "0", "%#x", 0),
        NARROW(16, 3, "010", "%#o", 8),
        NARROW(16, 8, "0000BEEF", "%08X", 0xBEEF),
        NARROW(16, 10, "0x000000ff", "%#010x", 255),
        NARROW(16, 10, "c0000034  ", "%-10x", 0xC0000034u),
        // Characters and strings: %s narrow here, %S wide.
        NARROW(16, 4, "A  A", "%c%3c", 'A', 'A'),
        NARROW(16, 3, "%d%", "%%d%%"),
        NARROW(16, 7, "[   ab]", "[%5s]", "ab"),
        NARROW(16, 7, "[ab   ]", "[%-5s]", "ab"),
        NARROW(16, 2, "he", "%.2s", "hello"),
        NARROW(16, 6, "(null)", "%s", static_cast<const char*>(nullptr)),
        NARROW(16, 9, "wide wide", "%S %ls", u"wide", u"wide"),
        NARROW(16, 9, "wide wide", "%ws %hs", u"wide", "wide"),
        NARROW(16, 2, "?e", "%S", u"\u20ACe"),
        NARROW(16, 16, "0000000000001234", "%p", reinterpret_cast<void*>(0x1234)),
        // Conversions the runtime does not know are copied; a format that
        // ends inside a conversion stops there.
        NARROW(16, 4, "%f 1", "%f %d", 1),
        NARROW(16, 3, "abc", "abc%"),
        NARROW(16, 3, "abc", "abc%-08"),
    };
    for (const auto& c : cases) {
        check_case(c);
    }
}

TEST(Crt, SnprintfAgreesWithVsnprintf)
{
    char buffer[8];
    EXPECT_EQ(_snprintf(buffer, 4, "%s", "abcd"), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(_snprintf(buffer, sizeof buffer, "%03d", 7), 3);
    EXPECT_STREQ(buffer, "007");
}

TEST(Crt, WideFormatting)
{
    const FormatCase<WCHAR> cases[] = {
        WIDE(8, 3, u"abc", u"abc"),
        WIDE(4, 4, u"abcd", u"abcd"),
        WIDE(4, -1, u"abcd", u"abcde"),
        // %s is wide here, %S and %hs narrow.
        WIDE(16, 9, u"wide thin", u"%s %S", u"wide", "thin"),
        WIDE(16, 9, u"thin wide", u"%hs %ls", "thin", u"wide"),
        WIDE(16, 3, u"\u20AC\u00E9x", u"%c%c%C", u'\u20AC', u'\u00E9', 'x'),
        WIDE(16, 6, u"(null)", u"%s", static_cast<const WCHAR*>(nullptr)),
        WIDE(16, 5, u"  -07", u"%5.2d", -7),
        // Not a conversion, though its low byte is 'd': copied, no argument.
        WIDE(16, 2, u"%\u0164", u"%\u0164"),
        WIDE(48, 44, u"\\SystemRoot\\security\\logs\\korvel20040307.log",
             u"%s\\korvel%04d%02d%02d.log", u"\\SystemRoot\\security\\logs", 2004, 3, 7),
        WIDE(44, 44, u"\\SystemRoot\\security\\logs\\korvel20040307.log",
             u"%s\\korvel%04d%02d%02d.log", u"\\SystemRoot\\security\\logs", 2004, 3, 7),
        WIDE(43, -1, u"\\SystemRoot\\security\\logs\\korvel20040307.lo",
             u"%s\\korvel%04d%02d%02d.log", u"\\SystemRoot\\security\\logs", 2004, 3, 7),
    };
    for (const auto& c : cases) {
        check_case(c);
    }
}

TEST(Crt, HostRoutinesKeepTheirMeaning)
{
    char buffer[8];
    EXPECT_EQ(sprintf(buffer, "%s\t%u", "SKIP", 3u), 6);
    EXPECT_EQ(strlen(buffer), 6u);
    char slot[4] = {'x', 'x', 'x', 'x'};
    strncpy(slot, "ab", sizeof slot);
    EXPECT_EQ(std::string(slot, 4), std::string("ab\0\0", 4));
    // A source that fills the count gets no terminator.
    char full[5] = {'x', 'x', 'x', 'x', 'x'};
    strncpy_unseen(full, "abcdef", 4);
    EXPECT_EQ(std::string(full, 5), "abcdx");
}

TEST(Rtl, InitUnicodeString)
{
    struct Case {
        PCWSTR source;
        USHORT length;
        USHORT maximum;
    } cases[] = {
        {nullptr, 0, 0},
        {u"", 0, 2},
        {u"abc", 6, 8},
        {u"\\SystemRoot\\security\\logs", 50, 52},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s{1, 1, nullptr};
        RtlInitUnicodeString(&s, c.source);
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximum);
        EXPECT_EQ(s.Buffer, c.source);
    }

    // A source longer than a USHORT can count is cut, not wrapped.
    std::u16string huge(40000, u'x');
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, huge.c_str());
    EXPECT_EQ(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
}

TEST(Rtl, WideConversions)
{
    WCHAR text[] = u"ab\u00E9\u20AC\U0001D11E";
    UNICODE_STRING s{6, 6, text};  // counted: only "ab\u00E9"
    EXPECT_EQ(platform::detail::to_u16(&s), u"ab\u00E9");
    EXPECT_EQ(platform::detail::to_u16(nullptr), u"");

    EXPECT_EQ(platform::detail::to_utf8(text), "ab\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
    // A lone surrogate has no UTF-8 form and becomes U+FFFD.
    EXPECT_EQ(platform::detail::to_utf8(std::u16string(1, char16_t(0xD800)) + u"a"), "\xEF\xBF\xBD"
                                                                                     "a");
}

}  // namespace
