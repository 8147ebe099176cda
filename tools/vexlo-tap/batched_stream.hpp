// The WebSocket client's transport: reads in large chunks, and writes gathered
// while the out pump holds them back.
//
// The WebSocket stream reads through a buffer of one Ethernet frame's size,
// so reading the socket directly would cost a system call per frame; here one
// read takes up to 64 KiB and later reads are served from it. Writes go
// straight through, except while the stream is corked (`cork`) or a gathered
// write is in flight: then they are appended to a buffer and complete at once,
// and `async_uncork` sends everything appended in one write. So the frames the
// TAP interface had queued leave together, with any control frame the reader
// answered meanwhile in its place.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace vexlo::tap {

template <class Next> class BatchedStream {
public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  /// Holds writes back until `async_uncork`.
  void cork() noexcept { corked_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, step = Step::start](auto& self, boost::system::error_code ec = {},
                                            std::size_t n = 0) mutable {
          switch (step) {
          case Step::start:
            if (in_begin_ != in_end_ || asio::buffer_size(buffers) == 0) {
              step = Step::posted;
              return asio::post(next_.get_executor(), std::move(self));
            }
            step = Step::io;
            return next_.async_read_some(asio::buffer(in_), std::move(self));
          case Step::io:
            if (ec) return self.complete(ec, 0);
            in_begin_ = 0;
            in_end_ = n;
            break;
          case Step::posted:
            break;
          }
          const std::size_t copied =
              asio::buffer_copy(buffers, asio::buffer(in_.data() + in_begin_, in_end_ - in_begin_));
          in_begin_ += copied;
          self.complete({}, copied);
        },
        token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, step = Step::start, held = std::size_t{0}](
            auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          switch (step) {
          case Step::start:
            if (corked_ || flushing_) {
              held = asio::buffer_size(buffers);
              const std::size_t old = out_.size();
              out_.resize(old + held);
              asio::buffer_copy(asio::buffer(out_.data() + old, held), buffers);
              step = Step::posted;
              return asio::post(next_.get_executor(), std::move(self));
            }
            step = Step::io;
            return next_.async_write_some(buffers, std::move(self));
          case Step::io:
            return self.complete(ec, n);
          case Step::posted:
            return self.complete({}, held);
          }
        },
        token, next_);
  }

  /// Sends every held write in one write (and whatever is appended while it
  /// is in flight after it), then lets writes through again.
  template <class Token> auto async_uncork(Token&& token) {
    namespace asio = boost::asio;
    return asio::async_compose<Token, void(boost::system::error_code)>(
        [this, step = Step::start](auto& self, boost::system::error_code ec = {},
                                   std::size_t = 0) mutable {
          if (step == Step::start) {
            corked_ = false;
            if (flushing_ || out_.empty()) {
              // A gathered write in flight already takes what was appended.
              step = Step::posted;
              return asio::post(next_.get_executor(), std::move(self));
            }
            step = Step::io;
            flushing_ = true;
          } else if (step == Step::posted) {
            return self.complete({});
          } else {
            sending_.clear();
            if (ec || out_.empty()) {
              flushing_ = false;
              if (ec) out_.clear();
              return self.complete(ec);
            }
          }
          sending_.swap(out_);
          asio::async_write(next_, asio::buffer(sending_), std::move(self));
        },
        token, next_);
  }

private:
  enum class Step { start, io, posted };

  Next next_;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(64 * 1024);
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::vector<std::uint8_t> out_;     // held writes
  std::vector<std::uint8_t> sending_; // the gathered write in flight
  bool corked_ = false;
  bool flushing_ = false;
};

/// The WebSocket close handshake's end: the transport underneath is closed.
template <class Next>
void teardown(boost::beast::role_type role, BatchedStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

} // namespace vexlo::tap
