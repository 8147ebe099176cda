#include "cmd/vexlogw/water_backend.hpp"

#include "pkg/base/console.hpp"
#include "virtualnet/capture/pcap.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

namespace vexlo {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

/// The system's text for the last failed file operation.
std::string file_error() {
  const int error = errno;
  if (error == 0) return "short write";
  return std::strerror(error);
}

} // namespace

std::string decimal_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

WaterBackend::WaterBackend(const Configuration& config, DeviceOpener open, Clock clock)
    : config_(config), open_(std::move(open)), clock_(std::move(clock)) {}

WaterBackend::~WaterBackend() = default;

Status WaterBackend::Setup(Context& ctx) {
  auto device = open_(ctx.io);
  if (!device) return device.error().wrap("error creating TAP interface: ");
  ifce_ = std::move(device.value());
  std::string line = "Created a TAP interface with name: ";
  line += ifce_->name();
  line += '\n';
  console::out(line);
  readTurn_.emplace(ctx.io, 1);
  writeTurn_.emplace(ctx.io, 1);

  if (!config_.CaptureFile.empty()) {
    if (Status ready = setupPCAP(); !ready)
      return ready.error().wrap("error setting up PCAP file: ");
    std::string enabled = "PCAP capture enabled: ";
    enabled += config_.CaptureFile;
    enabled += '\n';
    console::out(enabled);
  }
  return {};
}

Status WaterBackend::setupPCAP() {
  // "w+b" creates the file or empties an existing one, for reading and
  // writing, with mode 0666 less the umask.
  std::FILE* file = std::fopen(config_.CaptureFile.c_str(), "w+b");
  if (file == nullptr) return Error(file_error()).wrap("error creating PCAP file: ");
  // Unbuffered: each fwrite below reaches the file as one write, at once.
  std::setvbuf(file, nullptr, _IONBF, 0);
  const auto header = capture::encode_file_header(
      {.link_type = capture::LinkType::ethernet, .snaplen = bridge_snaplen, .thiszone = 0});
  errno = 0;
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
    Error failure = Error(file_error()).wrap("error writing PCAP header: ");
    std::fclose(file);
    return failure;
  }
  pcapFile_.reset(file);
  return {};
}

void WaterBackend::writePCAP(std::span<const std::uint8_t> frame) {
  if (!pcapFile_) return;
  std::string failure;
  {
    std::lock_guard lock(captureLock_);
    // Frames are never cut: both lengths are the whole frame's. Pages and the
    // adapter never bring one longer than the snapshot length.
    const auto head = capture::encode_record_header(clock_(), frame.size(), 0xffffffff);
    std::FILE* file = pcapFile_.get();
    errno = 0;
    if (std::fwrite(head.data(), 1, head.size(), file) != head.size()) {
      failure = "error writing packet header: ";
      failure += file_error();
    } else if (!frame.empty() && std::fwrite(frame.data(), 1, frame.size(), file) != frame.size()) {
      failure = file_error();
    }
    std::clearerr(file);
  }
  if (failure.empty()) return;
  std::string line = "Error writing to PCAP file: ";
  line += failure;
  line += '\n';
  console::out(line);
}

/// The relay state of one page.
struct WaterBackend::Relay {
  WaterBackend& backend;
  ws::Connection& conn;
  platform::TapDevice& ifce;
  const std::string& remote;
  platform::ReadStop stopRead;

  /// Runs once per pump as it ends. Closing the page's connection makes the
  /// client pump's read fail; giving up the device read (or the wait for its
  /// turn) ends the device pump without taking another frame.
  void teardown() {
    conn.close();
    stopRead.request();
  }

  /// Page → adapter.
  boost::asio::awaitable<void> client_pump() {
    for (;;) {
      auto message = co_await conn.read_message();
      if (!message) break;
      const std::vector<std::uint8_t>& payload = message->payload;
      if (message->kind == ws::MessageKind::text) {
        std::string line = "[";
        line += remote;
        line += "] Incoming message: ";
        line += decimal_bytes(payload);
        line += '\n';
        console::out(line);
        continue;
      }
      // No adapter takes a frame this long, and the capture file promises
      // none: the page is broken, and its connection ends.
      if (payload.size() > bridge_snaplen) break;
      backend.writePCAP(payload);
      auto [turn] = co_await backend.writeTurn_->async_send(boost::system::error_code{},
                                                            as_tuple(use_awaitable));
      if (turn) break;
      Status written = co_await ifce.write(payload);
      backend.writeTurn_->try_receive([](boost::system::error_code) {});
      if (!written) break;
    }
    teardown();
  }

  /// Adapter → page.
  boost::asio::awaitable<void> device_pump() {
    // One buffer for every read of this pump.
    std::vector<std::uint8_t> buffer(bridge_frame_buffer);
    for (;;) {
      if (stopRead.requested()) break;
      auto [turn] = co_await backend.readTurn_->async_send(
          boost::system::error_code{},
          boost::asio::bind_cancellation_slot(stopRead.slot(), as_tuple(use_awaitable)));
      if (turn) break;
      Result<std::size_t> got = co_await ifce.read(buffer, stopRead);
      backend.readTurn_->try_receive([](boost::system::error_code) {});
      if (!got) break;
      const std::span<const std::uint8_t> frame(buffer.data(), got.value());
      backend.writePCAP(frame);
      if (!co_await conn.send_frame(ws::Opcode::binary, frame)) break;
    }
    teardown();
  }
};

boost::asio::awaitable<Status> WaterBackend::handleWebSocketWithTAP(Context&, ws::Connection& conn,
                                                                    platform::TapDevice& ifce,
                                                                    const std::string& remoteAddr) {
  using namespace boost::asio::experimental::awaitable_operators;
  Relay relay{*this, conn, ifce, remoteAddr, {}};
  co_await (relay.device_pump() && relay.client_pump());
  co_return Status{};
}

boost::asio::awaitable<Status> WaterBackend::HandleConnection(Context& ctx, ws::Connection& conn,
                                                              std::string remoteAddr) {
  if (!ifce_) co_return Status{}; // no adapter without a successful Setup
  co_return co_await handleWebSocketWithTAP(ctx, conn, *ifce_, remoteAddr);
}

Status WaterBackend::Cleanup() {
  pcapFile_.reset(); // its close error is of no use to anyone
  if (!ifce_) return {};
  return ifce_->close();
}

} // namespace vexlo
