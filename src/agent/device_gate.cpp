/*
 * Keeps the open or closed state and works out when the next probe falls due. While closed, either
 * probeAt_ holds a time or probing_ is set: takeProbe trades the first for the second, probeFailed
 * trades back, and open clears both.
 */
#include "agent/device_gate.h"

#include <algorithm>
#include <utility>

namespace tesmora {

bool DeviceGate::close(Steady::time_point now, std::string reason, std::string lookupKey) {
  if (!lookupKey.empty()) lookupKey_ = std::move(lookupKey);
  if (!open_) return false;
  open_ = false;
  closedAt_ = now;
  reason_ = std::move(reason);
  reasonAt_ = now;
  // With the default options the pauses run 1, 2, 4, 8, 16, 32, then 60 s; opening the gate does
  // not by itself reset them.
  pause_ = gotThrough_ || pause_.count() == 0 ? options_.firstProbe : std::min(pause_ * 2, options_.lastProbe);
  gotThrough_ = false;
  probeAt_ = now + pause_;
  return true;
}

DeviceGate::Millis DeviceGate::open(Steady::time_point now) {
  probing_ = false;
  probeAt_.reset();
  lookupKey_.clear();
  if (open_) return Millis{0};
  open_ = true;
  return std::chrono::duration_cast<Millis>(now - closedAt_);
}

std::optional<DeviceGate::Steady::time_point> DeviceGate::nextProbe() const {
  if (open_ || probing_) return std::nullopt;
  return probeAt_;
}

bool DeviceGate::takeProbe(Steady::time_point now) {
  if (open_ || probing_ || !probeAt_ || *probeAt_ > now) return false;
  probing_ = true;
  probeAt_.reset();
  lastProbeAt_ = now;
  return true;
}

void DeviceGate::probeFailed(Steady::time_point now, std::string reason) {
  probing_ = false;
  if (open_) return;
  if (!reason.empty()) {
    reason_ = std::move(reason);
    reasonAt_ = now;
  }
  pause_ = std::min(pause_ * 2, options_.lastProbe);
  probeAt_ = now + pause_;
}

void DeviceGate::fileArrived(Steady::time_point now) {
  if (open_ || probing_ || !probeAt_) return;
  const Steady::time_point soonest = (lastProbeAt_ ? *lastProbeAt_ : closedAt_) + options_.soonestProbe;
  // The min means a file can only bring the probe forward. By default, after a probe at 10 s, a
  // file at 12 s makes the next due by 15 s.
  probeAt_ = std::min(*probeAt_, std::max(now, soonest));
}

}  // namespace tesmora
