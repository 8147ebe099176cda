// Arbitrary bytes as a DNS connection's stream: the first byte picks how the
// rest is split into chunks and how far the clock moves between them; every
// query the stream yields goes through the server's first step and, when the
// resolver would be asked, a resolver outcome made from its own bytes. Beyond
// not crashing: the stream never yields more than its query limit, never
// yields while it should close, frames each reply behind its exact length,
// and every reply fits the limit of TCP.
#include "virtualnet/services/dns/dns_answer.hpp"
#include "virtualnet/services/dns/tcp_query_stream.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace vexlo;
using namespace vexlo::dns;

void require(bool condition) {
  if (!condition) std::abort();
}

const Zones& zones() {
  static const Zones z(std::vector<DnsZone>{
      DnsZone{"vexlo.internal.",
              {ZoneRecord{"gateway", wire::Ipv4Address(10, 13, 37, 1), std::nullopt}},
              std::nullopt}});
  return z;
}

// A resolver outcome of records of every kind, taken from the query's bytes.
platform::LookupOutcome outcome_from(std::span<const std::uint8_t> query) {
  platform::LookupOutcome out;
  if (query.size() % 5 == 0) {
    out.error = "lookup failed";
    return out;
  }
  const std::string text(query.begin(), query.end());
  out.records.emplace_back(platform::ResolvedAddress{{10, 0, 0, 1}});
  out.records.emplace_back(platform::ResolvedName{text});
  out.records.emplace_back(platform::ResolvedMx{1, text + "."});
  out.records.emplace_back(platform::ResolvedText{text});
  out.records.emplace_back(platform::ResolvedSrv{1, 2, 3, "target.example."});
  return out;
}

void answer(TcpQueryStream& stream, std::span<const std::uint8_t> query, stack::Instant now) {
  FirstStep step = first_step(query, Transport::Tcp, zones());
  std::vector<std::uint8_t> reply;
  switch (step.kind) {
  case FirstStep::Kind::drop:
    stream.skip_reply(now);
    return;
  case FirstStep::Kind::reply:
    reply = std::move(step.reply);
    break;
  case FirstStep::Kind::resolve:
    reply = reply_from_lookup(step.query, Transport::Tcp, outcome_from(query));
    break;
  }
  require(reply.size() <= tcp_size_limit);
  const auto framed = stream.frame_reply(reply, now);
  require(framed.size() == reply.size() + 2);
  require(((std::size_t{framed[0]} << 8) | framed[1]) == reply.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const auto step = std::chrono::milliseconds(data[0] * 40);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  stack::Instant now{};
  TcpQueryStream stream(now);
  std::size_t yielded = 0;
  while (!rest.empty()) {
    const auto piece = rest.first(std::min(chunk, rest.size()));
    rest = rest.subspan(piece.size());
    now += step;
    const bool closing_before = stream.should_close();
    const auto queries = stream.receive(piece, now);
    require(!closing_before || queries.empty());
    yielded += queries.size();
    require(yielded <= TcpQueryStream::max_queries && yielded == stream.queries());
    for (const auto& query : queries)
      answer(stream, query, now);
    require(stream.unanswered() == 0);
    if (const auto due = stream.poll_at()) require(*due > now);
  }
  return 0;
}
