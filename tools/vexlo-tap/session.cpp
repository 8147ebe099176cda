#include "tools/vexlo-tap/session.hpp"

#include "pkg/base/console.hpp"
#include "tools/vexlo-tap/batched_stream.hpp"
#include "tools/vexlo-tap/fault_injector.hpp"
#include "tools/vexlo-tap/tap_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <exception>
#include <random>
#include <vector>

namespace vexlo::tap {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Clock = FaultInjector::Clock;

/// The Origin the gateway admits from a page served by this computer.
constexpr std::string_view origin = "http://localhost";

/// Connecting, the handshake and the greeting each get this long.
constexpr auto connect_timeout = std::chrono::seconds(10);

/// How long a clean stop may take before the connection is cut.
constexpr auto stop_timeout = std::chrono::seconds(5);

/// Most frames a clean stop still takes from the TAP's queue; the kernel's
/// queue is shorter, so this only guards against a sender that never pauses.
constexpr std::size_t max_drain = 4096;

/// Most frames from the TAP sent to the gateway in one write.
constexpr std::size_t max_batch = 32;

/// Errors that mean the gateway ended the connection rather than broke it.
bool is_gateway_gone(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

std::string url_text(const GatewayUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return "ws://" + (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port + url.target;
}

std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string stats_text(const FaultStats& s) {
  return std::to_string(s.frames) + " frames, " + std::to_string(s.sent) + " sent, " +
         std::to_string(s.dropped) + " dropped, " + std::to_string(s.duplicated) + " duplicated, " +
         std::to_string(s.reordered) + " reordered";
}

class Session {
public:
  Session(asio::io_context& io, const Options& options, std::optional<UniqueFd> netns,
          std::uint64_t seed)
      : io_(io), options_(options), netns_(std::move(netns)), ws_(io), tap_(io),
        out_hold_timer_(io), in_hold_timer_(io), stop_deadline_(io),
        out_faults_(options.out, seed, options.reorder_hold, max_frame),
        in_faults_(options.in, seed ^ 0x5bd1e9955bd1e995ULL, options.reorder_hold, max_frame),
        out_frame_(max_frame) {
    in_buffer_.reserve(max_frame);
  }

  /// Reports a coroutine that ended by an exception as the run's error.
  auto completion() {
    return [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        fail(Error(std::string("internal error: ") + x.what()));
      } catch (...) {
        fail(Error("internal error"));
      }
      end();
    };
  }

  /// The whole run; its outcome is in `result()` once the io_context is idle.
  asio::awaitable<void> run() {
    Status s = co_await connect();
    if (s) s = co_await await_greeting();
    if (s) s = attach();
    if (!s) {
      fail(s.error());
      end();
      // A refused handshake leaves the WebSocket's own handshake timer
      // running, and nothing else of ours is pending.
      io_.stop();
      co_return;
    }

    signals_.emplace(io_, SIGINT, SIGTERM);
    console::out("ready\n");
    ready_ = true;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, inbound(), completion());
    if (options_.in.reorder > 0) asio::co_spawn(executor, release_inbound(), completion());
    asio::co_spawn(executor, watch_signals(), completion());
    co_await outbound();
  }

  /// Success, or the first error of the run.
  [[nodiscard]] Status result() const {
    if (error_) return *error_;
    return {};
  }

  /// One line per direction on standard error, once the run got going.
  void print_summary() const {
    if (!ready_) return;
    console::err("vexlo-tap: out: " + stats_text(out_faults_.stats()) + "\n");
    console::err("vexlo-tap: in: " + stats_text(in_faults_.stats()) + ", " +
                 std::to_string(tap_write_errors_) + " not taken by the TAP interface\n");
  }

private:
  asio::awaitable<Status> connect() {
    auto& stream = beast::get_lowest_layer(ws_);
    const GatewayUrl& url = options_.url;
    stream.expires_after(connect_timeout);
    error_code ec;
    const auto address = asio::ip::make_address(url.host, ec);
    if (!ec) {
      // A literal address needs no resolver (and none of its helper thread).
      const tcp::endpoint endpoint(address, static_cast<unsigned short>(std::stoul(url.port)));
      std::tie(ec) = co_await stream.async_connect(endpoint, as_tuple(use_awaitable));
    } else {
      tcp::resolver resolver(io_);
      auto [resolve_error, endpoints] =
          co_await resolver.async_resolve(url.host, url.port, as_tuple(use_awaitable));
      if (resolve_error) co_return Error("resolving " + url.host + ": " + resolve_error.message());
      tcp::endpoint connected;
      std::tie(ec, connected) = co_await stream.async_connect(endpoints, as_tuple(use_awaitable));
    }
    if (ec) co_return Error("connecting to " + url_text(url) + ": " + ec.message());
    // Frames are small and each one should leave at once.
    stream.socket().set_option(tcp::no_delay(true), ec);
    stream.expires_never();

    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = connect_timeout;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::origin, origin);
      request.set(beast::http::field::user_agent, "vexlo-tap");
    }));
    ws_.read_message_max(max_frame);
    ws_.auto_fragment(false);
    ws_.binary(true);

    const bool v6 = url.host.find(':') != std::string::npos;
    const std::string host = (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
    websocket::response_type response;
    response.result(0u); // tells "no answer" apart from an answer that refused
    std::tie(ec) =
        co_await ws_.async_handshake(response, host, url.target, as_tuple(use_awaitable));
    if (ec) {
      std::string text = "WebSocket handshake with " + url_text(url) + " failed: " + ec.message();
      if (response.result_int() != 0 &&
          response.result() != beast::http::status::switching_protocols) {
        text += " (HTTP " + std::to_string(response.result_int()) + ")";
      }
      co_return Error(std::move(text));
    }
    co_return Status();
  }

  asio::awaitable<Status> await_greeting() {
    asio::steady_timer timer(io_);
    timer.expires_after(connect_timeout);
    auto first = co_await (ws_.async_read(in_buffer_, as_tuple(use_awaitable)) ||
                           timer.async_wait(as_tuple(use_awaitable)));
    if (first.index() == 1) co_return Error("no greeting from the gateway within 10 s");
    if (const auto [ec, n] = std::get<0>(first); ec) {
      co_return Error("waiting for the gateway's greeting: " + ec.message());
    }
    const bool text = ws_.got_text();
    const std::string payload = beast::buffers_to_string(in_buffer_.data());
    in_buffer_.consume(in_buffer_.size());
    if (!text) co_return Error("the gateway sent a binary message before its greeting");

    // The greeting names the protocol; anything else is not our gateway.
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    auto field_is = [&](const char* key, std::string_view want) {
      const auto it = json.find(key);
      return it != json.end() && it->is_string() && it->get<std::string>() == want;
    };
    if (!json.is_object() || !field_is("type", "aloha") || !field_is("protocol", "vexlogw")) {
      co_return Error("unexpected greeting from the gateway: " + trim_line_end(payload));
    }
    console::err("vexlo-tap: gateway greeting: " + trim_line_end(payload) + "\n");
    co_return Status();
  }

  Status attach() {
    if (netns_) {
      if (Status s = enter_netns(*netns_, options_.netns); !s) return s;
    }
    auto tap = open_tap(options_.tap);
    if (!tap) return tap.error();
    if (Status s = set_mac(tap->name, options_.mac); !s) return s;
    if (options_.address) {
      if (Status s = set_ipv4(tap->name, *options_.address); !s) return s;
    }
    if (options_.up) {
      if (Status s = set_up(tap->name); !s) return s;
    }
    error_code ec;
    tap_.assign(tap->fd.get(), ec);
    if (ec) return Error("watching TAP interface " + tap->name + ": " + ec.message());
    tap->fd.release();
    // Reads and writes must never wait on the network thread: an empty queue
    // sends the out pump back to waiting, and a full one loses the frame.
    tap_.non_blocking(true, ec);
    if (ec) return Error("TAP interface " + tap->name + ": " + ec.message());
    tap_name_ = tap->name;
    return {};
  }

  /// The out pump: TAP → gateway.
  asio::awaitable<void> outbound() {
    while (!stopping_) {
      error_code ec;
      const std::size_t n = tap_.read_some(asio::buffer(out_frame_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (const error_code wait_error = co_await wait_for_tap(); wait_error) {
          if (!stopping_)
            fail(Error("waiting on TAP interface " + tap_name_ + ": " + wait_error.message()));
          break;
        }
        if (!co_await send_to_gateway(out_faults_.poll(Clock::now()))) break;
        continue;
      }
      if (ec) {
        fail(Error("reading from TAP interface " + tap_name_ + ": " + ec.message()));
        break;
      }
      // Every frame the kernel has queued (up to a bound) leaves in one write.
      ws_.next_layer().cork();
      bool sent =
          co_await send_to_gateway(out_faults_.push(FrameView(out_frame_.data(), n), Clock::now()));
      for (std::size_t i = 1; sent && i < max_batch && !stopping_; ++i) {
        const std::size_t more = tap_.read_some(asio::buffer(out_frame_), ec);
        if (ec) break; // nothing more queued, or a failure the next read reports
        sent = co_await send_to_gateway(
            out_faults_.push(FrameView(out_frame_.data(), more), Clock::now()));
      }
      if (!co_await flush_to_gateway() || !sent) break;
    }
    if (clean_stop_ && !gateway_gone_) co_await drain_to_gateway();
    if (!gateway_gone_) {
      // Bounded by the handshake timeout, and by the stop deadline.
      const auto code = error_ ? websocket::close_code::going_away : websocket::close_code::normal;
      co_await ws_.async_close(code, as_tuple(use_awaitable));
    }
    end();
  }

  /// Waits until the TAP has a frame, or the held frame is due, or the run stops.
  asio::awaitable<error_code> wait_for_tap() {
    using Wait = asio::posix::descriptor_base::wait_type;
    const auto due = out_faults_.poll_at();
    if (!due) {
      auto [ec] = co_await tap_.async_wait(Wait::wait_read, as_tuple(use_awaitable));
      co_return ec == asio::error::operation_aborted ? error_code() : ec;
    }
    // Waiting for readiness, never racing a read against the timer, so that
    // the loser of the race can never have consumed a frame.
    out_hold_timer_.expires_at(*due);
    auto woken = co_await (tap_.async_wait(Wait::wait_read, as_tuple(use_awaitable)) ||
                           out_hold_timer_.async_wait(as_tuple(use_awaitable)));
    const error_code ec = woken.index() == 0 ? std::get<0>(std::get<0>(woken)) : error_code();
    co_return ec == asio::error::operation_aborted ? error_code() : ec;
  }

  /// On a clean stop: what the kernel has already queued, then the held frame.
  asio::awaitable<void> drain_to_gateway() {
    for (std::size_t i = 0; i < max_drain; ++i) {
      error_code ec;
      const std::size_t n = tap_.read_some(asio::buffer(out_frame_), ec);
      if (ec) break;
      if (!co_await send_to_gateway(
              out_faults_.push(FrameView(out_frame_.data(), n), Clock::now())))
        co_return;
    }
    co_await send_to_gateway(out_faults_.flush());
  }

  /// Sends each frame as one binary message; false once the connection is unusable.
  asio::awaitable<bool> send_to_gateway(Emission frames) {
    for (const FrameView frame : frames) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(frame.data(), frame.size()),
                                              as_tuple(use_awaitable));
      if (ec) co_return sending_failed(ec);
    }
    co_return true;
  }

  /// Sends what the corked stream holds; false once the connection is unusable.
  asio::awaitable<bool> flush_to_gateway() {
    auto [ec] = co_await ws_.next_layer().async_uncork(as_tuple(use_awaitable));
    if (ec) co_return sending_failed(ec);
    co_return true;
  }

  bool sending_failed(const error_code& ec) {
    gateway_gone_ = true;
    if (!stopping_) {
      if (is_gateway_gone(ec)) {
        console::err("vexlo-tap: the gateway closed the connection\n");
      } else {
        fail(Error("sending to the gateway: " + ec.message()));
      }
      stop(false);
    }
    return false;
  }

  /// The in pump: gateway → TAP.
  asio::awaitable<void> inbound() {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(in_buffer_, as_tuple(use_awaitable));
      if (ec) {
        // Also the end of our own close handshake, which needs nothing more.
        gateway_gone_ = true;
        if (!stopping_) {
          if (is_gateway_gone(ec)) {
            std::string line = "vexlo-tap: the gateway closed the connection";
            if (ec == websocket::error::closed && ws_.reason().code != 0) {
              line += " (code " + std::to_string(ws_.reason().code) + ")";
            }
            console::err(line + "\n");
          } else {
            fail(Error("reading from the gateway: " + ec.message()));
          }
          stop(false);
        }
        co_return;
      }
      if (ws_.got_text()) {
        const std::string text = beast::buffers_to_string(in_buffer_.data());
        console::err("vexlo-tap: text from the gateway: " + trim_line_end(text) + "\n");
      } else {
        const auto* bytes = static_cast<const std::uint8_t*>(in_buffer_.data().data());
        write_to_tap(in_faults_.push(FrameView(bytes, n), Clock::now()));
        // A newly held frame needs the release timer set to its deadline.
        if (in_faults_.poll_at()) in_hold_timer_.cancel();
      }
      in_buffer_.consume(in_buffer_.size());
    }
  }

  /// Sends a held in-frame on its own once its hold time is over.
  asio::awaitable<void> release_inbound() {
    while (!stopping_) {
      const auto due = in_faults_.poll_at();
      in_hold_timer_.expires_at(due ? *due : Clock::time_point::max());
      co_await in_hold_timer_.async_wait(as_tuple(use_awaitable));
      if (stopping_) break;
      write_to_tap(in_faults_.poll(Clock::now()));
    }
  }

  void write_to_tap(Emission frames) {
    for (const FrameView frame : frames) {
      // Anything shorter than an Ethernet header is no frame; the kernel
      // would refuse it too.
      if (frame.size() < 14) {
        ++tap_write_errors_;
        continue;
      }
      error_code ec;
      const std::size_t n = tap_.write_some(asio::buffer(frame.data(), frame.size()), ec);
      if (ec || n != frame.size()) ++tap_write_errors_;
    }
  }

  asio::awaitable<void> watch_signals() {
    auto [ec, number] = co_await signals_->async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    console::err("vexlo-tap: stopping on signal " + std::to_string(number) + "\n");
    stop(true);
    // A second signal, or a gateway that does not finish the close in time,
    // cuts the connection.
    stop_deadline_.expires_after(stop_timeout);
    co_await (signals_->async_wait(as_tuple(use_awaitable)) ||
              stop_deadline_.async_wait(as_tuple(use_awaitable)));
    if (!ended_) {
      console::err("vexlo-tap: cutting the connection\n");
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }

  /// Stops reading from the TAP; `clean` lets queued and held frames leave.
  void stop(bool clean) {
    if (stopping_) return;
    stopping_ = true;
    clean_stop_ = clean;
    error_code ignored;
    tap_.cancel(ignored);
    out_hold_timer_.cancel();
    in_hold_timer_.cancel();
    if (ready_) write_to_tap(in_faults_.flush());
  }

  /// The last step of every run: nothing may stay pending on the io_context.
  void end() {
    ended_ = true;
    stop(false);
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (signals_) signals_->cancel(ignored);
    stop_deadline_.cancel();
  }

  void fail(Error error) {
    if (!error_) error_ = std::move(error);
    stop(false);
  }

  asio::io_context& io_;
  const Options& options_;
  std::optional<UniqueFd> netns_;
  websocket::stream<BatchedStream<beast::tcp_stream>> ws_;
  asio::posix::stream_descriptor tap_;
  std::string tap_name_;
  asio::steady_timer out_hold_timer_;
  asio::steady_timer in_hold_timer_;
  asio::steady_timer stop_deadline_;
  std::optional<asio::signal_set> signals_;
  FaultInjector out_faults_;
  FaultInjector in_faults_;
  std::vector<std::uint8_t> out_frame_;
  beast::flat_buffer in_buffer_;
  std::uint64_t tap_write_errors_ = 0;
  bool ready_ = false;
  bool stopping_ = false;
  bool clean_stop_ = false;
  bool gateway_gone_ = false;
  bool ended_ = false;
  std::optional<Error> error_;
};

std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

} // namespace

Status run(const Options& options) {
  // Open the namespace first: a missing one is the user's mistake and should
  // not cost a connection to the gateway.
  std::optional<UniqueFd> netns;
  if (!options.netns.empty()) {
    auto fd = open_netns(options.netns);
    if (!fd) return fd.error();
    netns = std::move(*fd);
  }
  const std::uint64_t seed = options.seed ? *options.seed : random_seed();
  if (options.in.any() || options.out.any()) {
    console::err("vexlo-tap: fault seed " + std::to_string(seed) + "\n");
  }

  asio::io_context io(1);
  Session session(io, options, std::move(netns), seed);
  asio::co_spawn(io, session.run(), session.completion());
  io.run();
  session.print_summary();
  return session.result();
}

} // namespace vexlo::tap
