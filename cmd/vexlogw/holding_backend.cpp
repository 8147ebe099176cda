/*
 * Keeps an admitted page connected until it leaves, printing each text message tagged with the
 * peer address and ignoring other kinds.
 */
#include "cmd/vexlogw/holding_backend.hpp"

#include "pkg/base/console.hpp"

namespace vexlo {

boost::asio::awaitable<Status> HoldingBackend::HandleConnection(Context&, ws::Connection& conn,
                                                                std::string remoteAddr) {
  for (;;) {
    auto message = co_await conn.read_message();
    // No message means the page has gone; that ends the connection as success.
    if (!message) co_return Status{};
    if (message->kind == ws::MessageKind::text) {
      std::string line = "[" + remoteAddr + "] Incoming message: ";
      line.append(message->payload.begin(), message->payload.end());
      line += '\n';
      console::out(line);
    }
  }
}

} // namespace vexlo
