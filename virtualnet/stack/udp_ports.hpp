// UDP ports of the gateway host.
//
// Services bind a port, on one address or on every address the host takes
// (it takes them all); the first binding that matches a datagram's
// destination gets it. Datagrams that no service claims go to the unclaimed
// hook (the outbound forwarder), or are dropped while there is none.
#pragma once

#include "virtualnet/stack/hooks.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace vexlo::stack {

/// Dispatches the host's UDP datagrams to the services bound to their ports.
class UdpPorts final : public UdpHandler {
public:
  /// Binds `port` on `address` (every address when none) to `handler`, which
  /// must outlive this table. Earlier bindings win.
  void bind(std::uint16_t port, std::optional<wire::Ipv4Address> address, UdpHandler& handler) {
    bindings_.push_back({port, address, &handler});
  }

  /// Removes the binding of `port` on `address` to `handler`, if there is one.
  void unbind(std::uint16_t port, std::optional<wire::Ipv4Address> address,
              const UdpHandler& handler) {
    std::erase_if(bindings_, [&](const Binding& b) {
      return b.port == port && b.address == address && b.handler == &handler;
    });
  }

  /// True when a binding claims `port` on `address`.
  [[nodiscard]] bool bound(std::uint16_t port, wire::Ipv4Address address) const {
    return std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding& b) {
      return b.port == port && (!b.address || *b.address == address);
    });
  }

  /// Receives what no binding claims; null drops it.
  void set_unclaimed(UdpHandler* handler) noexcept { unclaimed_ = handler; }

  void on_udp(const InboundIpv4& ip, const wire::UdpView& datagram, Instant now,
              Ipv4Sender& out) override {
    for (const Binding& b : bindings_) {
      if (b.port == datagram.destination_port() &&
          (!b.address || *b.address == ip.header.destination)) {
        b.handler->on_udp(ip, datagram, now, out);
        return;
      }
    }
    if (unclaimed_ != nullptr) unclaimed_->on_udp(ip, datagram, now, out);
  }

  [[nodiscard]] std::optional<Instant> poll_at() const override {
    std::optional<Instant> earliest = unclaimed_ ? unclaimed_->poll_at() : std::nullopt;
    for (const Binding& b : bindings_) {
      if (const auto due = b.handler->poll_at(); due && (!earliest || *due < *earliest))
        earliest = due;
    }
    return earliest;
  }

  void poll(Instant now, Ipv4Sender& out) override {
    for (const Binding& b : bindings_)
      b.handler->poll(now, out);
    if (unclaimed_ != nullptr) unclaimed_->poll(now, out);
  }

private:
  struct Binding {
    std::uint16_t port;
    std::optional<wire::Ipv4Address> address;
    UdpHandler* handler;
  };
  std::vector<Binding> bindings_;
  UdpHandler* unclaimed_ = nullptr;
};

} // namespace vexlo::stack
