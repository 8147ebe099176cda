/*
 * Tests the decoding of JSON control messages and the trimming of Unicode white space. Each decode
 * case pairs a raw message with the controlMsg it must yield, or with nullopt when the whole
 * message is refused, and the case name becomes the gtest parameter name. The trim cases list
 * input and expected output, covering ASCII and Unicode white space, characters that only look
 * blank, and invalid UTF-8.
 */
#include "pkg/control/control_msg.hpp"
#include "pkg/control/white_space.hpp"

#include <gtest/gtest.h>

namespace vexlo {
namespace {

// name doubles as the gtest parameter name, so it may hold only letters, digits and underscores.
struct DecodeCase {
  const char* name;
  std::string message;
  std::optional<controlMsg> want;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeControlMsg : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeControlMsg, DecodesByTheRequestRules) {
  // Comparing optionals means a refused message passes only when the expected value is nullopt as
  // well.
  EXPECT_EQ(decode_control_msg(GetParam().message), GetParam().want);
}

// The replacement character, which the expected values below put in place of each unpaired
// surrogate escape and each invalid byte sequence.
const std::string fffd = "\xEF\xBF\xBD";

// Keys match the known fields regardless of case, including Unicode case folding. The last repeat
// wins, and null empties a field. Unknown members are skipped however deeply they nest. A known
// key holding anything but a string or null refuses the message. The top level must be an object
// or null, with only white space after it, so a trailing NUL also fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeControlMsg,
    testing::Values(
        DecodeCase{"start", R"({"type":"qarn-hotspot","ssid":"lab","password":"secret12"})",
                   controlMsg{"qarn-hotspot", "lab", "secret12"}},
        DecodeCase{"blanks_around", " \t\r\n{ \"type\" : \"a\" }\n ", controlMsg{"a", "", ""}},
        DecodeCase{"keys_any_case", R"({"TYPE":"qarn-hotspot","SsId":"x","PassWord":"y"})",
                   controlMsg{"qarn-hotspot", "x", "y"}},
        DecodeCase{"long_s_folds_to_s", "{\"\xC5\xBF\x73id\":\"x\"}", controlMsg{"", "x", ""}},
        DecodeCase{"escaped_key", R"({"typ\u0065":"t"})", controlMsg{"t", "", ""}},
        DecodeCase{"last_repeat_wins", R"({"type":"a","Type":"b","TYPE":"c"})",
                   controlMsg{"c", "", ""}},
        DecodeCase{"null_member_is_empty", R"({"type":"a","ssid":null})", controlMsg{"a", "", ""}},
        DecodeCase{"null_after_value_empties_it", R"({"ssid":"x","ssid":null})", controlMsg{}},
        DecodeCase{"top_level_null", " null ", controlMsg{}},
        DecodeCase{"empty_object", "{}", controlMsg{}},
        DecodeCase{"other_members_ignored",
                   R"({"type":"qarn-hotspot-stop","x":{"a":[1,-2.5e3,true,null,{}]},"y":[]})",
                   controlMsg{"qarn-hotspot-stop", "", ""}},
        DecodeCase{"deep_unknown_member_skipped",
                   "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                       ",\"type\":\"t\"}",
                   controlMsg{"t", "", ""}},
        DecodeCase{"escapes", R"({"ssid":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00"})",
                   controlMsg{"", "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", ""}},
        DecodeCase{"lone_surrogates", R"({"ssid":"\ud800x\udc00\ud800\u0041"})",
                   controlMsg{"", fffd + "x" + fffd + fffd + "A", ""}},
        DecodeCase{"invalid_utf8_bytes", "{\"ssid\":\"a\xFF\xC3(\xE2\x82\"}",
                   controlMsg{"", "a" + fffd + fffd + "(" + fffd + fffd, ""}},
        DecodeCase{"overlong_and_surrogate_bytes", "{\"ssid\":\"\xC0\xAF\xED\xA0\x80\"}",
                   controlMsg{"", fffd + fffd + fffd + fffd + fffd, ""}},
        DecodeCase{"number_member", R"({"type":"qarn-hotspot","ssid":5})", std::nullopt},
        DecodeCase{"bool_member", R"({"password":true})", std::nullopt},
        DecodeCase{"object_member", R"({"type":{}})", std::nullopt},
        DecodeCase{"array_member", R"({"Ssid":["x"]})", std::nullopt},
        DecodeCase{"top_level_array", R"([{"type":"qarn-hotspot"}])", std::nullopt},
        DecodeCase{"top_level_string", R"("qarn-hotspot")", std::nullopt},
        DecodeCase{"top_level_number", "1", std::nullopt}, DecodeCase{"empty", "", std::nullopt},
        DecodeCase{"plain_text", "hello", std::nullopt},
        DecodeCase{"two_values", R"({} {})", std::nullopt},
        DecodeCase{"trailing_comma", R"({"type":"a",})", std::nullopt},
        DecodeCase{"unclosed", R"({"type":"a")", std::nullopt},
        DecodeCase{"unclosed_string", R"({"type":"a)", std::nullopt},
        DecodeCase{"raw_control_in_string", "{\"type\":\"a\nb\"}", std::nullopt},
        DecodeCase{"bad_escape", R"({"type":"\x"})", std::nullopt},
        DecodeCase{"short_unicode_escape", R"({"type":"\u12"})", std::nullopt},
        DecodeCase{"bad_number_in_skipped", R"({"x":01})", std::nullopt},
        DecodeCase{"bad_nesting_in_skipped", R"({"x":[1}})", std::nullopt},
        DecodeCase{"single_quotes", "{'type':'a'}", std::nullopt},
        DecodeCase{"nul_after_value", std::string("{}\0", 3), std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct TrimCase {
  std::string in;
  std::string want;
};

// Trimming removes white space from both ends only; inner spaces stay, and an all-blank input
// becomes empty.
TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  const TrimCase cases[] = {
      {"  lab  ", "lab"},
      {"\t\n\v\f\r lab \r\n", "lab"},
      {"\xC2\x85\xC2\xA0lab\xE1\x9A\x80", "lab"},
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x",
       "x"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      // Zero-width space (U+200B) and BOM are not White_Space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // An invalid byte stops trimming; a space after it is still trimmed.
      {"\xC2 x \xE2\x80", "\xC2 x \xE2\x80"},
      {"\xFF ", "\xFF"},
      // A stray lead byte right before a real NBSP does not swallow it.
      {"x\xE2\xC2\xA0", "x\xE2"},
  };
  // PrintToString shows the raw bytes escaped, so a failing non-ASCII case stays readable.
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.in), c.want) << testing::PrintToString(c.in);
}

} // namespace
} // namespace vexlo
