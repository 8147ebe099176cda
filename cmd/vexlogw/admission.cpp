/*
 * Decides, for each HTTP request, whether the page may connect, and if so turns the connection
 * into a WebSocket session. The handler first checks the Origin header against the build's
 * allow-list through check_origin. On refusal it answers 403 and leaves the HTTP connection to the
 * server. Otherwise it validates the upgrade, writes the 101 response, and wraps the socket and
 * any bytes already buffered into a ws::Connection. It then sends the greeting and runs the
 * backend on that connection. From the upgrade on, every path closes the connection and reports
 * taken_over.
 */
#include "cmd/vexlogw/admission.hpp"

#include "cmd/vexlogw/build_info.hpp"
#include "pkg/base/console.hpp"
#include "pkg/base/json_string.hpp"
#include "pkg/websocket/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace vexlo {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only the suffix is lowercased here; the text is compared as given, so callers pass an already
// lowercased host, as check_origin does.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == lower(suffix);
}

} // namespace

// Members are written by hand in a fixed order. Strings go through append_json_string, and the
// version is written as plain decimal digits by std::to_string.
std::string encode_greeting(const alohaMessage& message) {
  std::string out = "{\"type\":";
  append_json_string(out, message.Type);
  out += ",\"protocol\":";
  append_json_string(out, message.Protocol);
  out += ",\"version\":";
  out += std::to_string(message.Version);
  out += ",\"gatewayVersion\":";
  append_json_string(out, message.GatewayVersion);
  out += "}\n";
  return out;
}

bool check_origin(std::string_view origin, const OriginPolicy& policy) {
  auto url = boost::urls::parse_uri(origin);
  if (!url) return false;
  // After an authority the path is empty or begins with "/" (RFC 3986, 3.3);
  // the parser lets "http://host:abc" through as port "" and path "abc".
  const std::string_view path = url->encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  const std::string scheme = lower(url->scheme());
  // An IPv6 literal comes without its brackets, percent-encoding decoded.
  const std::string host = lower(url->host_address());
  if (scheme == "https") {
    const std::string maker = lower(policy.maker_host);
    return host == maker || host == "www." + maker || host == lower(policy.simulator_host) ||
           (!policy.preview_suffix.empty() && ends_with_ci(host, policy.preview_suffix));
  }
  if (scheme == "http") return host == "localhost" || host == "127.0.0.1";
  return false;
}

// Builds the policy from the build texts on each call.
bool checkOrigin(std::string_view origin) {
  return check_origin(origin, OriginPolicy{maker_host, simulator_host, preview_suffix});
}

boost::asio::awaitable<Disposition>
RequestHandler::operator()(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                           const http::request<http::string_body>& request,
                           const std::string& remote_address) {
  const std::string origin(request[http::field::origin]);
  console::out("[" + remote_address + "] Client connected (" + origin + ")\n");

  // A refused origin gets a bodiless 403 that keeps the request's keep-alive choice, so after
  // answered the server may read another request on the same connection. Only a failed write makes
  // the handler close the socket itself.
  if (!checkOrigin(origin)) {
    http::response<http::empty_body> response{http::status::forbidden, request.version()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket, response, as_tuple(use_awaitable));
    (void)n;
    console::out("[" + remote_address + "] Invalid origin: " + origin + "\n");
    if (ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return Disposition::taken_over;
    }
    co_return Disposition::answered;
  }

  // From here on the connection is ours, whatever happens.
  auto checked = ws::check_upgrade(request);
  // The outcome of this write is not checked: the refusal is logged and the socket closed either
  // way.
  if (auto* refusal = std::get_if<ws::UpgradeRefusal>(&checked)) {
    const std::string response = ws::refusal_response(*refusal);
    co_await boost::asio::async_write(socket, boost::asio::buffer(response),
                                      as_tuple(use_awaitable));
    console::out("[" + remote_address + "] Web socket error: " + refusal->text + "\n");
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return Disposition::taken_over;
  }
  const std::string accept = ws::switching_protocols_response(std::get<std::string>(checked));
  if (auto [ec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(accept),
                                                       as_tuple(use_awaitable));
      ec) {
    (void)n;
    console::out("[" + remote_address + "] Web socket error: " + ec.message() + "\n");
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return Disposition::taken_over;
  }

  // Bytes the page sent right behind its upgrade request belong to the
  // WebSocket stream; keep them for the backend.
  const auto pending = buffer.data();
  const auto* first = static_cast<const std::uint8_t*>(pending.data());
  ws::Connection conn(std::move(socket), remote_address,
                      std::vector<std::uint8_t>(first, first + pending.size()));
  buffer.consume(buffer.size());

  const std::string greeting =
      encode_greeting(alohaMessage{.GatewayVersion = std::string(version)});
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(greeting.data());
  if (Status sent = co_await conn.send_frame(ws::Opcode::text, {bytes, greeting.size()}); !sent) {
    console::out("[" + remote_address + "] Write error: " + sent.error().text() + "\n");
    conn.close();
    co_return Disposition::taken_over;
  }

  // Backend errors are only logged; the connection is closed after HandleConnection returns,
  // whatever its result.
  if (Status handled = co_await backend_.HandleConnection(ctx_, conn, remote_address); !handled) {
    console::out("[" + remote_address + "] Connection handling error: " + handled.error().text() +
                 "\n");
  }
  conn.close();
  co_return Disposition::taken_over;
}

} // namespace vexlo
