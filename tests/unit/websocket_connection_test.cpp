// Connection over a real loopback TCP pair: reads across TCP pieces, bytes left over from the
// upgrade, the write lock under concurrent senders, and close().
//
// The io_context runs on the test thread; every run is bounded, and a task that has not
// finished by then leaves its result empty, which fails the test instead of hanging it.
#include "pkg/websocket/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Bytes client_frame(std::uint8_t b0, std::string_view payload, bool masked = true) {
  const std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  Bytes out{b0, static_cast<std::uint8_t>((masked ? 0x80 : 0x00) | payload.size())};
  if (masked) {
    for (std::uint8_t b : key)
      out.push_back(b);
  }
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<std::uint8_t>(payload[i] ^ (masked ? key[i % 4] : 0)));
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::string as_text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

template <class T> asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Reads messages until one fails or `count` have arrived.
asio::awaitable<void> read_messages(Connection* connection, std::size_t count,
                                    std::vector<std::string>* texts) {
  for (std::size_t i = 0; i < count; ++i) {
    Result<Message> message = co_await connection->read_message();
    if (!message) {
      co_return;
    }
    texts->push_back(as_text(message->payload));
  }
}

// Writes each piece as its own TCP write, with a pause between them so that the reader sees
// them arrive separately.
asio::awaitable<void> write_pieces(tcp::socket* socket, std::vector<Bytes> pieces) {
  asio::steady_timer pause(socket->get_executor());
  for (const Bytes& piece : pieces) {
    auto [ec, written] = co_await asio::async_write(*socket, asio::buffer(piece), use_tuple);
    if (ec) {
      co_return;
    }
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(use_tuple);
  }
}

asio::awaitable<void> read_exactly(tcp::socket* socket, std::size_t size, Bytes* out) {
  out->resize(size);
  auto [ec, got] = co_await asio::async_read(*socket, asio::buffer(*out), use_tuple);
  out->resize(got);
}

class WsConnectionTest : public ::testing::Test {
protected:
  WsConnectionTest() { connect_pair(); }

  // `client_receive_buffer` (0: the system's default) is set before connecting: shrinking a
  // receive buffer under an open window makes the kernel drop data and back off.
  void connect_pair(int client_receive_buffer = 0) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_ = tcp::socket(io_);
    server_ = tcp::socket(io_);
    client_.open(tcp::v4());
    if (client_receive_buffer != 0) {
      client_.set_option(asio::socket_base::receive_buffer_size(client_receive_buffer));
    }
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
  }

  std::unique_ptr<Connection> take_connection(Bytes pending_input = {}) {
    return std::make_unique<Connection>(std::move(server_), "127.0.0.1:54321",
                                        std::move(pending_input));
  }

  // Runs the spawned tasks to their end, within a bound.
  void run() {
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
  }

  // What the connection has sent so far; on loopback a finished write is already readable.
  Bytes sent_to_client() {
    client_.non_blocking(true);
    Bytes out;
    std::array<std::uint8_t, 4096> chunk{};
    for (int i = 0; i < 1024; ++i) {
      boost::system::error_code ec;
      const std::size_t got = client_.read_some(asio::buffer(chunk), ec);
      if (ec) {
        break;
      }
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return out;
  }

  asio::io_context io_;
  tcp::socket client_{io_};
  tcp::socket server_{io_};
};

TEST_F(WsConnectionTest, JoinsMessageArrivingInPiecesAndAnswersPingOnTheWire) {
  auto connection = take_connection();
  const Bytes stream =
      concat({client_frame(0x01, "Hel"), client_frame(0x89, "abc"), client_frame(0x80, "lo")});
  // Cuts inside the first header, inside the ping's payload, and inside the last header.
  std::vector<Bytes> pieces = {
      Bytes(stream.begin(), stream.begin() + 1), Bytes(stream.begin() + 1, stream.begin() + 16),
      Bytes(stream.begin() + 16, stream.begin() + 19), Bytes(stream.begin() + 19, stream.end())};
  std::optional<Result<Message>> message;
  asio::co_spawn(io_, write_pieces(&client_, pieces), asio::detached);
  asio::co_spawn(io_, store(connection->read_message(), &message), asio::detached);
  run();

  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->ok()) << message->error().text();
  EXPECT_EQ((*message)->kind, MessageKind::text);
  EXPECT_EQ(as_text((*message)->payload), "Hello");
  EXPECT_EQ(sent_to_client(), (Bytes{0x8A, 0x03, 'a', 'b', 'c'}));
}

TEST_F(WsConnectionTest, ReadsPendingInputBeforeTheSocket) {
  const Bytes two = client_frame(0x82, "two");
  const Bytes pending = concat({client_frame(0x82, "one"), Bytes(two.begin(), two.begin() + 4)});
  const Bytes on_socket = concat({Bytes(two.begin() + 4, two.end()), client_frame(0x82, "three")});
  auto connection = take_connection(pending);
  asio::write(client_, asio::buffer(on_socket));

  std::vector<std::string> texts;
  asio::co_spawn(io_, read_messages(connection.get(), 3, &texts), asio::detached);
  run();

  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(WsConnectionTest, ConcurrentSendsLeaveWholeFramesInOrder) {
  // Small socket buffers force each frame out in many partial writes, which is where frames
  // of concurrent senders would interleave without the lock.
  connect_pair(4096);
  server_.set_option(asio::socket_base::send_buffer_size(4096));
  auto connection = take_connection();

  constexpr std::size_t senders = 3;
  constexpr std::size_t payload_size = 200 * 1024;
  constexpr std::size_t header_size = 10; // 64-bit length form
  std::vector<Bytes> payloads;
  std::vector<std::optional<Status>> results(senders);
  for (std::size_t i = 0; i < senders; ++i) {
    payloads.emplace_back(payload_size, static_cast<std::uint8_t>('A' + i));
  }
  for (std::size_t i = 0; i < senders; ++i) {
    asio::co_spawn(io_, store(connection->send_frame(Opcode::binary, payloads[i]), &results[i]),
                   asio::detached);
  }
  Bytes received;
  asio::co_spawn(io_, read_exactly(&client_, senders * (header_size + payload_size), &received),
                 asio::detached);
  run();

  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok()) << result->error().text();
  }
  ASSERT_EQ(received.size(), senders * (header_size + payload_size));
  const EncodedHeader header = encode_frame_header(Opcode::binary, payload_size);
  for (std::size_t i = 0; i < senders; ++i) {
    const auto frame =
        received.begin() + static_cast<std::ptrdiff_t>(i * (header_size + payload_size));
    EXPECT_TRUE(std::equal(header.view().begin(), header.view().end(), frame)) << "frame " << i;
    const auto payload = frame + header_size;
    const auto stray =
        std::find_if(payload, payload + payload_size, [&](std::uint8_t b) { return b != 'A' + i; });
    EXPECT_EQ(stray - payload, static_cast<std::ptrdiff_t>(payload_size)) << "frame " << i;
  }
}

TEST_F(WsConnectionTest, CloseFailsPendingAndLaterReads) {
  auto connection = take_connection();
  std::optional<Result<Message>> pending;
  asio::co_spawn(io_, store(connection->read_message(), &pending), asio::detached);
  io_.poll();
  ASSERT_FALSE(pending.has_value()) << "nothing was sent, so the read must still wait";

  connection->close();
  connection->close();
  run();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->ok());

  std::optional<Result<Message>> later;
  asio::co_spawn(io_, store(connection->read_message(), &later), asio::detached);
  run();
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->ok());
}

// What the page sends, and what it gets back before the read fails.
struct EndCase {
  std::string name;
  Bytes from_page;
  Bytes answer;
};

class WsConnectionEndTest : public WsConnectionTest,
                            public ::testing::WithParamInterface<EndCase> {};

TEST_P(WsConnectionEndTest, ReadFailsAfterAnswer) {
  auto connection = take_connection();
  asio::write(client_, asio::buffer(GetParam().from_page));
  client_.shutdown(tcp::socket::shutdown_send);
  std::optional<Result<Message>> message;
  asio::co_spawn(io_, store(connection->read_message(), &message), asio::detached);
  run();

  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->ok());
  EXPECT_EQ(sent_to_client(), GetParam().answer);
}

Bytes close_reply(std::string_view reason) {
  Bytes out{0x88, static_cast<std::uint8_t>(2 + reason.size()), 0x03, 0xEA};
  for (char c : reason)
    out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WsConnectionEndTest,
    ::testing::Values(EndCase{"CloseBye",
                              client_frame(0x88, "\x03\xE8"
                                                 "bye"),
                              {0x88, 0x02, 0x03, 0xE8}},
                      EndCase{"CloseOneByte", client_frame(0x88, "\x03"),
                              close_reply("status code is not in use")},
                      EndCase{"UnmaskedFrame", client_frame(0x82, "x", false), {}},
                      EndCase{"EndOfStreamMidFrame", Bytes{0x82, 0x85, 0x00}, {}}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vexlo::ws
