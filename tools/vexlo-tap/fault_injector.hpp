// Fault injection on one direction of a frame path.
//
// Theory of operation: a `FaultInjector` sits between the place where a
// frame is read and the place where it is sent. Each frame handed to `push`
// draws three numbers from the injector's own seeded generator, always three
// and always in the same order (drop, reorder, duplicate), so a seed replays
// the same decisions for the same sequence of frames whatever the rates are.
//
//   - drop: the frame is lost.
//   - reorder: the frame is copied aside and sent right after the next frame
//     that arrives (whether that one is sent, duplicated or dropped). Only one
//     frame is held at a time; a frame that arrives while one is held is not
//     held itself. A held frame that no other frame follows leaves on its own
//     once its hold time is over, so a lone frame is late, never lost.
//   - duplicate: the frame is sent twice in a row.
//
// The injector does no I/O and reads no clock: `push` and `poll` take `now`
// and return the frames to send at once; `poll_at` says when the shell must
// call `poll` next. That keeps it deterministic under test.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexlo::tap {

/// One Ethernet frame, as bytes the caller owns.
using FrameView = std::span<const std::uint8_t>;

/// Probabilities of the faults on one direction, each from 0 (never) to 1 (always).
struct FaultRates {
  double drop = 0;      ///< the frame is lost
  double duplicate = 0; ///< the frame is sent twice in a row
  double reorder = 0;   ///< the frame is held back and sent after the next one

  /// True when any fault can happen.
  [[nodiscard]] bool any() const noexcept { return drop > 0 || duplicate > 0 || reorder > 0; }
};

/// What an injector did, for the summary a run prints at its end.
struct FaultStats {
  std::uint64_t frames = 0;     ///< frames handed to `push`
  std::uint64_t sent = 0;       ///< frames returned for sending, copies included
  std::uint64_t dropped = 0;    ///< frames lost on purpose
  std::uint64_t duplicated = 0; ///< frames sent a second time
  std::uint64_t reordered = 0;  ///< frames held back
};

/// A small, fast generator with a fixed algorithm (SplitMix64), so that a seed
/// gives the same numbers with every compiler and standard library.
class Prng {
public:
  /// A generator whose sequence is fixed by `seed`.
  explicit Prng(std::uint64_t seed) noexcept : state_(seed) {}

  /// The next 64 random bits.
  std::uint64_t next() noexcept;

  /// True with probability `p`: never for p <= 0, always for p >= 1.
  bool chance(double p) noexcept;

private:
  std::uint64_t state_;
};

/// The frames to send now, in order: up to three views into the frame just
/// pushed or into the injector's held copy.
class Emission {
public:
  /// Iteration over the frames to send.
  [[nodiscard]] const FrameView* begin() const noexcept { return frames_.data(); }
  [[nodiscard]] const FrameView* end() const noexcept { return frames_.data() + count_; }
  /// How many frames to send.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  /// True when nothing is to be sent.
  [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
  /// The frame at position `i` (below `size()`).
  [[nodiscard]] FrameView operator[](std::size_t i) const noexcept { return frames_[i]; }

private:
  friend class FaultInjector;
  void add(FrameView frame) noexcept { frames_[count_++] = frame; }

  std::array<FrameView, 3> frames_{};
  std::size_t count_ = 0;
};

/// The fault-injecting step of one direction of a frame path.
///
/// The views that `push`, `poll` and `flush` return stay valid until the next
/// call to any of them (and, for the pushed frame, while the caller keeps its
/// bytes): send them all before handing over the next frame.
class FaultInjector {
public:
  /// The clock whose time points `push` and `poll` take.
  using Clock = std::chrono::steady_clock;

  /// An injector with the given rates and seed. A held frame leaves at the
  /// latest `max_hold` after it arrived; frames longer than `max_frame` are
  /// never held (the held copy's room is set aside once, here).
  FaultInjector(FaultRates rates, std::uint64_t seed, Clock::duration max_hold,
                std::size_t max_frame);

  /// Takes one frame that arrived at `now`; returns the frames to send now.
  Emission push(FrameView frame, Clock::time_point now);

  /// Releases the held frame if its hold time is over at `now`.
  Emission poll(Clock::time_point now);

  /// Releases the held frame at once, for a clean stop.
  Emission flush();

  /// When `poll` has work next: the held frame's deadline, if one is held.
  [[nodiscard]] std::optional<Clock::time_point> poll_at() const noexcept;

  /// What the injector has done so far.
  [[nodiscard]] const FaultStats& stats() const noexcept { return stats_; }

private:
  Emission release();

  FaultRates rates_;
  Prng prng_;
  Clock::duration max_hold_;
  std::size_t max_frame_;
  std::vector<std::uint8_t> held_;
  bool holding_ = false;
  Clock::time_point held_until_{};
  FaultStats stats_;
};

} // namespace vexlo::tap
