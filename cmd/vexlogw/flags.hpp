// The command line's values and the checks that turn them into settings.
//
// The flag parser writes into `flags`; the pre-action `validateAndMapFlags`
// then checks them and writes the user's forwards and capture file name into
// the settings record. Both run on the start-up task before any other task
// exists; afterwards `flags` is only read (the banner, the backend choice,
// the listen address).
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/config/configuration.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo {

/// The parsed command-line values, in the order the flags are registered.
struct flagCfg {
  /// `--forward`: "[udp:]localPort:remoteAddress:remotePort" texts.
  std::vector<std::string> forwardList;
  /// `--listenPort`: the TCP port on 127.0.0.1 to serve on.
  std::int64_t listenPort = 9011;
  /// `--captureFile`: pcap file name; empty means none.
  std::string captureFile;
  /// `--bridge`: serve through a TAP adapter instead of the virtual network.
  bool bridge = false;
};

/// The process-wide flag values, holding the defaults until parsing.
extern flagCfg flags;

/// The pre-action. Refuses forwards in bridge mode, checks every forward and
/// stores it in `cfg.Forwards` (key "[udp:]:" + local port, value
/// "address:remotePort"), checks the listen port, then sets `cfg.CaptureFile`.
/// The first failing check is returned; forwards stored before it stay.
[[nodiscard]] Status validateAndMapFlags(const flagCfg& flags, Configuration& cfg);

/// `host` and `port` joined by ":", the host in square brackets when it
/// holds a colon.
[[nodiscard]] std::string join_host_port(std::string_view host, std::string_view port);

} // namespace vexlo
