#include "pkg/websocket/assembler.hpp"

#include <algorithm>
#include <string>

namespace vexlo::ws {
namespace {

constexpr std::size_t initial_message_reserve = 2048;

} // namespace

void MessageAssembler::feed(std::span<const std::uint8_t> bytes) {
  // A failed assembler never reads again, so there is no point keeping input.
  if (failure_) {
    return;
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

AssemblerEvent MessageAssembler::fail(Error error) {
  failure_ = error;
  input_.clear();
  input_read_ = 0;
  return Failure{std::move(error)};
}

void MessageAssembler::compact() {
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_read_));
  input_read_ = 0;
}

AssemblerEvent MessageAssembler::next() {
  if (failure_) {
    return Failure{*failure_};
  }
  for (;;) {
    const std::span<const std::uint8_t> unread =
        std::span<const std::uint8_t>(input_).subspan(input_read_);
    if (!frame_) {
      HeaderParse parsed = parse_frame_header(unread, message_kind_.has_value());
      if (auto* error = std::get_if<Error>(&parsed)) {
        return fail(std::move(*error));
      }
      if (std::holds_alternative<NeedBytes>(parsed)) {
        compact();
        return NeedInput{};
      }
      const FrameHeader& header = std::get<FrameHeader>(parsed);
      input_read_ += header.header_size;
      if (auto event = start_frame(header)) {
        return std::move(*event);
      }
      continue;
    }

    const std::uint64_t wanted = frame_->payload_length - frame_received_;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(wanted, unread.size()));
    std::vector<std::uint8_t>& target = frame_->is_control() ? control_ : message_;
    const std::size_t old_size = target.size();
    target.insert(target.end(), unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(take));
    apply_mask(std::span(target).subspan(old_size), frame_->masking_key, frame_received_);
    input_read_ += take;
    frame_received_ += take;
    if (frame_received_ < frame_->payload_length) {
      compact();
      return NeedInput{};
    }
    if (auto event = finish_frame()) {
      return std::move(*event);
    }
  }
}

std::optional<AssemblerEvent> MessageAssembler::start_frame(const FrameHeader& header) {
  if (header.is_control()) {
    control_.clear();
  } else {
    const bool first = header.opcode != Opcode::continuation;
    if (first) {
      message_kind_ = header.opcode == Opcode::text ? MessageKind::text : MessageKind::binary;
      message_.clear();
    }
    // Refuse before buffering anything, so an announced length never turns into memory.
    if (header.payload_length > max_message_size - message_.size()) {
      return fail(Error("message longer than " + std::to_string(max_message_size) + " bytes"));
    }
    // Only the first frame reserves (reserving per fragment would copy the message each time),
    // and only what an Ethernet frame needs: an announced length is not yet a received one.
    if (first) {
      message_.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(header.payload_length, initial_message_reserve)));
    }
  }
  frame_ = header;
  frame_received_ = 0;
  return std::nullopt;
}

std::optional<AssemblerEvent> MessageAssembler::finish_frame() {
  const FrameHeader header = *frame_;
  frame_.reset();
  switch (header.opcode) {
  case Opcode::ping:
    return ControlAnswer{Opcode::pong, std::move(control_)};
  case Opcode::pong:
    // Nobody sends pings to pages, so a pong answers nothing; its payload is dropped.
    return std::nullopt;
  case Opcode::close: {
    std::vector<std::uint8_t> answer = close_answer(control_);
    Error error("connection closed by the page");
    if (const auto violation = close_payload_violation(control_)) {
      error = Error("invalid close frame: " + std::string(*violation));
    }
    fail(error);
    return FinalAnswer{ControlAnswer{Opcode::close, std::move(answer)}, std::move(error)};
  }
  case Opcode::continuation:
  case Opcode::text:
  case Opcode::binary:
    break;
  }
  if (!header.fin) {
    return std::nullopt;
  }
  // UTF-8 is judged on the whole message: a character may straddle two fragments.
  const MessageKind kind = *message_kind_;
  message_kind_.reset();
  if (kind == MessageKind::text && !is_valid_utf8(message_)) {
    return fail(Error("protocol error: text message is not valid UTF-8"));
  }
  return Message{kind, std::move(message_)};
}

} // namespace vexlo::ws
