// Admission: the Origin allow-list, the greeting, and the request handler
// driven through a real listener on loopback with a backend of the tests.
#include "cmd/vexlogw/admission.hpp"
#include "cmd/vexlogw/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using vexlo::check_origin;
using vexlo::OriginPolicy;

// The third entry starts with a dot, and the table expects hosts ending in it to pass while the
// bare "preview.example.net" fails, so the dot is part of the match.
constexpr OriginPolicy policy{"maker.example.com", "sim.example.com", ".preview.example.net"};

struct OriginCase {
  std::string origin;
  bool admitted;
};

class Origins : public testing::TestWithParam<OriginCase> {};

TEST_P(Origins, FollowAllowList) {
  EXPECT_EQ(check_origin(GetParam().origin, policy), GetParam().admitted) << GetParam().origin;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Origins,
    testing::Values(
        // Local pages, any port.
        OriginCase{"http://localhost:3000", true}, OriginCase{"http://127.0.0.1", true},
        OriginCase{"HTTP://LocalHost", true}, OriginCase{"http://[::1]:3000", false},
        OriginCase{"https://[::1]", false}, OriginCase{"https://localhost", false},
        OriginCase{"http://localhost.evil.com", false}, OriginCase{"ws://localhost", false},
        // The maker's and the simulator's sites, https only.
        OriginCase{"https://maker.example.com", true},
        OriginCase{"https://www.maker.example.com", true},
        OriginCase{"https://WWW.Maker.Example.COM:443", true},
        OriginCase{"https://sim.example.com", true}, OriginCase{"http://maker.example.com", false},
        OriginCase{"http://sim.example.com", false},
        OriginCase{"https://shop.maker.example.com", false},
        OriginCase{"https://user:pw@sim.example.com/path?q#f", true},
        // Preview sites: anything that ends with the suffix.
        OriginCase{"https://a.preview.example.net", true},
        OriginCase{"https://x.y.z.preview.example.net", true},
        OriginCase{"https://preview.example.net", false},
        OriginCase{"https://a.preview.example.net.evil.com", false},
        OriginCase{"https://apreview.example.net", false},
        // Not an origin at all.
        OriginCase{"", false}, OriginCase{"null", false}, OriginCase{"http://localhost:abc", false},
        OriginCase{"http://[::1", false}, OriginCase{"http://local host", false}));

TEST(Greeting, ShippedPayloadIsEightyBytes) {
  const std::string payload = vexlo::encode_greeting({.GatewayVersion = "qarn-1.1.1"});
  EXPECT_EQ(payload, "{\"type\":\"aloha\",\"protocol\":\"vexlogw\",\"version\":1,"
                     "\"gatewayVersion\":\"qarn-1.1.1\"}\n");
  // 80 is also the length byte 0x50 in greeting_frame below, so both tests break if the greeting
  // changes.
  EXPECT_EQ(payload.size(), 80u);
}

TEST(Greeting, VersionTextIsEscapedForPages) {
  EXPECT_EQ(vexlo::encode_greeting({.GatewayVersion = "<1&2>"}),
            "{\"type\":\"aloha\",\"protocol\":\"vexlogw\",\"version\":1,"
            "\"gatewayVersion\":\"\\u003c1\\u00262\\u003e\"}\n");
}

// A backend that records what reached it and echoes the first message back.
class RecordingBackend : public vexlo::Backend {
public:
  vexlo::Status Cleanup() override { return {}; }
  vexlo::Status Setup(vexlo::Context&) override { return {}; }
  // Both paths end with an error status, so the tests judge the backend only by calls, remote and
  // the echoed bytes.
  boost::asio::awaitable<vexlo::Status>
  HandleConnection(vexlo::Context&, vexlo::ws::Connection& conn, std::string remoteAddr) override {
    ++calls;
    remote = remoteAddr;
    auto message = co_await conn.read_message();
    if (!message) co_return vexlo::Error("page went away");
    // The echo goes out unmasked as a server frame, so the early "hi" comes back as the four bytes
    // 0x82 0x02 'h' 'i'.
    co_await conn.send_frame(vexlo::ws::Opcode::binary, message->payload);
    co_return vexlo::Error("done with it");
  }
  int calls = 0;
  std::string remote;
};

using boost::asio::ip::tcp;

class HandlerOverLoopback : public testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which exchange reads back through local_endpoint.
    auto listening = vexlo::HttpServer::listen(io_, "127.0.0.1", 0);
    ASSERT_TRUE(listening.ok()) << listening.error().text();
    server_.emplace(std::move(listening.value()));
    // serve runs detached on io_, so it only makes progress while a test drives io_ through
    // run_for.
    boost::asio::co_spawn(
        io_, [this]() -> boost::asio::awaitable<void> { co_await server_->serve(handler_); },
        boost::asio::detached);
  }

  /// Sends `request` and collects everything the gateway sends back until it
  /// has sent `expect` bytes or closes, within a bounded time.
  std::string exchange(const std::string& request, std::size_t expect,
                       tcp::socket* keep = nullptr) {
    // The blocking connect and write need no accept to have run, because the listen backlog takes
    // the connection. The server sees the request once the loop runs.
    tcp::socket socket(io_);
    socket.connect(server_->local_endpoint());
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string received;
    bool closed = false;
    std::array<char, 4096> chunk{};
    // read_more re-arms itself from its own completion until an error sets closed or expect bytes
    // have come. The std::function lets the lambda call itself.
    std::function<void()> read_more = [&] {
      socket.async_read_some(boost::asio::buffer(chunk), [&](auto ec, std::size_t n) {
        received.append(chunk.data(), n);
        closed = static_cast<bool>(ec);
        if (!closed && received.size() < expect) read_more();
      });
    };
    read_more();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Server and client advance together in 10 ms slices, and the 5 s deadline turns a silent
    // gateway into a failure instead of a hang.
    while (!closed && received.size() < expect && std::chrono::steady_clock::now() < deadline)
      io_.run_for(std::chrono::milliseconds(10));
    if (keep) *keep = std::move(socket);
    return received;
  }

  boost::asio::io_context io_;
  RecordingBackend backend_;
  // Members are built in declaration order, so io_ exists before ctx_, and backend_ and ctx_ exist
  // before handler_ takes them.
  vexlo::Context ctx_{io_};
  vexlo::RequestHandler handler_{backend_, ctx_};
  std::optional<vexlo::HttpServer> server_;
};

// The request offers a subprotocol and an extension, and Connection lists keep-alive first.
// switching below carries neither header, so the gateway is expected to accept neither.
const std::string upgrade =
    "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n"
    "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";

const std::string switching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// 0x81 is a final text frame and 0x50 its length, 80. The frame is unmasked, as a server's frames
// are.
const std::string greeting_frame = "\x81\x50{\"type\":\"aloha\",\"protocol\":\"vexlogw\","
                                   "\"version\":1,\"gatewayVersion\":\"qarn-1.1.1\"}\n";

TEST_F(HandlerOverLoopback, GreetsThenHandsOverWithEarlyBytesKept) {
  // A masked binary frame "hi" sent right behind the upgrade request, before
  // the 101 arrives: the backend must still see it.
  const std::string early = std::string("\x82\x82\x01\x02\x03\x04", 6) + "\x69\x6b";
  // The expected count is the 101 answer, the greeting frame and the 4-byte echo, so reading stops
  // there without waiting for a close. Key 01 02 03 04 unmasks 0x69 0x6b into 0x68 0x69, "hi".
  const std::string reply = exchange(upgrade + early, switching.size() + greeting_frame.size() + 4);
  EXPECT_EQ(reply, switching + greeting_frame + std::string("\x82\x02hi", 4));
  EXPECT_EQ(backend_.calls, 1);
  EXPECT_TRUE(backend_.remote.starts_with("127.0.0.1:")) << backend_.remote;
}

TEST_F(HandlerOverLoopback, RefusedOriginKeepsTheHttpConnection) {
  tcp::socket kept(io_);
  const std::string refused = "GET / HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n\r\n";
  // An expect of 1 returns after the first chunk and leaves the open socket in kept.
  const std::string first = exchange(refused, 1, &kept);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 403 Forbidden\r\n")) << first;
  EXPECT_NE(first.find("Content-Length: 0\r\n"), std::string::npos) << first;
  // The same connection carries a second request.
  boost::asio::write(kept, boost::asio::buffer(refused));
  std::array<char, 512> chunk{};
  std::size_t n = 0;
  kept.async_read_some(boost::asio::buffer(chunk), [&](auto, std::size_t got) { n = got; });
  for (int i = 0; i < 500 && n == 0; ++i)
    io_.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::string(chunk.data(), n).starts_with("HTTP/1.1 403"))
      << std::string(chunk.data(), n);
  EXPECT_EQ(backend_.calls, 0);
}

TEST_F(HandlerOverLoopback, ServerAnswersWhatHttpRefuses) {
  // The first request is HTTP/1.1 without a Host header and the second no HTTP at all. Both are
  // expected to draw a 400, and neither reaches the backend.
  for (const std::string& request :
       {std::string("GET / HTTP/1.1\r\nOrigin: http://localhost\r\n\r\n"),
        std::string("NOT HTTP AT ALL\r\n\r\n")}) {
    // 1000 exceeds either answer, so exchange waits for the server to close or for the deadline.
    const std::string reply = exchange(request, 1000);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  }
  EXPECT_EQ(backend_.calls, 0);
}

TEST_F(HandlerOverLoopback, RefusedUpgradeClosesTheConnection) {
  // The request is valid HTTP with an allowed origin but no Upgrade header, so the refusal comes
  // from the upgrade checks.
  const std::string plain = "GET / HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\r\n\r\n";
  const std::string reply = exchange(plain, 1000);
  // Content-Length 37 is 17 for "handshake error: ", 4 for "bad ", 9 for the quoted Upgrade and 7
  // for " header". exchange returned only at close, so equality also shows nothing followed.
  EXPECT_EQ(reply, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Length: 37\r\n\r\nhandshake error: bad \"Upgrade\" header");
  EXPECT_EQ(backend_.calls, 0);
}

} // namespace
