/*
 * Turns the arguments after the program name into a Command. Each value-taking flag is looked up
 * by exact name in a table, and its value comes either after "=" or from the next argument. A
 * per-flag parser then checks the value and stores it in Options, and the first failure ends
 * parsing with the offending text quoted. "--help" returns at once when reached, so the required
 * --url check is skipped for it. Arguments before it are still parsed, and a bad one there is
 * reported instead of the help.
 */
#include "tools/vexlo-tap/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <linux/if.h>

namespace vexlo::tap {

namespace {

/// Flags that take a value, and what each one sets.
enum class Flag {
  url,
  netns,
  tap,
  mac,
  address,
  drop_in,
  drop_out,
  dup_in,
  dup_out,
  reorder_in,
  reorder_out,
  reorder_hold_ms,
  seed,
};

struct FlagName {
  std::string_view name;
  Flag flag;
};

// The lookup scans every entry, so order does not matter; names are distinct, so at most one entry
// matches. "--up" and "--help" are absent because they take no value and are handled before the
// lookup.
constexpr FlagName value_flags[] = {
    {"--url", Flag::url},
    {"--netns", Flag::netns},
    {"--tap", Flag::tap},
    {"--mac", Flag::mac},
    {"--address", Flag::address},
    {"--drop-in", Flag::drop_in},
    {"--drop-out", Flag::drop_out},
    {"--dup-in", Flag::dup_in},
    {"--dup-out", Flag::dup_out},
    {"--reorder-in", Flag::reorder_in},
    {"--reorder-out", Flag::reorder_out},
    {"--reorder-hold-ms", Flag::reorder_hold_ms},
    {"--seed", Flag::seed},
};

// The text is wrapped as is, without escaping, so an embedded quote mark appears unchanged in the
// message.
std::string quoted(std::string_view text) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "\"" + std::string(...).
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// Succeeds only if from_chars consumes the whole text: "7x" stops at 'x' and gives nullopt, as do
// empty text, a leading '+' or space, a '-' for unsigned types and any value out of range for T.
template <class T> std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// For doubles from_chars also accepts forms such as "1e-1", "inf" and "nan"; isfinite turns the
// last two away. For example, "0.25" passes and "1.5" fails.
Result<double> parse_rate(std::string_view flag, std::string_view text) {
  const auto value = parse_number<double>(text);
  if (!value || !std::isfinite(*value) || *value < 0 || *value > 1) {
    return Error(std::string(flag) + " needs a probability from 0 to 1, not " + quoted(text));
  }
  return *value;
}

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The text must be exactly 17 characters: hex pairs start at offsets 0, 3, …, 15 with colons at 2,
// 5, …, 14. The sixth pair has no colon after it, hence the i < 5 test. For example,
// "24-0a-c4-00-01-10" fails at offset 2.
Result<MacAddress> parse_mac(std::string_view text) {
  const Error bad("--mac needs six hex bytes joined by colons (24:0a:c4:00:01:10), not " +
                  quoted(text));
  if (text.size() != 17) return bad;
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const auto hi = hex_digit(text[i * 3]);
    const auto lo = hex_digit(text[i * 3 + 1]);
    if (!hi || !lo || (i < 5 && text[i * 3 + 2] != ':')) return bad;
    mac[i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  // A group address would make the kernel refuse the interface's address.
  if (mac[0] & 0x01) return Error("--mac must be a unicast address, not " + quoted(text));
  return mac;
}

Result<Ipv4Prefix> parse_prefix(std::string_view text) {
  const Error bad("--address needs an IPv4 address and prefix length (10.13.37.2/24), not " +
                  quoted(text));
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad;
  Ipv4Prefix prefix;
  std::string_view rest = text.substr(0, slash);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = i < 3 ? rest.find('.') : rest.size();
    // dot == 0 rejects an empty octet as in "10..37.2", and dot > 3 rejects more than three
    // digits. Leading zeros pass, so "010" reads as 10.
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return bad;
    const auto octet = parse_number<unsigned>(rest.substr(0, dot));
    if (!octet || *octet > 255) return bad;
    prefix.address[i] = static_cast<std::uint8_t>(*octet);
    // For the fourth octet dot equals rest.size(), and dot + 1 would run past the end, so the min
    // clamps the removal.
    rest.remove_prefix(std::min(rest.size(), dot + 1));
  }
  if (!rest.empty()) return bad;
  const auto length = parse_number<unsigned>(text.substr(slash + 1));
  if (!length || *length > 32) return bad;
  prefix.length = *length;
  return prefix;
}

Result<GatewayUrl> parse_url(std::string_view text) {
  constexpr std::string_view scheme = "ws://";
  if (text.substr(0, scheme.size()) != scheme) {
    return Error("--url must start with ws://, not " + quoted(text));
  }
  std::string_view rest = text.substr(scheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  GatewayUrl url;
  // Everything from the first '/' after the authority, query included, is kept as the request
  // target.
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return Error("--url has an unclosed \"[\": " + quoted(text));
    url.host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') {
      return Error("--url has text after \"]\": " + quoted(text));
    }
    if (!authority.empty()) port = authority.substr(1);
  } else {
    const auto colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Error("--url names no host: " + quoted(text));
  if (authority.find('@') != std::string_view::npos) {
    return Error("--url may not carry user information: " + quoted(text));
  }
  if (port.empty()) {
    url.port = "80";
  } else {
    const auto number = parse_number<unsigned>(port);
    if (!number || *number == 0 || *number > 65535) {
      return Error("--url has a bad port: " + quoted(text));
    }
    // The port is re-rendered from the parsed number, so "09011" is stored as "9011".
    url.port = std::to_string(*number);
  }
  return url;
}

// Writes at most one Options field and returns an empty Status on success. A repeated flag simply
// overwrites, so "--seed 1 --seed 2" leaves seed 2.
Status apply(Options& options, Flag flag, std::string_view name, std::string_view value) {
  auto rate = [&](double& field) -> Status {
    auto parsed = parse_rate(name, value);
    if (!parsed) return parsed.error();
    field = *parsed;
    return {};
  };
  switch (flag) {
  case Flag::url: {
    auto url = parse_url(value);
    if (!url) return url.error();
    options.url = std::move(*url);
    return {};
  }
  case Flag::netns:
    // The name becomes a path under /run/netns.
    if (value.empty() || value.find('/') != std::string_view::npos || value == "." ||
        value == "..") {
      return Error("--netns needs a namespace name, not " + quoted(value));
    }
    options.netns = value;
    return {};
  case Flag::tap:
    // IFNAMSIZ counts the terminating byte of the kernel's name field, so names may hold at most
    // IFNAMSIZ - 1 characters.
    if (value.empty() || value.size() >= IFNAMSIZ || value.find('/') != std::string_view::npos) {
      return Error("--tap needs an interface name of 1 to " + std::to_string(IFNAMSIZ - 1) +
                   " characters, not " + quoted(value));
    }
    options.tap = value;
    return {};
  case Flag::mac: {
    auto mac = parse_mac(value);
    if (!mac) return mac.error();
    options.mac = *mac;
    return {};
  }
  case Flag::address: {
    auto prefix = parse_prefix(value);
    if (!prefix) return prefix.error();
    options.address = *prefix;
    return {};
  }
  case Flag::drop_in:
    return rate(options.in.drop);
  case Flag::drop_out:
    return rate(options.out.drop);
  case Flag::dup_in:
    return rate(options.in.duplicate);
  case Flag::dup_out:
    return rate(options.out.duplicate);
  case Flag::reorder_in:
    return rate(options.in.reorder);
  case Flag::reorder_out:
    return rate(options.out.reorder);
  case Flag::reorder_hold_ms: {
    const auto ms = parse_number<unsigned>(value);
    // Zero is refused, so a held frame always waits a positive time; the upper bound is one
    // minute.
    if (!ms || *ms == 0 || *ms > 60'000) {
      return Error("--reorder-hold-ms needs a number of milliseconds from 1 to 60000, not " +
                   quoted(value));
    }
    options.reorder_hold = std::chrono::milliseconds(*ms);
    return {};
  }
  case Flag::seed: {
    // Accepts the full 64-bit unsigned range; a negative number or one above 2^64 - 1 is refused.
    const auto seed = parse_number<std::uint64_t>(value);
    if (!seed) return Error("--seed needs an unsigned number, not " + quoted(value));
    options.seed = *seed;
    return {};
  }
  }
  return Error("unknown flag " + std::string(name));
}

} // namespace

Result<Command> parse_command_line(std::span<const std::string_view> args) {
  Command command;
  bool have_url = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      command.help = true;
      return command;
    }
    if (arg == "--up") {
      command.options.up = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only arguments starting with "--" are split at '='; "-x=1" stays whole and is reported as
    // unknown. "--tap=" gives an empty value, which the tap check then refuses.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const FlagName* known = nullptr;
    for (const FlagName& candidate : value_flags) {
      if (candidate.name == name) known = &candidate;
    }
    if (known == nullptr) return Error("unknown argument " + quoted(arg));
    if (!value) {
      if (i + 1 >= args.size()) return Error(std::string(name) + " needs a value");
      // The next argument is taken verbatim even if it looks like a flag. "--tap --up" therefore
      // names the interface "--up" rather than setting up.
      value = args[++i];
    }
    if (Status status = apply(command.options, known->flag, name, *value); !status) {
      return status.error();
    }
    // Set only after apply succeeded, so a rejected --url never counts toward the requirement
    // below.
    have_url = have_url || known->flag == Flag::url;
  }
  if (!have_url) return Error("--url is required (for example --url ws://127.0.0.1:9011/)");
  return command;
}

std::string usage_text() {
  return R"(Usage: vexlo-tap --url ws://HOST:PORT/ [options]

Joins a TAP interface to a vexlogw gateway as one simulated device: each
Ethernet frame the interface sends goes to the gateway as one binary WebSocket
message, and each binary message from the gateway is written to the interface
as one frame. Needs root (or CAP_NET_ADMIN) for the TAP interface.

Options:
  --url URL              the gateway's WebSocket address, e.g. ws://127.0.0.1:9011/
  --netns NAME           put the interface into the network namespace NAME (made
                         by "ip netns add NAME"); the gateway is still reached
                         from this program's own namespace
  --tap NAME             interface name (default vexlo0); an existing persistent
                         TAP interface of that name is taken over
  --mac MAC              hardware address of the interface (default 24:0a:c4:00:01:10)
  --address ADDR/LEN     assign an IPv4 address, e.g. 10.13.37.2/24
  --up                   bring the interface up
  --drop-in F            lose a frame with probability F (0 to 1)
  --drop-out F
  --dup-in F             send a frame twice with probability F
  --dup-out F
  --reorder-in F         hold a frame back and send it after the next one with
  --reorder-out F        probability F
  --reorder-hold-ms N    longest wait of a held frame for the next one (default 50)
  --seed N               seed of the fault generator (default: random; printed on
                         standard error when faults are on)
  -h, --help             show this help

"out" is from the interface to the gateway, "in" from the gateway to the
interface. Prints "ready" on standard output once the connection is open, the
gateway's greeting received and the interface set up.

Exit status: 0 when the gateway ends the connection or on SIGINT/SIGTERM
(frames already read still leave), 1 on errors, 2 on a bad command line.
)";
}

} // namespace vexlo::tap
