// The one owner of the agent's short-lived work (the steps of a run per input
// file, a telemetry event). It runs each job on a thread of its own set,
// counts the jobs still going, and lets the owner wait for them: Stop waits a
// bounded time, the Agent's destructor until the last one has ended, so no job
// ever uses an Agent that is gone.
//
// A thread whose job has ended waits a little while for the next job before it
// ends (kIdleLinger): a burst of files reuses threads instead of creating and
// tearing down one per job (each costs a clone, a stack mapped and unmapped,
// and the other cores' TLBs flushed).
//
// Hold it by shared_ptr (create): every thread keeps the set alive until it has
// ended, so the waiter may destroy the set the moment it wakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tesmora {

class RunSet : public std::enable_shared_from_this<RunSet> {
 public:
  static constexpr std::chrono::seconds kIdleLinger{2};

  static std::shared_ptr<RunSet> create();

  // Runs job on a thread of the set and counts it until job has returned (the
  // job itself is destroyed before the count drops). Returns 0, or the errno
  // of a thread that could not be started (then nothing is counted and the
  // job is handed back untouched through job).
  int start(std::function<void()>& job);

  // Counts a run that waits without a thread (e.g. for its file to be
  // complete) until the returned hold is destroyed, so the waits below
  // include it.
  std::shared_ptr<void> hold();

  // Jobs and holds still going.
  int64_t running() const;

  // True when none is left before the limit passed.
  bool waitFor(std::chrono::milliseconds limit);
  // Until none is left.
  void join();

 private:
  RunSet() = default;
  void finished();
  void work(std::function<void()> job);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int64_t running_ = 0;
  // Threads waiting for a job that no start has given one yet, and the jobs
  // given to them.
  std::condition_variable jobReady_;
  int64_t waiting_ = 0;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace tesmora
