// UTF-16 <-> UTF-8 conversion. Invalid input becomes U+FFFD, one replacement
// per maximal invalid subsequence, so a damaged name stays readable and the
// conversion never reads past the end it was given.
#include "platform/win32/Unicode.h"

#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// c must be a code point up to 0x10FFFF and no surrogate; nothing is checked here. TarnToUtf8
// replaces unpaired surrogates before it calls.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC gives 0xE2 0x82 0xAC. kReplacement takes this branch too, so one bad unit becomes
        // three bytes.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // The offset leaves 20 bits, ten for each half: U+1F600 becomes 0xF600, then 0xD83D and
        // 0xDE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

}  // namespace

std::string TarnToUtf8(const WCHAR* s, size_t length, bool* replaced)
{
    std::string out;
    bool bad = false;
    if (s) {
        out.reserve(length);
        for (size_t i = 0; i < length; ++i) {
            char32_t c = s[i];
            if (c >= 0xD800 && c <= 0xDBFF) {
                // The bound is tested before s[i + 1] is read, so a high surrogate at the very end
                // counts as unpaired. When the next unit is no low surrogate, it is not consumed
                // and gets its own turn.
                if (i + 1 < length && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
                    ++i;
                } else {
                    c = kReplacement;
                    bad = true;
                }
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                // The low half of a valid pair was skipped with its high half, so one met here
                // stands alone.
                c = kReplacement;
                bad = true;
            }
            AppendUtf8(out, c);
        }
    }
    if (replaced)
        *replaced = bad;
    return out;
}

std::u16string TarnFromUtf8(const char* s, size_t length, bool* replaced)
{
    std::u16string out;
    bool bad = false;
    if (s) {
        // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
        out.reserve(length);
        // Plain char may be signed; bytes from 0x80 up would then be negative and pass the ASCII
        // test below.
        const auto* p = reinterpret_cast<const unsigned char*>(s);
        size_t i = 0;
        while (i < length) {
            unsigned char b = p[i];
            if (b < 0x80) {
                out.push_back(b);
                ++i;
                continue;
            }
            // The lead byte gives the length and the range the second byte
            // must fall in (this rules out overlong forms, surrogates and
            // values past U+10FFFF).
            size_t need;
            // Example: in ED A0 80 (an encoded surrogate) A0 is above hi, so ED is replaced alone,
            // then A0 and 80 each as stray bytes, three replacements in all.
            unsigned char lo = 0x80, hi = 0xBF;
            char32_t c;
            if (b >= 0xC2 && b <= 0xDF) {
                need = 1;
                c = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need = 2;
                c = b & 0x0F;
                if (b == 0xE0)
                    lo = 0xA0;
                else if (b == 0xED)
                    hi = 0x9F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                need = 3;
                c = b & 0x07;
                if (b == 0xF0)
                    lo = 0x90;
                else if (b == 0xF4)
                    hi = 0x8F;
            } else {
                // Bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
                out.push_back(static_cast<char16_t>(kReplacement));
                bad = true;
                ++i;
                continue;
            }
            // j passes need only when all continuation bytes were good; the test after the loop
            // relies on that.
            size_t j = 1;
            for (; j <= need; ++j) {
                if (i + j >= length)
                    break;
                unsigned char t = p[i + j];
                unsigned char tlo = j == 1 ? lo : 0x80;
                unsigned char thi = j == 1 ? hi : 0xBF;
                if (t < tlo || t > thi)
                    break;
                c = (c << 6) | (t & 0x3F);
            }
            if (j <= need) {
                // Truncated or broken: the bytes taken so far are one error.
                out.push_back(static_cast<char16_t>(kReplacement));
                bad = true;
                // The byte that broke the sequence is not skipped, since it may start a character:
                // E2 82 41 gives U+FFFD, then 'A'. j is at least 1, so the loop moves on.
                i += j;
                continue;
            }
            AppendUtf16(out, c);
            i += need + 1;
        }
    }
    if (replaced)
        *replaced = bad;
    return out;
}

std::string TarnToUtf8(const WCHAR* s)
{
    // The null test must come first, because length() reads through the pointer.
    return s ? TarnToUtf8(s, std::char_traits<WCHAR>::length(s), nullptr) : std::string();
}

std::string TarnToUtf8(const std::u16string& s)
{
    // Goes by size(), so embedded zeros are kept, unlike in the pointer form.
    return TarnToUtf8(s.data(), s.size(), nullptr);
}

std::u16string TarnFromUtf8(const char* s)
{
    return s ? TarnFromUtf8(s, std::strlen(s), nullptr) : std::u16string();
}

std::u16string TarnFromUtf8(const std::string& s)
{
    return TarnFromUtf8(s.data(), s.size(), nullptr);
}
