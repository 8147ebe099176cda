// Arbitrary bytes as an upgrade request: Beast's request parser with the listener's kind of
// header limit, then the upgrade checks and the answer they lead to.
#include "pkg/websocket/handshake.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) {
    return 0;
  }

  const auto outcome = vexlo::ws::check_upgrade(parser.get().base());
  if (const auto* key = std::get_if<std::string>(&outcome)) {
    const std::string response = vexlo::ws::switching_protocols_response(*key);
    // Fixed header lines and a 28-character accept value, whatever the key held.
    if (key->size() != 24 || response.size() != 129 ||
        std::string_view(response).substr(response.size() - 4) != "\r\n\r\n") {
      std::abort();
    }
    return 0;
  }
  const auto& refusal = std::get<vexlo::ws::UpgradeRefusal>(outcome);
  if (refusal.status != 400 && refusal.status != 405 && refusal.status != 426 &&
      refusal.status != 505) {
    std::abort();
  }
  const std::string response = vexlo::ws::refusal_response(refusal);
  if (response.size() < refusal.text.size() ||
      response.compare(response.size() - refusal.text.size(), std::string::npos, refusal.text) !=
          0) {
    std::abort();
  }
  return 0;
}
