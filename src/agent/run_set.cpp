#include "agent/run_set.h"

#include <pthread.h>

namespace tesmora {

namespace {

// Each input file has a thread of its own, and a burst can hold hundreds of
// them at once: the default 8 MiB stack would reserve gigabytes of address
// space for a road that needs little (no recursion deeper than the JSON
// reader's bounded nesting, no large locals). 256 KiB leaves ample room for
// libcurl, OpenSSL and {fmt} on top of the pipeline's own frames. Sanitizer
// test builds need bigger frames (redzones, shadow bookkeeping).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kRunStackSize = 4 * 1024 * 1024;
#else
constexpr size_t kRunStackSize = 256 * 1024;
#endif

struct Started {
  std::shared_ptr<RunSet> set;  // alive until the thread has ended
  std::function<void()> job;
};

}  // namespace

std::shared_ptr<RunSet> RunSet::create() { return std::shared_ptr<RunSet>(new RunSet()); }

int RunSet::start(std::function<void()>& job) {
  {
    std::lock_guard lock(mu_);
    ++running_;
    if (waiting_ > 0) {
      --waiting_;
      jobs_.push_back(std::move(job));
      jobReady_.notify_one();
      return 0;
    }
  }
  auto* started = new Started{shared_from_this(), std::move(job)};

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kRunStackSize);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int err = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Started> run(static_cast<Started*>(arg));
        std::shared_ptr<RunSet> set = std::move(run->set);
        std::function<void()> job = std::move(run->job);
        run.reset();
        set->work(std::move(job));
        return nullptr;
      },
      started);
  ::pthread_attr_destroy(&attr);
  if (err == 0) return 0;
  job = std::move(started->job);
  delete started;
  finished();
  return err;
}

void RunSet::work(std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes before the count drops
    std::unique_lock lock(mu_);
    if (--running_ == 0) idle_.notify_all();
    ++waiting_;
    // Every job in the queue was given to a waiting thread by start (which
    // counted that thread off): a thread that finds the queue empty at the
    // end of its wait was given none, and counts itself off.
    jobReady_.wait_for(lock, kIdleLinger, [&] { return !jobs_.empty(); });
    if (jobs_.empty()) {
      --waiting_;
      return;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
}

std::shared_ptr<void> RunSet::hold() {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  auto self = shared_from_this();
  return std::shared_ptr<void>(nullptr, [self](void*) { self->finished(); });
}

void RunSet::finished() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}
int64_t RunSet::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool RunSet::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void RunSet::join() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace tesmora
