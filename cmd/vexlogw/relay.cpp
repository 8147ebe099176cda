#include "cmd/vexlogw/relay.hpp"

#include "cmd/vexlogw/control.hpp"
#include "cmd/vexlogw/hotspot.hpp"
#include "pkg/base/console.hpp"
#include "pkg/loopback/record_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <span>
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

/// Most records the client pump writes at once: two buffers each, within
/// what one system call takes.
constexpr std::size_t max_batch = 32;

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

  /// Page → link. Binary messages leave as records, the first one read and
  /// every whole one the page had already sent behind it in the same write; a
  /// text message is handled in its place in the order.
  boost::asio::awaitable<void> client_pump() {
    std::vector<ws::Message> batch;
    std::array<std::array<std::uint8_t, loopback::record_header_size>, max_batch> lengths;
    std::vector<boost::asio::const_buffer> records;
    for (;;) {
      auto message = co_await conn.read_message();
      if (!message) break;
      if (message->kind == ws::MessageKind::text) {
        co_await on_text(message->payload);
        continue;
      }
      batch.clear();
      batch.push_back(std::move(message).value());
      std::optional<ws::Message> text;
      while (batch.size() < max_batch) {
        auto more = conn.take_buffered_message();
        if (!more) break;
        if (more->kind == ws::MessageKind::text) {
          text = std::move(more);
          break;
        }
        batch.push_back(std::move(more).value());
      }
      records.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        lengths[i] = loopback::encode_record_length(batch[i].payload.size());
        records.push_back(boost::asio::buffer(lengths[i]));
        records.push_back(boost::asio::buffer(batch[i].payload));
      }
      auto [ec, n] = co_await boost::asio::async_write(link, records, as_tuple(use_awaitable));
      (void)n;
      if (ec) break;
      if (text) co_await on_text(text->payload);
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

  /// Link → page. Every whole record one read brings leaves as a binary
  /// message, all of them together.
  boost::asio::awaitable<void> link_pump() {
    loopback::RecordReader reader(max_link_record);
    std::vector<std::span<const std::uint8_t>> frames;
    for (;;) {
      const std::span<std::uint8_t> space = reader.space();
      auto [ec, n] = co_await link.async_read_some(boost::asio::buffer(space.data(), space.size()),
                                                   as_tuple(use_awaitable));
      if (ec) break;
      reader.commit(n);
      frames.clear();
      while (auto frame = reader.next()) {
        frames.push_back(*frame);
      }
      if (!frames.empty() && !co_await conn.send_frames(ws::Opcode::binary, frames)) break;
      // Only a broken stream announces more than the switch ever sends.
      if (reader.oversized()) break;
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
