// Admission of simulator pages.
//
// Every HTTP request reaches one handler, whatever its method and path. It
// admits a page only when its Origin is on the allow-list, upgrades the
// request to a WebSocket connection, greets the page with one JSON text
// message and hands the connection to the backend for the rest of its life.
#pragma once

#include "cmd/vexlogw/backend.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vexlo {

/// The greeting: the first message every admitted page receives.
struct alohaMessage {
  std::string Type = "aloha";       ///< "type"
  std::string Protocol = "vexlogw"; ///< "protocol"
  std::int32_t Version = 1;         ///< "version"
  std::string GatewayVersion;       ///< "gatewayVersion": the build's version text
};

/// The greeting's payload: compact JSON, members in declared order, HTML-safe
/// escaping, then one line feed.
std::string encode_greeting(const alohaMessage& message);

/// Hosts admitted under each scheme; a build fixes them.
struct OriginPolicy {
  std::string_view maker_host;     ///< admitted over https, also with "www."
  std::string_view simulator_host; ///< admitted over https
  std::string_view preview_suffix; ///< any https host ending with it
};

/// Whether a page whose Origin header reads `origin` may connect, under the
/// build's allow-list.
bool checkOrigin(std::string_view origin);

/// Whether `origin` is admitted under `policy`.
bool check_origin(std::string_view origin, const OriginPolicy& policy);

/// What became of a request once the handler is done with it.
enum class Disposition {
  answered,   ///< a response went out; the HTTP connection stays with the server
  taken_over, ///< the handler took the connection over and has closed it
};

/// The request handler: one per process, shared by every connection's task.
class RequestHandler {
public:
  /// A handler that hands admitted pages to `backend`.
  RequestHandler(Backend& backend, Context& ctx) : backend_(backend), ctx_(ctx) {}

  /// Handles one request read from `socket`; `buffer` holds any bytes read
  /// past it. After `taken_over`, `socket` has been moved from.
  boost::asio::awaitable<Disposition>
  operator()(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
             const boost::beast::http::request<boost::beast::http::string_body>& request,
             const std::string& remote_address);

private:
  Backend& backend_;
  Context& ctx_;
};

} // namespace vexlo
