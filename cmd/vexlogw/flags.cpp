/*
 * Checks the parsed command-line values and maps them into settings. validateAndMapFlags refuses
 * forwards in bridge mode, then passes each forward through map_forward, which splits it, checks
 * both ports and builds the key. It then checks the listen port and copies the capture file name.
 */
#include "cmd/vexlogw/flags.hpp"

#include "pkg/base/text.hpp"

#include <string_view>

namespace vexlo {

flagCfg flags;

namespace {

constexpr std::int64_t max_port = 65535;

/// `text` split at every ":", empty parts kept.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    // "80::81" gives "80", "" and "81"; text without a colon gives one part.
    const auto colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

/// Checks one port text of a forward; `which` is "local" or "remote".
Status check_port(std::string_view port, std::string_view which, const std::string& forward) {
  const std::string prefix =
      "invalid " + std::string(which) + " port specified in forward argument (" + forward + ")";
  const auto number = parse_int64(port, 10);
  if (!number) return number.error().wrap(prefix + ": ");
  // Port 0 passes; -1 or 65536 fail with the bare prefix, without a parse error.
  if (*number < 0 || *number > max_port) return Error(prefix);
  return {};
}

/// Checks one forward text and stores it in `cfg`.
Status map_forward(const std::string& forward, Configuration& cfg) {
  auto parts = split_colons(forward);
  std::string protocol;
  // Only a four-part text led by exactly "udp" keeps a protocol; "tcp:80:h:81" stays four parts
  // and is refused below.
  if (parts.size() == 4 && parts[0] == "udp") {
    parts.erase(parts.begin());
    protocol = "udp:";
  }
  if (parts.size() != 3) {
    return Error("arg ``" + forward +
                 "`` is not formatted using the syntax '[udp:]localPort:addr:remotePort'");
  }
  const std::string_view local_port = parts[0];
  const std::string_view address = parts[1];
  const std::string_view remote_port = parts[2];
  if (Status ok = check_port(local_port, "local", forward); !ok) return ok;
  if (Status ok = check_port(remote_port, "remote", forward); !ok) return ok;
  cfg.Forwards.insert_or_assign(protocol + ":" + std::string(local_port),
                                join_host_port(address, remote_port));
  return {};
}

} // namespace

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  // An address such as ::1 becomes "[::1]:80".
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

Status validateAndMapFlags(const flagCfg& flags, Configuration& cfg) {
  if (flags.bridge && !flags.forwardList.empty()) {
    return Error("bridge mode does not support port forwarding. remove the --forward flag");
  }
  for (const std::string& forward : flags.forwardList) {
    if (Status ok = map_forward(forward, cfg); !ok) return ok;
  }
  if (flags.listenPort < 0 || flags.listenPort > max_port) {
    return Error("invalid listen port specified (" + std::to_string(flags.listenPort) + ")");
  }
  cfg.CaptureFile = flags.captureFile;
  return {};
}

} // namespace vexlo
