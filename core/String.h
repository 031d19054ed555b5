// A string of 16-bit characters: the standard wide string with the few
// helpers the module needs (Left, printf-style Format, UTF-8 for the rare
// narrow consumer).
//
// Any thread; one String is used by one thread at a time, as any std string.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win32/WinTypes.h"

class String : public std::u16string {
public:
    String() = default;
    // NULL makes an empty string, so callers can pass optional names through.
    String(const WCHAR* text) : std::u16string(text ? text : u"") {}
    String(const WCHAR* text, size_t length) : std::u16string(text ? text : u"", text ? length : 0) {}
    String(const std::u16string& other) : std::u16string(other) {}
    String(std::u16string&& other) noexcept : std::u16string(std::move(other)) {}
    String(const String&) = default;
    String(String&&) noexcept = default;

    String& operator=(const String&) = default;
    String& operator=(String&&) noexcept = default;
    String& operator=(const std::u16string& other)
    {
        std::u16string::operator=(other);
        return *this;
    }
    String& operator=(std::u16string&& other) noexcept
    {
        std::u16string::operator=(std::move(other));
        return *this;
    }
    String& operator=(const WCHAR* text)
    {
        std::u16string::operator=(text ? text : u"");
        return *this;
    }

    // The first n characters, or the whole string when it is shorter.
    String Left(size_t n) const;

    // printf-style formatting, replacing the content. Conversions follow the
    // platform's wide printf: %s and %ls take a WCHAR string, %hs and %S a
    // char string (UTF-8), %c a WCHAR, %hc a char; %d %i %u %o %x %X with the
    // length prefixes hh h l ll I32 I64 z j t; %e %f %g %a; %p; %%. The l
    // prefix means 32 bits, as LONG and DWORD are on the platform. Arguments
    // may be this string's own buffer. A conversion that is not understood
    // (and %n, which would write through an argument) is copied literally.
    String& Format(const WCHAR* format, ...);
    String& FormatV(const WCHAR* format, va_list arguments);

    std::string ToUtf8() const;
};
