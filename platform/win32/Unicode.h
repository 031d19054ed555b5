// UTF-16 <-> UTF-8 at the file-system boundary.
//
// Paths and names travel as WCHAR (UTF-16) strings above this layer and
// become UTF-8 only where they meet the Linux system calls. Conversion never
// fails: an invalid sequence (an unpaired surrogate, a malformed or overlong
// UTF-8 sequence) becomes U+FFFD, and nothing is read past the given length or
// terminator. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32/WinTypes.h"

// A null pointer converts to the empty string.
TARN_API std::string TarnToUtf8(const WCHAR* s);
TARN_API std::string TarnToUtf8(const std::u16string& s);
TARN_API std::u16string TarnFromUtf8(const char* s);
TARN_API std::u16string TarnFromUtf8(const std::string& s);

// Counted forms (embedded zeros are converted like any other character).
// *replaced, when given, is set to whether any invalid sequence was replaced.
TARN_API std::string TarnToUtf8(const WCHAR* s, size_t length, bool* replaced);
TARN_API std::u16string TarnFromUtf8(const char* s, size_t length, bool* replaced);
