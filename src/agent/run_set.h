// The one owner of the agent's short-lived threads (a run per input file, a
// telemetry event). It starts each run in a thread of its own, counts the runs
// still going, and lets the owner wait for them: Stop waits a bounded time,
// the Agent's destructor until the last one has ended, so no run ever uses an
// Agent that is gone.
//
// Hold it by shared_ptr (create): every run keeps the set alive until it has
// reported its end, so the waiter may destroy the set the moment it wakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tesmora {

class RunSet : public std::enable_shared_from_this<RunSet> {
 public:
  static std::shared_ptr<RunSet> create();

  // Starts job in a thread of its own and counts it until job has returned
  // (the job itself is destroyed before the count drops). Returns 0, or the
  // errno of a thread that could not be started (then nothing is counted and
  // the job is handed back untouched through job).
  int start(std::function<void()>& job);

  // Runs still going.
  int64_t running() const;

  // True when no run is left before the limit passed.
  bool waitFor(std::chrono::milliseconds limit);
  // Until no run is left.
  void join();

 private:
  RunSet() = default;
  void finished();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int64_t running_ = 0;
};

}  // namespace tesmora
