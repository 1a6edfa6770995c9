// Jobs run one after another on one thread of their own, started with the
// first job. For work that nobody waits for but that must not outlive its
// owner (a telemetry event): the queue is bounded (a job beyond it is dropped
// and push says so), every job gets the queue's stop token, and stop() ends
// the wait, drops what was not started and joins the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

namespace tesmora {

class SerialQueue {
 public:
  using Job = std::function<void(std::stop_token)>;

  explicit SerialQueue(std::size_t limit) : limit_(limit) {}
  ~SerialQueue() { stop(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // False when the job was not taken: the queue is full, stopped, or its
  // thread cannot be started (a task limit).
  bool push(Job job) {
    std::lock_guard lock(mu_);
    if (stopped_ || jobs_.size() >= limit_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job(stop);
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mu_;  // jobs_, stopped_
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace tesmora
