// crt.cpp: the kernel's counted formatting routines.
//
// The kernel's counted formatting routines, with the platform's rules rather
// than the host's: "l" is 32 bits, %s follows the width of the routine, %S
// takes the other width, and a full or overflowing buffer gets no
// terminator. The host's vsnprintf differs on each point, so the formatter
// is our own.
#include "platform/kernel/nt_host.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

// Counts every character the format produces and stores those that fit.
template <typename Char>
struct Sink {
    Char* buffer;
    size_t count;
    size_t produced = 0;

    void put(Char c)
    {
        if (produced < count) {
            buffer[produced] = c;
        }
        ++produced;
    }
    void repeat(Char c, size_t n)
    {
        // Clipped to the room left, so that a huge width costs nothing.
        size_t room = produced < count ? count - produced : 0;
        for (size_t i = 0; i < n && i < room; ++i) {
            buffer[produced + i] = c;
        }
        produced += n;
    }
};

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    size_t width = 0;
    bool has_precision = false;
    size_t precision = 0;
};

enum class Size { normal, h, l, ll, i64, ptr };

// A counted text of either width, converted into the sink's width: a byte
// widens as Latin-1, a wide character that has no byte becomes '?'.
template <typename Char, typename From>
void put_text(Sink<Char>& sink, const Spec& spec, const From* text)
{
    static const char null_text[] = "(null)";
    size_t length = 0;
    size_t limit = spec.has_precision ? spec.precision : SIZE_MAX;
    if (text == nullptr) {
        length = sizeof(null_text) - 1 < limit ? sizeof(null_text) - 1 : limit;
    } else {
        while (length < limit && text[length] != 0) {
            ++length;
        }
    }
    size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left) {
        sink.repeat(Char(' '), pad);
    }
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = text == nullptr
                         ? static_cast<unsigned char>(null_text[i])
                         : static_cast<uint32_t>(static_cast<std::make_unsigned_t<From>>(text[i]));
        if (sizeof(Char) == 1 && c > 0xFF) {
            c = '?';
        }
        sink.put(static_cast<Char>(c));
    }
    if (spec.left) {
        sink.repeat(Char(' '), pad);
    }
}

template <typename Char>
void put_number(Sink<Char>& sink, const Spec& spec, uint64_t magnitude, bool negative,
                bool is_signed, unsigned base, bool upper, bool is_pointer)
{
    const char* digits_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[32];
    size_t ndigits = 0;
    while (magnitude != 0) {
        digits[ndigits++] = digits_set[magnitude % base];
        magnitude /= base;
    }
    size_t min_digits = spec.has_precision ? spec.precision : 1;
    if (is_pointer) {
        min_digits = 2 * sizeof(void*);
    }

    char prefix[2];
    size_t nprefix = 0;
    if (negative) {
        prefix[nprefix++] = '-';
    } else if (is_signed && spec.plus) {
        prefix[nprefix++] = '+';
    } else if (is_signed && spec.space) {
        prefix[nprefix++] = ' ';
    }
    if (spec.alternate && base == 16 && ndigits != 0) {
        prefix[nprefix++] = '0';
        prefix[nprefix++] = upper ? 'X' : 'x';
    } else if (spec.alternate && base == 8 && min_digits <= ndigits) {
        min_digits = ndigits + 1;  // the leading zero is one of the digits
    }

    size_t zeros = min_digits > ndigits ? min_digits - ndigits : 0;
    size_t body = nprefix + zeros + ndigits;
    size_t pad = spec.width > body ? spec.width - body : 0;
    bool pad_with_zeros = spec.zero && !spec.left && !spec.has_precision;
    if (pad_with_zeros) {
        zeros += pad;
        pad = 0;
    }
    if (!spec.left) {
        sink.repeat(Char(' '), pad);
    }
    for (size_t i = 0; i < nprefix; ++i) {
        sink.put(Char(prefix[i]));
    }
    sink.repeat(Char('0'), zeros);
    while (ndigits != 0) {
        sink.put(Char(digits[--ndigits]));
    }
    if (spec.left) {
        sink.repeat(Char(' '), pad);
    }
}

// Widths and precisions saturate at INT_MAX, which no buffer reaches, so
// that the count of characters produced cannot wrap.
size_t parse_digit(size_t so_far, int digit)
{
    size_t next = so_far * 10 + static_cast<size_t>(digit);
    return so_far > INT_MAX / 10 || next > INT_MAX ? INT_MAX : next;
}

size_t clamp_to_size(int value)
{
    return value < 0 ? 0 : static_cast<size_t>(value);
}

template <typename Char>
const Char* parse_flags(const Char* p, Spec* spec)
{
    for (;; ++p) {
        if (*p == Char('-')) {
            spec->left = true;
        } else if (*p == Char('+')) {
            spec->plus = true;
        } else if (*p == Char(' ')) {
            spec->space = true;
        } else if (*p == Char('#')) {
            spec->alternate = true;
        } else if (*p == Char('0')) {
            spec->zero = true;
        } else {
            return p;
        }
    }
}

// Digits, or '*' for an int argument; a negative one means '-' and its
// magnitude.
template <typename Char>
const Char* parse_width(const Char* p, va_list* ap, Spec* spec)
{
    if (*p == Char('*')) {
        int w = va_arg(*ap, int);
        if (w < 0) {
            spec->left = true;
            w = w == INT_MIN ? INT_MAX : -w;
        }
        spec->width = clamp_to_size(w);
        return p + 1;
    }
    while (*p >= Char('0') && *p <= Char('9')) {
        spec->width = parse_digit(spec->width, *p++ - Char('0'));
    }
    return p;
}

template <typename Char>
const Char* parse_precision(const Char* p, va_list* ap, Spec* spec)
{
    if (*p != Char('.')) {
        return p;
    }
    ++p;
    spec->has_precision = true;
    if (*p == Char('*')) {
        int prec = va_arg(*ap, int);
        // A negative precision counts as none.
        spec->has_precision = prec >= 0;
        spec->precision = clamp_to_size(prec);
        return p + 1;
    }
    while (*p >= Char('0') && *p <= Char('9')) {
        spec->precision = parse_digit(spec->precision, *p++ - Char('0'));
    }
    return p;
}

// h, l, ll, w (as l), I64, I32 (as l) or I (pointer-sized).
template <typename Char>
const Char* parse_size(const Char* p, Size* size)
{
    *size = Size::normal;
    if (*p == Char('h')) {
        *size = Size::h;
        ++p;
    } else if (*p == Char('l')) {
        ++p;
        *size = Size::l;
        if (*p == Char('l')) {
            *size = Size::ll;
            ++p;
        }
    } else if (*p == Char('w')) {
        *size = Size::l;
        ++p;
    } else if (*p == Char('I')) {
        if (p[1] == Char('6') && p[2] == Char('4')) {
            *size = Size::i64;
            p += 3;
        } else if (p[1] == Char('3') && p[2] == Char('2')) {
            *size = Size::l;
            p += 3;
        } else {
            *size = Size::ptr;
            ++p;
        }
    }
    return p;
}

// The width of a text argument: h always narrow, l/w always wide,
// otherwise the routine's own width for lower case and the other width for
// upper case.
bool text_is_wide(Size size, bool upper, bool routine_wide)
{
    if (size == Size::h) {
        return false;
    }
    if (size == Size::l) {
        return true;
    }
    return upper ? !routine_wide : routine_wide;
}

template <typename Char>
void put_signed(Sink<Char>& sink, const Spec& spec, Size size, va_list* ap)
{
    int64_t v;
    if (size == Size::ll || size == Size::i64) {
        v = va_arg(*ap, long long);
    } else if (size == Size::ptr) {
        v = va_arg(*ap, intptr_t);
    } else {
        v = va_arg(*ap, int);
        if (size == Size::h) {
            v = static_cast<short>(v);
        }
    }
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    put_number(sink, spec, magnitude, v < 0, true, 10, false, false);
}

// %u, %o, %x and %X.
template <typename Char>
void put_unsigned(Sink<Char>& sink, const Spec& spec, Size size, Char conv, va_list* ap)
{
    uint64_t v;
    if (size == Size::ll || size == Size::i64) {
        v = va_arg(*ap, unsigned long long);
    } else if (size == Size::ptr) {
        v = va_arg(*ap, uintptr_t);
    } else {
        v = va_arg(*ap, unsigned int);
        if (size == Size::h) {
            v = static_cast<unsigned short>(v);
        }
    }
    unsigned base = conv == Char('u') ? 10 : conv == Char('o') ? 8 : 16;
    put_number(sink, spec, v, false, false, base, conv == Char('X'), false);
}

template <typename Char>
void put_pointer(Sink<Char>& sink, const Spec& spec, va_list* ap)
{
    Spec pointer_spec = spec;
    pointer_spec.alternate = false;
    pointer_spec.has_precision = false;
    auto v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
    put_number(sink, pointer_spec, v, false, false, 16, true, true);
}

// %c and %C: one character of either width.
template <typename Char>
void put_character(Sink<Char>& sink, const Spec& spec, Size size, bool upper, va_list* ap)
{
    unsigned int c = va_arg(*ap, unsigned int);
    c = text_is_wide(size, upper, sizeof(Char) != 1) ? (c & 0xFFFF) : (c & 0xFF);
    WCHAR text[2] = {static_cast<WCHAR>(c), 0};
    Spec char_spec = spec;
    char_spec.has_precision = false;
    if (c == 0) {
        // A NUL character is still one character of output.
        size_t pad = spec.width > 1 ? spec.width - 1 : 0;
        if (!spec.left) {
            sink.repeat(Char(' '), pad);
        }
        sink.put(Char(0));
        if (spec.left) {
            sink.repeat(Char(' '), pad);
        }
    } else {
        put_text(sink, char_spec, text);
    }
}

// Produces one conversion; false for a letter this runtime does not know,
// which takes no argument.
template <typename Char>
bool put_conversion(Sink<Char>& sink, const Spec& spec, Size size, Char conv, va_list* ap)
{
    // A wide character beyond ASCII is no conversion, whatever its low
    // byte says.
    char letter = static_cast<uint32_t>(conv) < 0x80 ? static_cast<char>(conv) : '\0';
    switch (letter) {
    case 'd':
    case 'i': put_signed(sink, spec, size, ap); return true;
    case 'u':
    case 'x':
    case 'X':
    case 'o': put_unsigned(sink, spec, size, conv, ap); return true;
    case 'p': put_pointer(sink, spec, ap); return true;
    case 'c':
    case 'C': put_character(sink, spec, size, conv == Char('C'), ap); return true;
    case 's':
    case 'S':
        if (text_is_wide(size, conv == Char('S'), sizeof(Char) != 1)) {
            put_text(sink, spec, va_arg(*ap, const WCHAR*));
        } else {
            put_text(sink, spec, va_arg(*ap, const char*));
        }
        return true;
    case '%': sink.put(Char('%')); return true;
    default: return false;
    }
}

template <typename Char>
int format(Char* buffer, size_t count, const Char* fmt, va_list args)
{
    Sink<Char> sink{buffer, count};
    va_list ap;
    va_copy(ap, args);

    for (const Char* p = fmt; *p != 0;) {
        if (*p != Char('%')) {
            sink.put(*p++);
            continue;
        }
        const Char* start = p++;
        Spec spec;
        Size size;
        p = parse_flags(p, &spec);
        p = parse_width(p, &ap, &spec);
        p = parse_precision(p, &ap, &spec);
        p = parse_size(p, &size);
        Char conv = *p;
        if (conv == 0) {
            break;  // a format that ends inside a conversion stops there
        }
        ++p;
        if (!put_conversion(sink, spec, size, conv, &ap)) {
            // Not a conversion this runtime knows (floating point has no
            // place in kernel code, %n is refused): it is copied as it
            // stands.
            for (const Char* q = start; q != p; ++q) {
                sink.put(*q);
            }
        }
    }
    va_end(ap);

    if (sink.produced < count) {
        buffer[sink.produced] = 0;
    }
    if (sink.produced > count || sink.produced > INT_MAX) {
        return -1;
    }
    return static_cast<int>(sink.produced);
}

}  // namespace

extern "C" int _vsnprintf(char* buffer, size_t count, const char* format_string, va_list args)
{
    return format(buffer, count, format_string, args);
}

extern "C" int _snprintf(char* buffer, size_t count, const char* format_string, ...)
{
    va_list args;
    va_start(args, format_string);
    int result = format(buffer, count, format_string, args);
    va_end(args);
    return result;
}

extern "C" int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format_string, ...)
{
    va_list args;
    va_start(args, format_string);
    int result = format(buffer, count, format_string, args);
    va_end(args);
    return result;
}
