#include "tools/vexlo-tap/fault_injector.hpp"

namespace vexlo::tap {

std::uint64_t Prng::next() noexcept {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool Prng::chance(double p) noexcept {
  // 53 random bits make a double in [0, 1) with every value equally likely,
  // so p = 1 always holds and p = 0 never does.
  const double u = static_cast<double>(next() >> 11) * 0x1.0p-53;
  return u < p;
}

FaultInjector::FaultInjector(FaultRates rates, std::uint64_t seed, Clock::duration max_hold,
                             std::size_t max_frame)
    : rates_(rates), prng_(seed), max_hold_(max_hold), max_frame_(max_frame) {
  // Set aside now so that holding a frame never allocates on the frame path.
  if (rates_.reorder > 0) held_.reserve(max_frame_);
}

Emission FaultInjector::push(FrameView frame, Clock::time_point now) {
  ++stats_.frames;
  // Always draw all three, so one rate never shifts the decisions of another.
  const bool drop = prng_.chance(rates_.drop);
  const bool hold = prng_.chance(rates_.reorder);
  const bool duplicate = prng_.chance(rates_.duplicate);

  // The frame held so far leaves after this one, whatever happens to it.
  const bool release_after = holding_;
  Emission out;
  if (drop) {
    ++stats_.dropped;
  } else if (hold && !holding_ && frame.size() <= max_frame_) {
    held_.assign(frame.begin(), frame.end());
    holding_ = true;
    held_until_ = now + max_hold_;
    ++stats_.reordered;
  } else {
    out.add(frame);
    if (duplicate) {
      out.add(frame);
      ++stats_.duplicated;
    }
    stats_.sent += out.size();
  }
  if (release_after) {
    const Emission held = release();
    for (const FrameView f : held)
      out.add(f);
  }
  return out;
}

Emission FaultInjector::poll(Clock::time_point now) {
  if (holding_ && now >= held_until_) return release();
  return {};
}

Emission FaultInjector::flush() {
  if (holding_) return release();
  return {};
}

std::optional<FaultInjector::Clock::time_point> FaultInjector::poll_at() const noexcept {
  if (holding_) return held_until_;
  return std::nullopt;
}

Emission FaultInjector::release() {
  // The bytes stay in held_ until the next frame is held, which cannot happen
  // before the caller has sent this view.
  holding_ = false;
  ++stats_.sent;
  Emission out;
  out.add(FrameView(held_.data(), held_.size()));
  return out;
}

} // namespace vexlo::tap
