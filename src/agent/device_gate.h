// The device gate of the scheduler: closed while the device is away, so that
// nothing else is sent to it, with the schedule of the probes that open it
// again. Plain state on a steady clock (the caller's "now"), no lock and no
// thread of its own: the Scheduler keeps it under its lock.
//
//   close        a step found the device away. The first probe comes after
//                firstProbe when a file got through since the gate last
//                closed; else after the last pause doubled, up to lastProbe:
//                a device that answers its status and then fails every file
//                (a refused PIN, a connection refused after a good status) is
//                asked ever less often, never once a second.
//   probe        due at nextProbe(); taken once (takeProbe), answered by
//                probeFailed (the pause doubles) or open.
//   fileArrived  a file that starts waiting at the closed gate brings the
//                next probe forward, to at most one probe every soonestProbe:
//                a device that is back is noticed soon, not after the longest
//                pause.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tesmora {

class DeviceGate {
 public:
  using Steady = std::chrono::steady_clock;
  using Millis = std::chrono::milliseconds;

  struct Options {
    Millis firstProbe{1000};
    Millis lastProbe{60000};
    Millis soonestProbe{5000};
  };

  explicit DeviceGate(Options options) : options_(options) {}

  bool isOpen() const { return open_; }

  // Closes the gate; false when it was closed already (the reason and the
  // lookup key are kept then, unless lookupKey is given). reason is what a
  // file held here gets in the error folder when its wait runs out;
  // lookupKey, when not empty, is asked of the device by the probes after
  // its status (the gate closed because a lookup failed).
  bool close(Steady::time_point now, std::string reason, std::string lookupKey);
  // Opens the gate; how long it was closed.
  Millis open(Steady::time_point now);
  // A file's step ended with the device answering as it should: the next
  // closing starts the probes afresh.
  void fileGotThrough() { gotThrough_ = true; }

  // The time of the next probe: while closed and no probe runs.
  std::optional<Steady::time_point> nextProbe() const;
  // True once when a probe is due at now; the caller runs it and reports
  // with probeFailed or open.
  bool takeProbe(Steady::time_point now);
  // The probe found the device still away: the next one after a longer pause.
  void probeFailed(Steady::time_point now, std::string reason);
  // A file starts waiting at the closed gate.
  void fileArrived(Steady::time_point now);

  const std::string& reason() const { return reason_; }
  // When reason was last set (a closing or a probe that gave one).
  Steady::time_point reasonAt() const { return reasonAt_; }
  const std::string& lookupKey() const { return lookupKey_; }

 private:
  const Options options_;
  bool open_ = true;
  bool gotThrough_ = true;
  bool probing_ = false;
  Millis pause_{0};
  Steady::time_point closedAt_{};
  std::optional<Steady::time_point> probeAt_;
  std::optional<Steady::time_point> lastProbeAt_;
  std::string reason_;
  Steady::time_point reasonAt_{};
  std::string lookupKey_;
};

}  // namespace tesmora
