// String: construction, Left and the printf-style Format.
#include "core/String.h"

#include <climits>
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

namespace {

std::string Narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// One row of the table. The call is wrapped in a function because the printf arguments differ in
// number and type from row to row; it runs in the test body, not when the table is built. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FormatCase {
    const char* name;
    std::function<String()> format;
    std::u16string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase. Without it a parameter would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class StringFormat : public testing::TestWithParam<FormatCase> {};

// Runs once for each row. For example, the Short row passes values too big for their length
// modifiers: 70000 as %hd keeps 16 bits, 70000 - 65536 = 4464, and 300 as %hhu keeps 8 bits, 300 -
// 256 = 44.
TEST_P(StringFormat, ProducesExpectedText)
{
    String result = GetParam().format();
    EXPECT_EQ(result, GetParam().expected) << "got \"" << Narrow(result) << "\"";
}

// clang-format off
const FormatCase kFormatCases[] = {
    // The split-file suffix: two digits at least, more when needed.
    {"SplitSuffix1", [] { return String().Format(u"-%02d", 1); }, u"-01"},
    {"SplitSuffix99", [] { return String().Format(u"-%02d", 99); }, u"-99"},
    {"SplitSuffix100", [] { return String().Format(u"-%02d", 100); }, u"-100"},
    {"Signed", [] { return String().Format(u"%d|%i", -5, 12); }, u"-5|12"},
    {"IntMin", [] { return String().Format(u"%d", INT_MIN); }, u"-2147483648"},
    {"UnsignedMax", [] { return String().Format(u"%u", 4294967295u); }, u"4294967295"},
    {"Hex", [] { return String().Format(u"%x %X %08X %#x", 255u, 0xABCDEFu, 0xBEEFu, 255u); }, u"ff ABCDEF 0000BEEF 0xff"},
    {"Octal", [] { return String().Format(u"%o", 8u); }, u"10"},
    {"WidthAndAlign", [] { return String().Format(u"[%5d][%-5d][%+d][% d]", 42, 42, 3, 3); }, u"[   42][42   ][+3][ 3]"},
    {"Precision", [] { return String().Format(u"%.3d|%6.3d", 7, -7); }, u"007|  -007"},
    {"StarWidthPrecision", [] { return String().Format(u"[%*d][%-*d][%.*s]", 4, 7, 3, 1, 2, u"abc"); }, u"[   7][1  ][ab]"},
    {"NegativeStarWidthLeftAligns", [] { return String().Format(u"[%*d]", -3, 5); }, u"[5  ]"},
    {"Long32", [] { return String().Format(u"%ld %lu", (LONG)-7, (DWORD)4000000000u); }, u"-7 4000000000"},
    {"LongLong", [] { return String().Format(u"%lld %llu", (long long)INT64_MIN, (unsigned long long)UINT64_MAX); },
     u"-9223372036854775808 18446744073709551615"},
    {"I64", [] { return String().Format(u"%I64d %I64X", (LONGLONG)1 << 40, (ULONGLONG)0xFFFFFFFFFULL); }, u"1099511627776 FFFFFFFFF"},
    {"Short", [] { return String().Format(u"%hd %hhu", 70000, 300); }, u"4464 44"},
    {"SizeT", [] { return String().Format(u"%zu", (size_t)123456789012ULL); }, u"123456789012"},
    {"WideString", [] { return String().Format(u"%s/%ls", u"rec", u"take"); }, u"rec/take"},
    {"NarrowString", [] { return String().Format(u"%hs-%S", "narrow", "too"); }, u"narrow-too"},
    {"NarrowUtf8", [] { return String().Format(u"%hs", "caf\xc3\xa9"); }, u"caf\u00e9"},
    {"NullStrings", [] { return String().Format(u"%s %hs", (const WCHAR*)nullptr, (const char*)nullptr); }, u"(null) (null)"},
    {"StringWidth", [] { return String().Format(u"[%6s][%-6s][%.2hs]", u"ab", u"ab", "xyz"); }, u"[    ab][ab    ][xy]"},
    {"Chars", [] { return String().Format(u"%c%hc%3c", (int)u'\u00e9', 'n', (int)u'x'); }, u"\u00e9n  x"},
    {"Percent", [] { return String().Format(u"100%% %d%%", 5); }, u"100% 5%"},
    {"Floats", [] { return String().Format(u"%.2f %g %e", 3.14159, 0.5, 1500.0); }, u"3.14 0.5 1.500000e+03"},
    {"UnknownCopiedLiterally", [] { return String().Format(u"%q %d %y", 5); }, u"%q 5 %y"},
    {"NeverWritesThroughPercentN", [] { return String().Format(u"a%nb"); }, u"a%nb"},
    {"TrailingPercent", [] { return String().Format(u"abc%"); }, u"abc%"},
    {"TruncatedConversion", [] { return String().Format(u"abc%5"); }, u"abc%5"},
    {"NoConversions", [] { return String().Format(u"plain text"); }, u"plain text"},
    {"NullFormat", [] { return String(u"old").Format(nullptr); }, u""},
    {"ReplacesContent", [] { return String(u"previous content").Format(u"%d", 1); }, u"1"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, StringFormat, testing::ValuesIn(kFormatCases),
                         [](const testing::TestParamInfo<FormatCase>& param) { return std::string(param.param.name); });

TEST(StringFormatEdges, ArgumentsMayBeTheStringItself)
{
    String s(u"abc");
    // Both arguments point into the buffer of s, so Format has to finish reading them before it
    // overwrites or releases that buffer.
    s.Format(u"%s-%s", s.c_str(), s.c_str());
    EXPECT_EQ(s, u"abc-abc");
}

TEST(StringFormatEdges, HugeWidthIsClampedNotAllocated)
{
    String s;
    s.Format(u"%999999999d", 1);
    // The check sets an upper bound and not an exact length. Unclamped, the width would need about
    // 2 GB of 16-bit units.
    EXPECT_LE(s.size(), 65536u);
    // Stops the test here if the result is empty, since back() on an empty string is undefined.
    ASSERT_FALSE(s.empty());
    // Padding goes on the left, so a final '1' shows that the clamp shortened the padding and kept
    // the digit.
    EXPECT_EQ(s.back(), u'1');
    // For strings a precision is only a maximum: the five characters come out whole, with no
    // padding.
    s.Format(u"%.999999999s", u"short");
    EXPECT_EQ(s, u"short");
}

TEST(StringFormatEdges, StringPrecisionDoesNotReadPastIt)
{
    // Only the first three characters are readable as far as the format is
    // concerned: no terminator follows them.
    const WCHAR unterminated[3] = {u'a', u'b', u'c'};
    String s;
    // The precision has to limit the search for the end of the string as well as the copy;
    // measuring the full length first would read beyond the array.
    s.Format(u"%.3s", unterminated);
    EXPECT_EQ(s, u"abc");
}

TEST(StringBasics, ConstructionAndAssignment)
{
    EXPECT_TRUE(String(static_cast<const WCHAR*>(nullptr)).empty());
    EXPECT_TRUE(String().empty());
    std::u16string standard(u"standard");
    String fromStandard(standard);
    EXPECT_EQ(fromStandard, u"standard");
    String copy(fromStandard);
    EXPECT_EQ(copy, fromStandard);
    // The string still holds "standard" here, so the empty result shows that assigning null drops
    // the old content.
    copy = static_cast<const WCHAR*>(nullptr);
    EXPECT_TRUE(copy.empty());
    copy = u"x";
    // The right side reads the old value "x" before the assignment replaces it.
    copy = copy + String(u"y") + u".avi";
    EXPECT_EQ(copy, u"xy.avi");
    // U+00E9 is one UTF-16 unit but two UTF-8 bytes, C3 A9.
    EXPECT_EQ(String(u"caf\u00e9").ToUtf8(), "caf\xc3\xa9");
}

TEST(StringBasics, Left)
{
    // Counts below, equal to and above the length, and zero. A count beyond the end gives the
    // whole text, and npos, the largest size_t, must do so without overflowing.
    struct {
        const char16_t* text;
        size_t n;
        const char16_t* expected;
    } const cases[] = {
        {u"/home/rec", 3, u"/ho"}, {u"ab", 3, u"ab"},           {u"", 3, u""},
        {u"abc", 0, u""},          {u"abc", String::npos, u"abc"}, {u"abc", 3, u"abc"},
    };
    // EXPECT lets the loop go on after a mismatch, so the message carries the text and count to
    // identify the row.
    for (const auto& c : cases)
        EXPECT_EQ(String(c.text).Left(c.n), c.expected) << Narrow(c.text) << " n=" << c.n;
}

}  // namespace
