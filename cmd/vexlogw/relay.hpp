// The link relay of the virtual network: one page ⇄ one switch port.
//
// Theory of operation: the page's WebSocket and the relay end of a loopback
// pair are joined by two pumps. The client pump turns each binary message
// into one record of the link framing (4-byte big-endian length, then the
// frame) and hands each text message to the control handler; the link pump
// turns each record from the switch into one binary message. Whichever pump
// ends first tears the connection down: the hotspot is put back once for the
// connection (a second teardown waits for that restore), then the page's
// connection and the relay end are closed, which ends the other pump and the
// switch port. Each pump moves whatever one read brought in one write (every
// whole record or message, in order) and waits on that write before reading
// again, so a slow side holds back the other through the stream.
#pragma once

#include "cmd/vexlogw/backend.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string>

namespace vexlo {

/// Largest record the relay takes from the link: the switch never passes on
/// a frame longer than this, so a longer length means a broken stream.
inline constexpr std::size_t max_link_record = 64 * 1024;

/// Relays between the page on `conn` and the relay end `link` until both
/// pumps have ended. Always returns success.
boost::asio::awaitable<Status> handleWebSocketCommunication(Context& ctx, ws::Connection& conn,
                                                            boost::asio::ip::tcp::socket& link,
                                                            const std::string& remoteAddr);

} // namespace vexlo
