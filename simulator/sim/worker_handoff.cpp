/*
 * Runs a shared pool of worker threads that serve connections handed over by event loops, and
 * returns each served connection to its loop or closes it. A loop's WorkerHandoff queues
 * connections into the pool. The loop collects returned ones after its eventfd becomes readable.
 * The atomic open_ count drops wherever a connection closes.
 */
#include "sim/worker_handoff.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <utility>

namespace kavlo::sim {

WorkerPool::~WorkerPool() {
  stop();
}

void WorkerPool::start(std::size_t workers, Serve serve) {
  serve_ = std::move(serve);
  // Asking for zero workers still starts one.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

void WorkerPool::dispatch(WorkerHandoff& from, std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mutex_);
    work_.emplace_back(&from, std::move(c));
  }
  // Notified after the lock is released, so the woken worker doesn't block on the mutex straight
  // away.
  work_ready_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  // Each join waits for its worker to finish the connection it is serving.
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
}

void WorkerPool::work() {
  for (;;) {
    WorkerHandoff* from = nullptr;
    std::unique_ptr<Connection> c;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      // Stopping is checked before the queue, so connections still queued are not served. They
      // close when the deque is destroyed with the pool.
      if (stopping_) {
        return;
      }
      from = work_.front().first;
      c = std::move(work_.front().second);
      work_.pop_front();
    }
    // Serving runs outside the lock, so other workers and dispatch() go on meanwhile.
    if (serve_(*c)) {
      from->hand_back(std::move(c));
    } else {
      from->closed_by_worker();
    }
  }
}

WorkerHandoff::WorkerHandoff(WorkerPool& pool)
    : pool_(pool), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WorkerHandoff::clear_wake() {
  eventfd_t ignored = 0;
  (void)::eventfd_read(wake_.get(), &ignored);
}

void WorkerHandoff::dispatch(std::unique_ptr<Connection> c) {
  pool_.dispatch(*this, std::move(c));
}

std::vector<std::unique_ptr<Connection>> WorkerHandoff::take_returned() {
  std::vector<std::unique_ptr<Connection>> returned;
  {
    std::lock_guard lock(mutex_);
    returned.swap(returned_);
  }
  return returned;
}

void WorkerHandoff::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

void WorkerHandoff::hand_back(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mutex_);
    // After stop(), a handed-back connection is not queued: the count drops and `c` is destroyed
    // on return.
    if (stopping_) {
      --open_;
      return;
    }
    returned_.push_back(std::move(c));
  }
  (void)::eventfd_write(wake_.get(), 1);
}

void WorkerHandoff::closed_by_worker() {
  --open_;
  (void)::eventfd_write(wake_.get(), 1);
}

}  // namespace kavlo::sim
