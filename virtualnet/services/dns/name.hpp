// Domain names (RFC 1035, sections 2.3.4, 3.1 and 4.1.4).
//
// A `Name` is a list of labels, each 1 to 63 arbitrary bytes, kept exactly as
// received: this server compares names byte for byte, case included, and
// answers with the case the device asked in. The wire form is at most 255
// bytes (every label with its length byte, plus the root's zero byte); the
// factories refuse anything longer, so a `Name` can always be written.
//
// Reading a name from a message follows compression pointers under one rule
// that makes loops impossible: each pointer must lead strictly before the
// first byte of the stretch of labels it ends. Forward pointers, pointers to
// themselves, chains that circle, and reads past the end are all errors.
#pragma once

#include "pkg/base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlo::dns {

/// A domain name: its labels, leftmost first; no labels is the root.
class Name {
public:
  /// Longest label, in bytes (RFC 1035, section 2.3.4).
  static constexpr std::size_t max_label_len = 63;
  /// Longest wire form, length bytes and root included (RFC 1035, section 2.3.4).
  static constexpr std::size_t max_wire_len = 255;

  /// The root name.
  Name() = default;

  /// A name from its labels; fails on an empty or over-long label or an
  /// over-long name.
  static Result<Name> from_labels(std::vector<std::string> labels);

  /// Parses presentation text: labels joined by dots, with the closing dot
  /// ("gateway.vexlo.internal."); "." is the root. Inside a label `\X` stands
  /// for the character X and `\DDD` for the byte with decimal value DDD.
  /// Text without the closing dot is refused: every name here is absolute.
  static Result<Name> parse(std::string_view text);

  /// The labels, leftmost first.
  [[nodiscard]] const std::vector<std::string>& labels() const noexcept { return labels_; }

  /// Presentation text with the closing dot; dots and backslashes inside a
  /// label are escaped with `\`, other bytes outside printable ASCII as `\DDD`.
  [[nodiscard]] std::string text() const;

  /// Size of the uncompressed wire form.
  [[nodiscard]] std::size_t wire_len() const noexcept;

  /// Byte-for-byte equality, case included.
  friend bool operator==(const Name&, const Name&) = default;

private:
  explicit Name(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  std::vector<std::string> labels_;
};

/// A name read from a message, and where the bytes after it begin.
struct DecodedName {
  Name name;           ///< The name, pointers followed.
  std::size_t end = 0; ///< Offset just past the name in place (its zero byte or first pointer).
};

/// Reads the name at `offset` of `message`, following compression pointers
/// (RFC 1035, section 4.1.4) within the whole message.
Result<DecodedName> decode_name(std::span<const std::uint8_t> message, std::size_t offset);

/// Text of labels joined by dots, escaped as `Name::text` does, without a closing dot.
[[nodiscard]] std::string labels_text(std::span<const std::string> labels);

} // namespace vexlo::dns
