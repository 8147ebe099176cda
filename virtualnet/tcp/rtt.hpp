// Round-trip estimation and the retransmission timeout (RFC 6298).
#pragma once

#include "virtualnet/stack/instant.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace vexlo::tcp {

using stack::Duration;

/// Bounds of the retransmission timeout.
struct RtoLimits {
  /// Before the first sample (RFC 6298, 2.1).
  Duration initial = std::chrono::seconds(1);
  /// Floor. RFC 6298 asks for one second on the open Internet; the device is
  /// one in-process hop away, where a second per lost segment would make
  /// every loss a stall, so the floor is the 200 ms that common stacks use.
  Duration min = std::chrono::milliseconds(200);
  /// Ceiling, also of the backed-off timeout (RFC 6298, 2.5: at least 60 s).
  Duration max = std::chrono::seconds(60);
};

/// SRTT, RTTVAR and RTO of one connection.
class RttEstimator {
public:
  /// An estimator without samples.
  explicit RttEstimator(RtoLimits limits = {}) : limits_(limits), rto_(limits.initial) {}

  /// Takes one measured round trip (RFC 6298, 2.2 and 2.3, with G = 0).
  void sample(Duration r) noexcept {
    if (!srtt_) {
      srtt_ = r;
      rttvar_ = r / 2;
    } else {
      const Duration delta = *srtt_ > r ? *srtt_ - r : r - *srtt_;
      rttvar_ = (3 * rttvar_ + delta) / 4;
      srtt_ = (7 * *srtt_ + r) / 8;
    }
    rto_ = std::clamp(*srtt_ + 4 * rttvar_, limits_.min, limits_.max);
  }

  /// Doubles the timeout after it expired (RFC 6298, 5.5), up to the ceiling.
  void back_off() noexcept { rto_ = std::min(rto_ * 2, limits_.max); }

  /// The current timeout.
  [[nodiscard]] Duration rto() const noexcept { return rto_; }
  /// The smoothed round trip, once measured.
  [[nodiscard]] std::optional<Duration> srtt() const noexcept { return srtt_; }

private:
  RtoLimits limits_;
  std::optional<Duration> srtt_;
  Duration rttvar_{};
  Duration rto_;
};

} // namespace vexlo::tcp
