/*
 * Runs the DNS server around the pure core. A received UDP datagram, or a message passed to
 * `answer`, goes through `first_step`; a drop or a ready reply is handled at once, and a question
 * for the resolver is posted to a thread pool. The look-up and `reply_from_lookup` run on a pool
 * thread, and the reply is then posted back to `network_`, where `in_flight_` is decremented and
 * the completion runs. Weak copies of `alive_` let a completion that arrives after destruction do
 * nothing.
 */
#include "virtualnet/services/dns/dns_server.hpp"

#include "pkg/logging/log.hpp"
#include "virtualnet/wire/udp.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace vexlo::dns {

ErrorLog console_error_log() {
  return [](std::string_view line) { logging::error(line); };
}

// Construction starts the thread pool, which can throw; the exception becomes an Error instead of
// escaping.
Result<std::unique_ptr<DnsServer>> DnsServer::create(DnsServerConfig config,
                                                     boost::asio::any_io_executor network,
                                                     RunSender run_sender, Resolve resolve,
                                                     ErrorLog error_log) {
  try {
    return std::make_unique<DnsServer>(std::move(config), std::move(network), std::move(run_sender),
                                       std::move(resolve), std::move(error_log));
  } catch (const std::exception& e) {
    std::string text = "cannot start the dns look-up threads: ";
    text += e.what();
    return Error(std::move(text));
  }
}

DnsServer::DnsServer(DnsServerConfig config, boost::asio::any_io_executor network,
                     RunSender run_sender, Resolve resolve, ErrorLog error_log)
    : config_(std::move(config)), zones_(config_.zones), network_(std::move(network)),
      run_sender_(std::move(run_sender)), resolve_(std::move(resolve)),
      error_log_(std::move(error_log)), pool_(std::max<std::size_t>(config_.lookup_threads, 1)) {}

DnsServer::~DnsServer() {
  // Resetting first expires every weak copy, so completions already posted to `network_` return
  // without touching this object.
  alive_.reset();
  // Look-ups still queued are abandoned; running ones finish first, since
  // they use this server's resolver.
  pool_.stop();
  pool_.join();
}

void DnsServer::on_udp(const stack::InboundIpv4& ip, const wire::UdpView& datagram,
                       stack::Instant now, stack::Ipv4Sender& out) {
  if (datagram.destination_port() != server_port) return;
  const auto payload = datagram.payload();
  // Only the first `udp_read_len` bytes of the payload are read; the rest of a longer datagram is
  // ignored.
  const auto query = payload.first(std::min(payload.size(), udp_read_len));
  const Endpoint client{ip.header.source, datagram.source_port()};

  FirstStep step = first_step(query, Transport::Udp, zones_);
  switch (step.kind) {
  case FirstStep::Kind::drop:
    return;
  case FirstStep::Kind::reply:
    send_reply(out, now, client, step.reply);
    return;
  case FirstStep::Kind::resolve:
    break;
  }
  start_lookup(std::move(step), Transport::Udp,
               [this, client](std::optional<std::vector<std::uint8_t>> reply) {
                 if (!reply) return;
                 run_sender_([&](stack::Ipv4Sender& sender, stack::Instant at) {
                   send_reply(sender, at, client, *reply);
                 });
               });
}

void DnsServer::answer(std::span<const std::uint8_t> message, Transport transport, Done done) {
  FirstStep step = first_step(message, transport, zones_);
  switch (step.kind) {
  case FirstStep::Kind::drop:
    done(std::nullopt);
    return;
  case FirstStep::Kind::reply:
    done(std::move(step.reply));
    return;
  case FirstStep::Kind::resolve:
    break;
  }
  // A copy stays here in case the look-up is refused and `done` is never moved away.
  auto shared = std::make_shared<Done>(std::move(done));
  // When the look-up is refused at the bound, the caller is still told, with nothing to send.
  if (!start_lookup(std::move(step), transport,
                    [shared](std::optional<std::vector<std::uint8_t>> reply) {
                      (*shared)(std::move(reply));
                    }))
    (*shared)(std::nullopt);
}

bool DnsServer::start_lookup(FirstStep step, Transport transport, Done done) {
  // Beyond the bound the query is dropped, as a busy server would drop it:
  // the client retries, and memory stays bounded under a flood.
  if (in_flight_ >= config_.max_in_flight) return false;
  // Each accepted look-up is counted off again only when its reply is back on `network_`.
  ++in_flight_;
  boost::asio::post(pool_, [this, alive = std::weak_ptr<int>(alive_), step = std::move(step),
                            transport, done = std::move(done)]() mutable {
    std::vector<std::uint8_t> reply;
    try {
      const platform::LookupOutcome outcome = resolve_(step.question.name, step.question.type);
      reply = reply_from_lookup(step.query, transport, outcome);
    } catch (const std::exception&) {
      // A resolver that throws has failed like any other: NXDOMAIN.
      platform::LookupOutcome failed;
      failed.error = "lookup failed";
      reply = reply_from_lookup(step.query, transport, failed);
    }
    // The reply goes back to `network_` before `done` runs, so the count and the callbacks are
    // never touched from a pool thread.
    boost::asio::post(network_, [this, alive = std::move(alive), reply = std::move(reply),
                                 done = std::move(done)]() mutable {
      if (alive.expired()) return;
      --in_flight_;
      done(std::move(reply));
    });
  });
  return true;
}

void DnsServer::send_reply(stack::Ipv4Sender& out, stack::Instant now, Endpoint to,
                           std::span<const std::uint8_t> reply) {
  // Builds a UDP datagram from the server port to the client and sends it from the configured
  // address; a failed send is only logged.
  std::vector<std::uint8_t> udp(wire::UdpRepr::buffer_len(reply.size()));
  wire::UdpRepr{server_port, to.port}.emit(udp, config_.address, to.address, reply);
  const Status sent = out.send_ipv4({config_.address, to.address, wire::IpProtocol::udp}, udp, now);
  if (!sent) error_log_(sent.error().text());
}

} // namespace vexlo::dns
