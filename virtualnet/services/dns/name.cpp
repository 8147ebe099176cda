#include "virtualnet/services/dns/name.hpp"

#include <cstdio>

namespace vexlo::dns {
namespace {

// Top two bits of a length byte: 00 a label, 11 a pointer; 01 and 10 were
// extended label types (RFC 6891, section 5), which no one sends any more.
constexpr std::uint8_t kind_mask = 0xC0;
constexpr std::uint8_t pointer_kind = 0xC0;

bool is_plain(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '.' && c != '\\';
}

void append_label(std::string& out, std::string_view label) {
  for (const char ch : label) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_plain(c)) {
      out += ch;
    } else if (c == '.' || c == '\\') {
      out += '\\';
      out += ch;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
      out += buf;
    }
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

} // namespace

Result<Name> Name::from_labels(std::vector<std::string> labels) {
  std::size_t wire = 1;
  for (const auto& label : labels) {
    if (label.empty()) return Error("empty label");
    if (label.size() > max_label_len) return Error("label longer than 63 bytes");
    wire += 1 + label.size();
  }
  if (wire > max_wire_len) return Error("name longer than 255 bytes");
  return Name(std::move(labels));
}

Result<Name> Name::parse(std::string_view text) {
  if (text == ".") return Name();
  if (text.empty() || text.back() != '.') return Error("name without the closing dot");
  std::vector<std::string> labels;
  std::string label;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (label.empty()) return Error("empty label");
      labels.push_back(std::move(label));
      label.clear();
    } else if (c != '\\') {
      label += c;
    } else if (i + 3 < text.size() && is_digit(text[i + 1]) && is_digit(text[i + 2]) &&
               is_digit(text[i + 3])) {
      const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      if (value > 255) return Error("escaped byte above 255");
      label += static_cast<char>(value);
      i += 3;
    } else if (i + 1 < text.size()) {
      label += text[++i];
    } else {
      return Error("dangling escape");
    }
  }
  // The closing dot is the last character, so the loop ended on a label
  // boundary unless that dot was escaped.
  if (!label.empty()) return Error("name without the closing dot");
  return from_labels(std::move(labels));
}

std::string Name::text() const {
  if (labels_.empty()) return ".";
  std::string out = labels_text(labels_);
  out += '.';
  return out;
}

std::size_t Name::wire_len() const noexcept {
  std::size_t len = 1;
  for (const auto& label : labels_)
    len += 1 + label.size();
  return len;
}

std::string labels_text(std::span<const std::string> labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) out += '.';
    append_label(out, labels[i]);
  }
  return out;
}

Result<DecodedName> decode_name(std::span<const std::uint8_t> message, std::size_t offset) {
  std::vector<std::string> labels;
  std::size_t wire = 1;
  std::size_t pos = offset;
  // Start of the stretch of labels now being read: a pointer that ends it
  // must lead strictly before it, so every jump goes further back and a
  // chain cannot circle (RFC 1035, section 4.1.4, "a prior occurrence").
  std::size_t stretch_start = offset;
  std::size_t end = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= message.size()) return Error("name runs past the message");
    const std::uint8_t len = message[pos];
    if ((len & kind_mask) == pointer_kind) {
      if (pos + 1 >= message.size()) return Error("pointer runs past the message");
      const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | message[pos + 1];
      if (target >= stretch_start) return Error("compression pointer does not lead back");
      if (!jumped) end = pos + 2;
      jumped = true;
      pos = target;
      stretch_start = target;
      continue;
    }
    if ((len & kind_mask) != 0) return Error("unknown label type");
    if (len == 0) {
      if (!jumped) end = pos + 1;
      break;
    }
    wire += 1 + len;
    if (wire > Name::max_wire_len) return Error("name longer than 255 bytes");
    if (message.size() - pos - 1 < len) return Error("label runs past the message");
    labels.emplace_back(reinterpret_cast<const char*>(message.data() + pos + 1), len);
    pos += 1 + len;
  }
  auto name = Name::from_labels(std::move(labels));
  if (!name) return name.error();
  return DecodedName{std::move(*name), end};
}

} // namespace vexlo::dns
