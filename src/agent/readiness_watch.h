// Waits for files to be complete without a thread per file: one thread looks
// at every waiting file at its time (the readiness rule of ReadyLook, a look
// every 500 ms for at most 30 s) and hands each on when its wait has ended.
// A burst of a thousand files written within a second thus holds one thread in
// its half-second waits instead of a thousand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/pipeline.h"

namespace tesmora {

class ReadinessWatch {
 public:
  // ready: true when the file is complete; false after the time limit or
  // when stop was requested (then at once, for every file still waiting).
  using Done = std::function<void(bool ready)>;

  // limit: how long a file may take to be complete (tests shorten it).
  explicit ReadinessWatch(std::stop_token stop, std::chrono::milliseconds limit = kReadyLimit);
  ~ReadinessWatch();  // every file still waiting is handed on (false)
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // Looks at path now and then every kReadyLookInterval. done runs on the
  // watch's thread (or on the caller's, once stop is requested); it must not
  // block for long: it hands the file on. False (and done dropped unrun) when
  // the watch's thread cannot be started: the caller waits in its own thread.
  [[nodiscard]] bool add(std::string path, Done done);

 private:
  struct Waiting {
    std::string path;
    ReadyLook look;
    std::chrono::steady_clock::time_point deadline;
    Done done;
  };
  void loop(std::stop_token own);
  std::chrono::milliseconds nextLookIn(const Waiting& w, std::chrono::steady_clock::time_point now);

  std::stop_token stop_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::multimap<std::chrono::steady_clock::time_point, Waiting> waiting_;  // by the time of the next look
  bool closed_ = false;  // stopped: nothing waits any more
  std::jthread thread_;  // started with the first file
};

}  // namespace tesmora
