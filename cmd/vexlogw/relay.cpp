#include "cmd/vexlogw/relay.hpp"

#include "cmd/vexlogw/control.hpp"
#include "cmd/vexlogw/hotspot.hpp"
#include "pkg/base/console.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

namespace vexlo {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;

/// Lets the hotspot restore run once per connection. A teardown that arrives
/// while the restore runs waits for it, so neither connection is closed
/// before the restore has returned.
class RestoreGuard {
public:
  explicit RestoreGuard(boost::asio::any_io_executor executor)
      : finished_(executor, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::awaitable<void> pass() {
    switch (state_) {
    case State::idle:
      state_ = State::running;
      co_await stopHotspot();
      state_ = State::done;
      finished_.cancel();
      break;
    case State::running:
      // The timer never expires; the first teardown cancels it when done.
      co_await finished_.async_wait(as_tuple(use_awaitable));
      break;
    case State::done:
      break;
    }
  }

private:
  enum class State { idle, running, done };
  State state_ = State::idle;
  boost::asio::steady_timer finished_;
};

struct Relay {
  Context& ctx;
  ws::Connection& conn;
  tcp::socket& link;
  const std::string& remote;
  RestoreGuard restore;

  boost::asio::awaitable<void> teardown() {
    co_await restore.pass();
    conn.close();
    boost::system::error_code ignored;
    link.close(ignored);
  }

  /// Page → link.
  boost::asio::awaitable<void> client_pump() {
    for (;;) {
      auto message = co_await conn.read_message();
      if (!message) break;
      if (message->kind == ws::MessageKind::text) {
        co_await on_text(message->payload);
        continue;
      }
      const auto size = static_cast<std::uint32_t>(message->payload.size());
      const std::array<std::uint8_t, 4> length{
          static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
      const std::array<boost::asio::const_buffer, 2> record{boost::asio::buffer(length),
                                                            boost::asio::buffer(message->payload)};
      auto [ec, n] = co_await boost::asio::async_write(link, record, as_tuple(use_awaitable));
      (void)n;
      if (ec) break;
    }
    co_await teardown();
  }

  boost::asio::awaitable<void> on_text(const std::vector<std::uint8_t>& text) {
    if (auto reply = co_await handleControl(text)) {
      const std::string json = encode_control_reply(*reply);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
      // A failed reply is noticed by the next read.
      (void)co_await conn.send_frame(ws::Opcode::text, {bytes, json.size()});
      co_return;
    }
    std::string line = "[" + remote + "] Incoming message: ";
    line.append(text.begin(), text.end());
    line += '\n';
    console::out(line);
  }

  /// Link → page.
  boost::asio::awaitable<void> link_pump() {
    for (;;) {
      std::array<std::uint8_t, 4> length{};
      auto [ec, n] = co_await boost::asio::async_read(link, boost::asio::buffer(length),
                                                      as_tuple(use_awaitable));
      if (ec) break;
      const std::size_t size = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                               (std::size_t{length[2]} << 8) | std::size_t{length[3]};
      if (size > max_link_record) break;
      std::vector<std::uint8_t> frame(size);
      std::tie(ec, n) = co_await boost::asio::async_read(link, boost::asio::buffer(frame),
                                                         as_tuple(use_awaitable));
      if (ec) break;
      if (!co_await conn.send_frame(ws::Opcode::binary, frame)) break;
    }
    co_await teardown();
  }
};

} // namespace

boost::asio::awaitable<Status> handleWebSocketCommunication(Context& ctx, ws::Connection& conn,
                                                            tcp::socket& link,
                                                            const std::string& remoteAddr) {
  using namespace boost::asio::experimental::awaitable_operators;
  Relay relay{ctx, conn, link, remoteAddr, RestoreGuard(ctx.io.get_executor())};
  co_await (relay.client_pump() && relay.link_pump());
  co_return Status{};
}

} // namespace vexlo
