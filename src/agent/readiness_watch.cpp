#include "agent/readiness_watch.h"

#include <system_error>

namespace tesmora {

ReadinessWatch::ReadinessWatch(std::stop_token stop, std::chrono::milliseconds limit)
    : stop_(std::move(stop)), limit_(limit) {}

ReadinessWatch::~ReadinessWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    { std::lock_guard lock(mu_); }
    wake_.notify_all();
    thread_.join();  // the loop hands every waiting file on as it ends
  }
}

namespace {
// How soon a file that was still empty at every look so far is looked at
// again, during its first half second.
constexpr std::chrono::milliseconds kEmptyLookInterval{50};
}  // namespace

// The notifier reports a file the moment it is created, often before its
// writer has written a byte; a look at an empty file tells nothing, so until
// the content shows (in the first half second) the next look comes soon: the
// two looks 500 ms apart then start from the first look that saw content, not
// half a second later.
std::chrono::milliseconds ReadinessWatch::nextLookIn(const Waiting& w, std::chrono::steady_clock::time_point now) {
  const bool early = now < w.deadline - limit_ + kReadyLookInterval;
  return !w.look.sawContent() && early ? kEmptyLookInterval : kReadyLookInterval;
}

bool ReadinessWatch::add(std::string path, Done done) {
  using std::chrono::steady_clock;
  if (stop_.stop_requested()) {
    done(false);
    return true;
  }
  // The first look now, as a run that waits in a thread of its own does; it
  // only notes the size (ready takes two looks).
  Waiting w{std::move(path), ReadyLook{}, steady_clock::now() + limit_, std::move(done)};
  (void)w.look.look(w.path);
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      w.done(false);
      return true;
    }
    const auto now = steady_clock::now();
    const auto delay = nextLookIn(w, now);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token own) { loop(own); });
      } catch (const std::system_error&) {
        return false;  // no thread to be had (a task limit): the caller waits in its own
      }
    }
    auto at = waiting_.emplace(now + delay, std::move(w));
    // The watch sleeps until its earliest look: only a new earliest one
    // wakes it (in a burst, each new file is due after those before it).
    if (at != waiting_.begin()) return true;
  }
  wake_.notify_one();
  return true;
}

void ReadinessWatch::loop(std::stop_token own) {
  using std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  for (;;) {
    if (own.stop_requested() || stop_.stop_requested()) break;
    if (waiting_.empty()) {
      wake_.wait(lock, stop_, [&] { return !waiting_.empty() || own.stop_requested(); });
      continue;
    }
    const auto next = waiting_.begin()->first;
    if (steady_clock::now() < next) {
      // A new file may be due earlier; the agent's stop ends the wait too.
      wake_.wait_until(lock, stop_, next, [&] { return waiting_.begin()->first < next || own.stop_requested(); });
      continue;
    }
    auto node = waiting_.extract(waiting_.begin());
    Waiting& w = node.mapped();
    lock.unlock();
    // Looks while the limit has not passed, as a run waiting in a thread of
    // its own does (the last look just before the limit).
    const auto now = steady_clock::now();
    const bool ready = now < w.deadline && w.look.look(w.path);
    if (ready || now >= w.deadline) {
      w.done(ready);
      lock.lock();
    } else {
      lock.lock();
      node.key() = now + nextLookIn(w, now);
      waiting_.insert(std::move(node));
    }
  }
  // Stopping: every file still waiting is handed on at once, not ready, and
  // so is every file added from now on.
  closed_ = true;
  std::multimap<steady_clock::time_point, Waiting> left;
  left.swap(waiting_);
  lock.unlock();
  for (auto& [when, w] : left) w.done(false);
}

}  // namespace tesmora
