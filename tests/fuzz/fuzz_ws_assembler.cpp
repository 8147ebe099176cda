// Arbitrary bytes from a page into the message assembler.
//
// The first input byte chooses how the rest is cut into reads (1 to 32 bytes, or all at once),
// so that over the runs headers and payloads are split at every position. Beyond not crashing,
// the events must keep the promises the connection relies on.
#include "pkg/websocket/assembler.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check_event(const vexlo::ws::AssemblerEvent& event) {
  using namespace vexlo::ws;
  if (const auto* message = std::get_if<Message>(&event)) {
    if (message->payload.size() > max_message_size) {
      std::abort();
    }
    if (message->kind == MessageKind::text && !is_valid_utf8(message->payload)) {
      std::abort();
    }
  } else if (const auto* answer = std::get_if<ControlAnswer>(&event)) {
    if (answer->opcode != Opcode::pong || answer->payload.size() > max_control_payload) {
      std::abort();
    }
  } else if (const auto* final_answer = std::get_if<FinalAnswer>(&event)) {
    if (final_answer->answer.opcode != Opcode::close ||
        final_answer->answer.payload.size() > max_control_payload ||
        final_answer->answer.payload.size() == 1) {
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexlo::ws;
  if (size == 0) {
    return 0;
  }
  const std::size_t selector = data[0] % 33;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::size_t piece = selector == 0 ? std::max<std::size_t>(input.size(), 1) : selector;

  MessageAssembler assembler;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    assembler.feed(input.subspan(at, std::min(piece, input.size() - at)));
    // Every event consumes input or ends the read, so more events than bytes is a hang.
    for (std::size_t events = 0;; ++events) {
      if (events > input.size() + 1) {
        std::abort();
      }
      const AssemblerEvent event = assembler.next();
      if (std::holds_alternative<NeedInput>(event)) {
        break;
      }
      check_event(event);
      if (assembler.failed()) {
        // Failure is final: nothing fed afterwards revives the reader.
        assembler.feed(input);
        if (!std::holds_alternative<Failure>(assembler.next())) {
          std::abort();
        }
        return 0;
      }
    }
  }
  return 0;
}
