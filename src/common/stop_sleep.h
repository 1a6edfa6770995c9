// Waiting that a stop cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tesmora {

// Sleeps until the time given unless the stop comes first; false when stopped.
inline bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tesmora
