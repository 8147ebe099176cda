// The message reader's whole logic, without I/O.
//
// Theory of operation: the connection feeds the bytes it reads from the page
// into `MessageAssembler::feed` and then asks `next()` what to do, until the
// answer is "need input" again. Frame headers are parsed and checked as soon as
// their bytes are present; payload bytes are unmasked as they arrive and go
// either to the open data message or to the current control frame. The
// assembler never holds more than the unread input, one control payload and one
// data message bounded by `max_message_size`.
//
// Events, in the order the page's frames call for them:
//   - a whole data message (fragments joined, text checked as UTF-8);
//   - a control answer to send before going on (the pong to a ping);
//   - a final answer to send, after which the read fails (the close reply);
//   - a failure with nothing to send (a protocol violation: the page gets no
//     close frame for it).
// After a final answer or a failure the assembler stays failed: every later
// `next()` repeats the failure, whatever is fed.
#pragma once

#include "pkg/base/error.hpp"
#include "pkg/websocket/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace vexlo::ws {

/// The buffered input holds no whole event yet: read more and feed it.
struct NeedInput {};

/// A control frame to send now; the read goes on afterwards.
struct ControlAnswer {
  Opcode opcode;                     ///< pong
  std::vector<std::uint8_t> payload; ///< the ping's payload
};

/// A control frame to send, after which the read ends with `error`.
struct FinalAnswer {
  ControlAnswer answer; ///< the close frame that answers the page's close
  Error error;          ///< why the read ends
};

/// The read ends with `error`; nothing is sent to the page.
struct Failure {
  Error error; ///< the violation
};

/// What the reader has to do next.
using AssemblerEvent = std::variant<NeedInput, Message, ControlAnswer, FinalAnswer, Failure>;

/// Turns the bytes a page sends into data messages and control answers.
class MessageAssembler {
public:
  /// Appends bytes read from the page.
  void feed(std::span<const std::uint8_t> bytes);

  /// Consumes buffered input up to the next event.
  AssemblerEvent next();

  /// True once a final answer or a failure has been handed out.
  [[nodiscard]] bool failed() const noexcept { return failure_.has_value(); }

private:
  AssemblerEvent fail(Error error);
  std::optional<AssemblerEvent> start_frame(const FrameHeader& header);
  std::optional<AssemblerEvent> finish_frame();
  void compact();

  std::vector<std::uint8_t> input_; // bytes fed but not yet consumed, from input_read_ on
  std::size_t input_read_ = 0;

  std::optional<FrameHeader> frame_; // the frame whose payload is being read
  std::uint64_t frame_received_ = 0; // payload bytes of frame_ taken so far

  std::optional<MessageKind> message_kind_; // set while a data message is open
  std::vector<std::uint8_t> message_;
  std::vector<std::uint8_t> control_; // payload of the current control frame

  std::optional<Error> failure_;
};

} // namespace vexlo::ws
