/*
 * Checks append_json_string against a table of exact expected outputs. Each case appends one input
 * to an empty string and compares the whole result. The cases cover empty input, quotes and
 * backslashes, control bytes, HTML-sensitive characters, line separators, multi-byte UTF-8 passed
 * through unchanged, and malformed UTF-8 replaced one escape per bad byte.
 */
#include "pkg/base/json_string.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string input;
  std::string expected;
};

class JsonString : public testing::TestWithParam<Case> {};

TEST_P(JsonString, Encodes) {
  std::string out;
  // Because out starts empty, expected must equal the whole appended text, including the
  // surrounding quotes.
  vexlo::append_json_string(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonString,
    testing::Values(Case{"", R"("")"}, Case{"qarn-1.1.1", R"("qarn-1.1.1")"},
                    Case{"a\"b\\c", R"("a\"b\\c")"}, Case{"\n\r\t", R"("\n\r\t")"},
                    Case{std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
                    Case{"<b>&", R"("\u003cb\u003e\u0026")"},
                    Case{"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
                    Case{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
                    // Each byte outside valid UTF-8 becomes one replacement escape.
                    Case{"a\xff"
                         "b",
                         R"("a\ufffdb")"},
                    Case{"\xc3", R"("\ufffd")"}, Case{"\xc0\xaf", R"("\ufffd\ufffd")"}, // overlong
                    Case{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                    // surrogate
                    Case{"\x7f", "\"\x7f\""}));

} // namespace
