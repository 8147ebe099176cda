// Upgrade checks, their order, and the exact bytes of every answer.
#include "pkg/websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vexlo::ws {
namespace {

namespace http = boost::beast::http;

// A 24-character key, the length the Key23 and Key25 cases show to be required. Its accept value
// is checked byte for byte further down.
constexpr std::string_view sample_key = "dGhlIHNhbXBsZSBub25jZQ==";

// What a browser sends from an admitted page.
http::request_header<> browser_request() {
  // Every check case starts from this request and changes one thing. The request passes every
  // check unchanged, as the Browser case confirms.
  http::request_header<> request;
  request.method(http::verb::get);
  request.target("/");
  request.version(11);
  request.set(http::field::host, "127.0.0.1:9011");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, sample_key);
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::origin, "http://localhost:3000");
  return request;
}

using Change = std::function<void(http::request_header<>&)>;

// Returns a Change that replaces the field with value. The lambda captures field and value by
// copy, so it stays usable after this call returns.
Change set(http::field field, std::string value) {
  return [=](http::request_header<>& r) { r.set(field, value); };
}
// Returns a Change that removes the field, for the cases where a header is missing.
Change erase(http::field field) {
  return [=](http::request_header<>& r) { r.erase(field); };
}

// Builds the refusal text for a header by name. For example, bad("Host") gives: handshake error:
// bad "Host" header.
std::string bad(std::string_view name) {
  return "handshake error: bad \"" + std::string(name) + "\" header";
}

// --- Each check alone: a request with one thing changed. ---

struct CheckCase {
  std::string name;
  Change change;
  unsigned status; // 0: accepted
  std::string text;
};

class WsCheckUpgradeTest : public ::testing::TestWithParam<CheckCase> {};

// An accepted request yields the client key string, and a refused one yields an UpgradeRefusal
// with an HTTP status and a text.
TEST_P(WsCheckUpgradeTest, RefusesOrAccepts) {
  const CheckCase& c = GetParam();
  http::request_header<> request = browser_request();
  c.change(request);
  const auto outcome = check_upgrade(request);
  if (c.status == 0) {
    // The streamed message runs only when the assertion fails, which is when the outcome holds a
    // refusal. That is why reading UpgradeRefusal here is valid.
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome))
        << std::get<UpgradeRefusal>(outcome).text;
    EXPECT_EQ(std::get<std::string>(outcome), sample_key);
  } else {
    ASSERT_TRUE(std::holds_alternative<UpgradeRefusal>(outcome));
    EXPECT_EQ(std::get<UpgradeRefusal>(outcome), (UpgradeRefusal{c.status, c.text}));
  }
}

// Taken together, these cases show the rules. The method must be exactly GET, and lowercase "get"
// is refused. HTTP/1.0 is refused with 505, while HTTP/2.0 passes. The host may come from an
// absolute target. Only the first Upgrade or Connection field counts. Connection is read as a
// comma list of tokens, matched case-insensitively after trimming blanks, and the token must match
// whole. A version of 8 gets 426, while a missing or empty version gets 400. Subprotocol and
// extension offers do not cause a refusal.
const CheckCase check_cases[] = {
    {"Browser", [](auto&) {}, 0, ""},
    {"Post", [](auto& r) { r.method(http::verb::post); }, 405,
     "handshake error: bad HTTP request method"},
    {"LowerCaseGet", [](auto& r) { r.method_string("get"); }, 405,
     "handshake error: bad HTTP request method"},
    {"Http10", [](auto& r) { r.version(10); }, 505, "handshake error: bad HTTP protocol version"},
    {"Http20", [](auto& r) { r.version(20); }, 0, ""},
    {"NoHost", erase(http::field::host), 400, bad("Host")},
    {"EmptyHost", set(http::field::host, ""), 400, bad("Host")},
    {"HostInAbsoluteTarget",
     [](auto& r) {
       // With no Host field, the authority in the absolute target is enough for acceptance.
       r.erase(http::field::host);
       r.target("http://127.0.0.1:9011/ws");
     },
     0, ""},
    {"NoUpgrade", erase(http::field::upgrade), 400, bad("Upgrade")},
    {"UpgradeOtherProtocol", set(http::field::upgrade, "h2c"), 400, bad("Upgrade")},
    {"UpgradeAnyCase", set(http::field::upgrade, "WebSocket"), 0, ""},
    {"FirstUpgradeCounts",
     [](auto& r) {
       r.set(http::field::upgrade, "h2c");
       // insert adds a second Upgrade field after the first rather than replacing it. The request
       // is still refused because the first value, h2c, is the one checked.
       r.insert(http::field::upgrade, "websocket");
     },
     400, bad("Upgrade")},
    {"NoConnection", erase(http::field::connection), 400, bad("Connection")},
    {"ConnectionKeepAlive", set(http::field::connection, "keep-alive"), 400, bad("Connection")},
    {"ConnectionTokenList", set(http::field::connection, "keep-alive, Upgrade"), 0, ""},
    {"ConnectionTokenAnyCase", set(http::field::connection, "UPGRADE"), 0, ""},
    {"ConnectionTokenWithBlanks", set(http::field::connection, "keep-alive,\tupgrade "), 0, ""},
    {"ConnectionTokenNotWord", set(http::field::connection, "upgraded"), 400, bad("Connection")},
    {"FirstConnectionCounts",
     [](auto& r) {
       r.set(http::field::connection, "keep-alive");
       // Same as above for Connection: a later Upgrade token does not rescue a first field of
       // keep-alive.
       r.insert(http::field::connection, "Upgrade");
     },
     400, bad("Connection")},
    {"NoKey", erase(http::field::sec_websocket_key), 400, bad("Sec-WebSocket-Key")},
    {"Key23", set(http::field::sec_websocket_key, std::string(23, 'k')), 400,
     bad("Sec-WebSocket-Key")},
    {"Key25", set(http::field::sec_websocket_key, std::string(25, 'k')), 400,
     bad("Sec-WebSocket-Key")},
    {"Version8", set(http::field::sec_websocket_version, "8"), 426, bad("Sec-WebSocket-Version")},
    {"NoVersion", erase(http::field::sec_websocket_version), 400, bad("Sec-WebSocket-Version")},
    {"EmptyVersion", set(http::field::sec_websocket_version, ""), 400,
     bad("Sec-WebSocket-Version")},
    {"OffersSubprotocolAndCompression",
     [](auto& r) {
       r.set(http::field::sec_websocket_protocol, "chat");
       // Neither offer leads to a refusal here, and the outcome is still just the key.
       r.set(http::field::sec_websocket_extensions, "permessage-deflate; client_max_window_bits");
     },
     0, ""},
};

// Each case is named after its name field, so a failure shows which header change caused it.
INSTANTIATE_TEST_SUITE_P(Checks, WsCheckUpgradeTest, ::testing::ValuesIn(check_cases),
                         [](const auto& info) { return info.param.name; });

// --- Order: with every check from the k-th on failing, the k-th decides. ---

TEST(WsCheckUpgradeOrderTest, FirstFailedCheckDecides) {
  // The checks are listed in the order the code applies them. Breaking checks first through the
  // last leaves every earlier check passing. For example, with first = 2 the Host, Upgrade,
  // Connection, key and version are all broken, yet only 400 bad "Host" is expected. This proves
  // the order is method, protocol version, Host, Upgrade, Connection, key, then version header.
  const std::vector<std::pair<Change, UpgradeRefusal>> checks = {
      {[](auto& r) { r.method(http::verb::post); },
       {405, "handshake error: bad HTTP request method"}},
      {[](auto& r) { r.version(10); }, {505, "handshake error: bad HTTP protocol version"}},
      {erase(http::field::host), {400, bad("Host")}},
      {erase(http::field::upgrade), {400, bad("Upgrade")}},
      {erase(http::field::connection), {400, bad("Connection")}},
      {erase(http::field::sec_websocket_key), {400, bad("Sec-WebSocket-Key")}},
      {set(http::field::sec_websocket_version, "8"), {426, bad("Sec-WebSocket-Version")}},
  };
  for (std::size_t first = 0; first < checks.size(); ++first) {
    http::request_header<> request = browser_request();
    for (std::size_t i = first; i < checks.size(); ++i) {
      checks[i].first(request);
    }
    const auto outcome = check_upgrade(request);
    ASSERT_TRUE(std::holds_alternative<UpgradeRefusal>(outcome)) << "from check " << first;
    EXPECT_EQ(std::get<UpgradeRefusal>(outcome), checks[first].second) << "from check " << first;
  }
}

// --- The answers, byte for byte. ---

TEST(WsSwitchingProtocolsTest, SampleKeyGivesGoldenResponse) {
  // A known key and accept pair, so both the hashing and the base64 step are covered by one value.
  EXPECT_EQ(accept_value(sample_key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(switching_protocols_response(sample_key),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
}

struct RefusalCase {
  std::string name;
  UpgradeRefusal refusal;
  std::string bytes;
};

class WsRefusalResponseTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WsRefusalResponseTest, WritesGoldenBytes) {
  // The refusal is written as a complete HTTP/1.1 response, compared byte for byte.
  EXPECT_EQ(refusal_response(GetParam().refusal), GetParam().bytes);
}

// Content-Length is the length of the text. For example, "handshake error: bad HTTP request
// method" has 40 characters. Only the 426 answer adds Sec-WebSocket-Version: 13, placed before
// Content-Length.
INSTANTIATE_TEST_SUITE_P(
    Statuses, WsRefusalResponseTest,
    ::testing::Values(RefusalCase{"MethodNotAllowed",
                                  {405, "handshake error: bad HTTP request method"},
                                  "HTTP/1.1 405 Method Not Allowed\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: 40\r\n"
                                  "\r\n"
                                  "handshake error: bad HTTP request method"},
                      RefusalCase{"VersionNotSupported",
                                  {505, "handshake error: bad HTTP protocol version"},
                                  "HTTP/1.1 505 HTTP Version Not Supported\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: 42\r\n"
                                  "\r\n"
                                  "handshake error: bad HTTP protocol version"},
                      RefusalCase{"BadRequest",
                                  {400, bad("Upgrade")},
                                  "HTTP/1.1 400 Bad Request\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Length: 37\r\n"
                                  "\r\n"
                                  "handshake error: bad \"Upgrade\" header"},
                      RefusalCase{"UpgradeRequired",
                                  {426, bad("Sec-WebSocket-Version")},
                                  "HTTP/1.1 426 Upgrade Required\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Sec-WebSocket-Version: 13\r\n"
                                  "Content-Length: 51\r\n"
                                  "\r\n"
                                  "handshake error: bad \"Sec-WebSocket-Version\" header"}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vexlo::ws
