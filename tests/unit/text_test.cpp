// quote_text / quote_char (the %q of error texts and log values) and the
// number and switch parsers of the command line.
#include "pkg/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vexlo {
namespace {

// One table row: the raw input bytes and the exact text quote_text must return, surrounding double
// quotes included.
struct QuoteCase {
  std::string input;
  std::string quoted;
};

class QuoteTextTest : public ::testing::TestWithParam<QuoteCase> {};

// Comparing the whole string checks the quotes and every escape in one assertion.
TEST_P(QuoteTextTest, QuotesLikePercentQ) {
  EXPECT_EQ(quote_text(GetParam().input), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTextTest,
    ::testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"abc", R"("abc")"},
        QuoteCase{"with space", R"("with space")"}, QuoteCase{"a\"b", R"("a\"b")"},
        QuoteCase{"a\\b", R"("a\\b")"}, QuoteCase{"it's", R"("it's")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("\0", 1), R"("\x00")"}, QuoteCase{"\x1b[0m", R"("\x1b[0m")"},
        QuoteCase{"\x7f", R"("\x7f")"},
        // Printable Unicode passes through.
        QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""}, QuoteCase{"\xe2\x82\xac", "\"\xe2\x82\xac\""},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        // Non-printable runes: NBSP, soft hyphen, zero-width space, BOM, C1 control,
        // private use, a plane-14 format character.
        QuoteCase{"\xc2\xa0", R"("\u00a0")"}, QuoteCase{"\xc2\xad", R"("\u00ad")"},
        QuoteCase{"\xe2\x80\x8b", R"("\u200b")"}, QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"\xc2\x85", R"("\u0085")"}, QuoteCase{"\xee\x80\x80", R"("\ue000")"},
        QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        // Bytes that are not valid UTF-8, one \x each.
        QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"a\xc3", R"("a\xc3")"},
        QuoteCase{"\xc0\x80", R"("\xc0\x80")"},                 // overlong
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // above U+10FFFF
        QuoteCase{"\xe2\x82", R"("\xe2\x82")"},                 // cut off
        QuoteCase{"\x80x", R"("\x80x")"}));

// Unlike QuoteCase, the input here is a single code point rather than bytes.
struct CharCase {
  char32_t c;
  std::string quoted;
};

class QuoteCharTest : public ::testing::TestWithParam<CharCase> {};

// The quotes are single here, so the single quote is escaped and the double quote is not, the
// reverse of quote_text.
TEST_P(QuoteCharTest, QuotesInSingleQuotes) {
  EXPECT_EQ(quote_char(GetParam().c), GetParam().quoted);
}

// 0xC3 as a code point comes out as its two-byte UTF-8 encoding, whereas the byte 0xC3 in
// quote_text became \xc3. A surrogate or a value above the Unicode range is not a valid rune and
// yields the same three bytes that the text table passes through as printable.
INSTANTIATE_TEST_SUITE_P(Table, QuoteCharTest,
                         ::testing::Values(CharCase{U'x', "'x'"}, CharCase{U'\'', R"('\'')"},
                                           CharCase{U'"', R"('"')"}, CharCase{U'\\', R"('\\')"},
                                           CharCase{U'\n', R"('\n')"}, CharCase{0, R"('\x00')"},
                                           CharCase{0xC3, "'\xc3\x83'"},
                                           CharCase{0x200B, R"('\u200b')"},
                                           CharCase{0xD800, "'\xef\xbf\xbd'"},
                                           CharCase{0x110000, "'\xef\xbf\xbd'"}));

// The rows sit on boundaries: 0xA0 is not printable but 0xA1 is. The last valid code point is not
// printable, and a value beyond the range is plainly false rather than an error.
TEST(IsPrintable, FollowsUnicodeCategories) {
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'~'));
  EXPECT_FALSE(is_printable(U'\t'));
  EXPECT_FALSE(is_printable(0x7F));
  EXPECT_FALSE(is_printable(0xA0));
  EXPECT_TRUE(is_printable(0xA1));
  EXPECT_TRUE(is_printable(0x4E2D));  // CJK
  EXPECT_TRUE(is_printable(0x0301));  // combining mark
  EXPECT_FALSE(is_printable(0x2028)); // line separator
  EXPECT_TRUE(is_printable(0x1F600));
  EXPECT_FALSE(is_printable(0x10FFFF));
  EXPECT_FALSE(is_printable(0x110000));
}

// `value` is only compared when `error` is empty, and `error` is compared as the whole message
// text.
struct IntCase {
  std::string text;
  int base;
  std::int64_t value; // when error is empty
  std::string error;
};

class ParseIntTest : public ::testing::TestWithParam<IntCase> {};

// The ASSERT stops a case before it dereferences a result of the wrong kind.
TEST_P(ParseIntTest, ParsesOrFailsWithText) {
  const IntCase& c = GetParam();
  const auto got = parse_int64(c.text, c.base);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.value);
  } else {
    // The streamed `*got` is only evaluated when the assertion fails, that is when got holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// The negative limit is one larger in magnitude than the positive one, so both are tested
// separately.
constexpr auto int_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int_min = std::numeric_limits<std::int64_t>::min();

// With base 0 the prefix picks the base. For example, 0x2333 = 2·4096+3·256+3·16+3 = 9011, and
// 0o21463 = 2·4096+512+4·64+6·8+3 = 9011. A bare leading 0 means octal, so "010" is 8, and "09011"
// is a syntax error because 9 is not an octal digit. An underscore may only sit between digits or
// right after a prefix. Surrounding whitespace, including a trailing newline, is a syntax error.
// Overflow of either sign is reported as out of range, not as syntax. The input in every message
// is quoted the way quote_text does it.
INSTANTIATE_TEST_SUITE_P(
    Literal, ParseIntTest,
    ::testing::Values(IntCase{"9011", 0, 9011, ""}, IntCase{"0x2333", 0, 9011, ""},
                      IntCase{"0X2333", 0, 9011, ""}, IntCase{"010", 0, 8, ""},
                      IntCase{"0o21463", 0, 9011, ""}, IntCase{"0b10001100110011", 0, 9011, ""},
                      IntCase{"9_011", 0, 9011, ""}, IntCase{"0x_23_33", 0, 9011, ""},
                      IntCase{"0_10", 0, 8, ""}, IntCase{"0", 0, 0, ""}, IntCase{"-0", 0, 0, ""},
                      IntCase{"+65535", 0, 65535, ""}, IntCase{"-1", 0, -1, ""},
                      IntCase{"-0x10", 0, -16, ""}, IntCase{"9223372036854775807", 0, int_max, ""},
                      IntCase{"-9223372036854775808", 0, int_min, ""},
                      IntCase{"09011", 0, 0, R"(parsing "09011": invalid syntax)"},
                      IntCase{"abc", 0, 0, R"(parsing "abc": invalid syntax)"},
                      IntCase{"", 0, 0, R"(parsing "": invalid syntax)"},
                      IntCase{"-", 0, 0, R"(parsing "-": invalid syntax)"},
                      IntCase{"0x", 0, 0, R"(parsing "0x": invalid syntax)"},
                      IntCase{"+-1", 0, 0, R"(parsing "+-1": invalid syntax)"},
                      IntCase{" 1", 0, 0, R"(parsing " 1": invalid syntax)"},
                      IntCase{"1 ", 0, 0, R"(parsing "1 ": invalid syntax)"},
                      IntCase{"_1", 0, 0, R"(parsing "_1": invalid syntax)"},
                      IntCase{"1_", 0, 0, R"(parsing "1_": invalid syntax)"},
                      IntCase{"1__0", 0, 0, R"(parsing "1__0": invalid syntax)"},
                      IntCase{"0b2", 0, 0, R"(parsing "0b2": invalid syntax)"},
                      IntCase{"9223372036854775808", 0, 0,
                              R"(parsing "9223372036854775808": value out of range)"},
                      IntCase{"-9223372036854775809", 0, 0,
                              R"(parsing "-9223372036854775809": value out of range)"},
                      IntCase{"0xffffffffffffffffff", 0, 0,
                              R"(parsing "0xffffffffffffffffff": value out of range)"},
                      IntCase{"1\n", 0, 0, R"(parsing "1\n": invalid syntax)"}));

// With an explicit base 10, leading zeros are plain digits ("08080" gives 8080), and prefixes and
// underscores are both rejected.
INSTANTIATE_TEST_SUITE_P(
    Decimal, ParseIntTest,
    ::testing::Values(IntCase{"8080", 10, 8080, ""}, IntCase{"08080", 10, 8080, ""},
                      IntCase{"+80", 10, 80, ""}, IntCase{"-1", 10, -1, ""},
                      IntCase{"0x50", 10, 0, R"(parsing "0x50": invalid syntax)"},
                      IntCase{"8_080", 10, 0, R"(parsing "8_080": invalid syntax)"},
                      IntCase{"", 10, 0, R"(parsing "": invalid syntax)"},
                      IntCase{"99999999999999999999", 10, 0,
                              R"(parsing "99999999999999999999": value out of range)"}));

// Only three casings of each word are accepted, and the error text is built with quote_text, so
// the empty string shows up as "".
TEST(ParseBool, AcceptsTheTwelveSpellings) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    const auto got = parse_bool(on);
    ASSERT_TRUE(got.ok()) << on;
    EXPECT_TRUE(*got) << on;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    const auto got = parse_bool(off);
    ASSERT_TRUE(got.ok()) << off;
    EXPECT_FALSE(*got) << off;
  }
  // " true" and "" show that no trimming happens, and "tRUE" shows that matching is case-sensitive
  // beyond the listed casings.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    const auto got = parse_bool(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().text(), "parsing " + quote_text(bad) + ": invalid syntax");
  }
}

} // namespace
} // namespace vexlo
