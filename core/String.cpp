// String helpers. Format is a small printf of our own rather than vswprintf:
// WCHAR is 16-bit here while the C library's wide printf works on 32-bit
// wchar_t, and the platform's wide conversions (%s for WCHAR strings, %hs for
// char strings) differ from C's anyway. Numbers are still rendered by
// snprintf, one conversion at a time, from a format we rebuild and check.
#include "core/String.h"

#include <cstdio>
#include <cstring>

#include "platform/win32/Unicode.h"

namespace {

// Widths and numeric precisions beyond this are clamped: a format can then
// never make us allocate without bound.
constexpr int kMaxWidth = 1 << 16;

enum class Length { None, Char, Short, Long, LongLong, Size, IntMax, PtrDiff, LongDouble, Wide };

// What one conversion asks for besides its letter: flags, width, precision
// and length prefix.
struct FieldFormat {
    bool leftAlign = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zeroPad = false;
    int width = 0;
    int precision = -1;  // -1: none given
    Length length = Length::None;
};

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// Reads a decimal number, saturating at kMaxWidth.
int ReadNumber(const WCHAR*& p)
{
    int value = 0;
    while (IsDigit(*p)) {
        if (value < kMaxWidth)
            value = value * 10 + (*p - u'0');
        ++p;
    }
    return value < kMaxWidth ? value : kMaxWidth;
}

void AppendNarrow(std::u16string& out, const std::string& text)
{
    // snprintf renders numbers in ASCII only.
    for (unsigned char c : text)
        out.push_back(static_cast<WCHAR>(c));
}

void AppendPadded(std::u16string& out, const FieldFormat& field, const WCHAR* text, size_t length)
{
    size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
    size_t pad = width > length ? width - length : 0;
    WCHAR fill = (field.zeroPad && !field.leftAlign) ? u'0' : u' ';
    if (!field.leftAlign)
        out.append(pad, fill);
    out.append(text, length);
    if (field.leftAlign)
        out.append(pad, u' ');
}

void AppendWideString(std::u16string& out, const FieldFormat& field, const WCHAR* text)
{
    if (!text)
        text = u"(null)";
    size_t length = 0;
    // Precision limits how far we read: the string need not be terminated
    // within it.
    while ((field.precision < 0 || length < static_cast<size_t>(field.precision)) && text[length])
        ++length;
    AppendPadded(out, field, text, length);
}

void AppendCharString(std::u16string& out, const FieldFormat& field, const char* text)
{
    if (!text)
        text = "(null)";
    size_t length = 0;
    while ((field.precision < 0 || length < static_cast<size_t>(field.precision)) && text[length])
        ++length;
    std::u16string wide = TarnFromUtf8(std::string(text, length));
    AppendPadded(out, field, wide.data(), wide.size());
}

// Rebuilds one numeric conversion for snprintf from checked parts only.
std::string NarrowFormat(const FieldFormat& field, bool allowAlternate, bool allowSign, bool allowPrecision,
                         const char* lengthPrefix, char conversion)
{
    std::string f = "%";
    if (field.leftAlign)
        f += '-';
    if (allowSign && field.plus)
        f += '+';
    if (allowSign && field.space)
        f += ' ';
    if (allowAlternate && field.alternate)
        f += '#';
    if (field.zeroPad)
        f += '0';
    if (field.width > 0)
        f += std::to_string(field.width);
    if (allowPrecision && field.precision >= 0)
        f += '.' + std::to_string(field.precision < kMaxWidth ? field.precision : kMaxWidth);
    f += lengthPrefix;
    f += conversion;
    return f;
}

template <typename T>
void AppendNumber(std::u16string& out, const std::string& format, T value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int needed = std::snprintf(nullptr, 0, format.c_str(), value);
    if (needed <= 0)
        return;
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), format.c_str(), value);
#pragma GCC diagnostic pop
    text.resize(static_cast<size_t>(needed));
    AppendNarrow(out, text);
}

long long SignedArgument(Length length, va_list& arguments)
{
    switch (length) {
    case Length::Char:
        return static_cast<signed char>(va_arg(arguments, int));
    case Length::Short:
        return static_cast<short>(va_arg(arguments, int));
    case Length::LongLong:
        return va_arg(arguments, long long);
    case Length::Size:
    case Length::PtrDiff:
        return static_cast<long long>(va_arg(arguments, ptrdiff_t));
    case Length::IntMax:
        return static_cast<long long>(va_arg(arguments, intmax_t));
    default:  // none and l: 32 bits
        return va_arg(arguments, int);
    }
}

unsigned long long UnsignedArgument(Length length, va_list& arguments)
{
    switch (length) {
    case Length::Char:
        return static_cast<unsigned char>(va_arg(arguments, unsigned int));
    case Length::Short:
        return static_cast<unsigned short>(va_arg(arguments, unsigned int));
    case Length::LongLong:
        return va_arg(arguments, unsigned long long);
    case Length::Size:
    case Length::PtrDiff:
        return static_cast<unsigned long long>(va_arg(arguments, size_t));
    case Length::IntMax:
        return static_cast<unsigned long long>(va_arg(arguments, uintmax_t));
    default:
        return va_arg(arguments, unsigned int);
    }
}

// Parses the length prefix at p; false when it is not one we know.
bool ReadLength(const WCHAR*& p, Length& length)
{
    switch (*p) {
    case u'h':
        ++p;
        if (*p == u'h') {
            ++p;
            length = Length::Char;
        } else {
            length = Length::Short;
        }
        return true;
    case u'l':
        ++p;
        if (*p == u'l') {
            ++p;
            length = Length::LongLong;
        } else {
            length = Length::Long;
        }
        return true;
    case u'L':
        ++p;
        length = Length::LongDouble;
        return true;
    case u'z':
        ++p;
        length = Length::Size;
        return true;
    case u'j':
        ++p;
        length = Length::IntMax;
        return true;
    case u't':
        ++p;
        length = Length::PtrDiff;
        return true;
    case u'w':
        ++p;
        length = Length::Wide;
        return true;
    case u'I':
        if (p[1] == u'6' && p[2] == u'4') {
            p += 3;
            length = Length::LongLong;
        } else if (p[1] == u'3' && p[2] == u'2') {
            p += 3;
            length = Length::None;
        } else {
            ++p;
            length = Length::Size;
        }
        return true;
    default:
        return true;
    }
}

// Formats one conversion starting after '%'. Returns false when the
// conversion is not understood; nothing was appended then.
bool FormatOne(std::u16string& out, const WCHAR*& p, va_list& arguments)
{
    FieldFormat field;
    for (;; ++p) {
        if (*p == u'-')
            field.leftAlign = true;
        else if (*p == u'+')
            field.plus = true;
        else if (*p == u' ')
            field.space = true;
        else if (*p == u'#')
            field.alternate = true;
        else if (*p == u'0')
            field.zeroPad = true;
        else
            break;
    }
    if (*p == u'*') {
        ++p;
        int width = va_arg(arguments, int);
        if (width < 0) {
            field.leftAlign = true;
            width = width == INT32_MIN ? kMaxWidth : -width;
        }
        field.width = width < kMaxWidth ? width : kMaxWidth;
    } else {
        field.width = ReadNumber(p);
    }
    if (*p == u'.') {
        ++p;
        if (*p == u'*') {
            ++p;
            int precision = va_arg(arguments, int);
            field.precision = precision < 0 ? -1 : precision;
        } else {
            field.precision = ReadNumber(p);
        }
    }
    ReadLength(p, field.length);

    const WCHAR conversion = *p;
    switch (conversion) {
    case u'd':
    case u'i': {
        AppendNumber(out, NarrowFormat(field, false, true, true, "ll", 'd'), SignedArgument(field.length, arguments));
        break;
    }
    case u'u':
    case u'o':
    case u'x':
    case u'X': {
        char c = static_cast<char>(conversion);
        AppendNumber(out, NarrowFormat(field, c != 'u', false, true, "ll", c), UnsignedArgument(field.length, arguments));
        break;
    }
    case u'e':
    case u'E':
    case u'f':
    case u'F':
    case u'g':
    case u'G':
    case u'a':
    case u'A': {
        char c = static_cast<char>(conversion);
        if (field.length == Length::LongDouble)
            AppendNumber(out, NarrowFormat(field, true, true, true, "L", c), va_arg(arguments, long double));
        else
            AppendNumber(out, NarrowFormat(field, true, true, true, "", c), va_arg(arguments, double));
        break;
    }
    case u'p': {
        FieldFormat pointer = field;
        pointer.zeroPad = false;
        AppendNumber(out, NarrowFormat(pointer, false, false, false, "", 'p'), va_arg(arguments, void*));
        break;
    }
    case u'c':
    case u'C': {
        // In the platform's wide printf %c is a WCHAR and %C a char; h and l
        // pick char and WCHAR explicitly.
        bool narrow = field.length == Length::Short || (conversion == u'C' && field.length != Length::Long &&
                                                       field.length != Length::Wide);
        int value = va_arg(arguments, int);
        FieldFormat padding = field;
        padding.precision = -1;
        if (narrow) {
            char c = static_cast<char>(value);
            AppendCharString(out, padding, std::string(1, c).c_str());
        } else {
            WCHAR c = static_cast<WCHAR>(value);
            AppendPadded(out, padding, &c, 1);
        }
        break;
    }
    case u's':
    case u'S': {
        bool narrow = field.length == Length::Short || (conversion == u'S' && field.length != Length::Long &&
                                                       field.length != Length::Wide);
        if (narrow)
            AppendCharString(out, field, va_arg(arguments, const char*));
        else
            AppendWideString(out, field, va_arg(arguments, const WCHAR*));
        break;
    }
    default:
        return false;
    }
    ++p;
    return true;
}

}  // namespace

String String::Left(size_t n) const
{
    return String(substr(0, n < size() ? n : size()));
}

String& String::Format(const WCHAR* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    FormatV(format, arguments);
    va_end(arguments);
    return *this;
}

String& String::FormatV(const WCHAR* format, va_list arguments)
{
    // Built aside and swapped in at the end, since an argument may point into
    // this string's own buffer.
    std::u16string out;
    if (format) {
        va_list args;
        va_copy(args, arguments);
        const WCHAR* p = format;
        while (*p) {
            if (*p != u'%') {
                out.push_back(*p++);
                continue;
            }
            const WCHAR* start = p++;
            if (*p == u'%') {
                out.push_back(u'%');
                ++p;
                continue;
            }
            if (!FormatOne(out, p, args)) {
                // Copy the conversion as written, including the character
                // that made it unknown (unless the format ended there).
                if (*p)
                    ++p;
                out.append(start, static_cast<size_t>(p - start));
            }
        }
        va_end(args);
    }
    std::u16string::operator=(std::move(out));
    return *this;
}

std::string String::ToUtf8() const
{
    return TarnToUtf8(*this);
}
