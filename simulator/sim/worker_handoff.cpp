#include "sim/worker_handoff.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <utility>

namespace kavlo::sim {

WorkerHandoff::WorkerHandoff() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WorkerHandoff::~WorkerHandoff() {
  stop();
}

void WorkerHandoff::start(std::size_t workers, const Serve& serve) {
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    workers_.emplace_back([this, serve] { work(serve); });
  }
}

void WorkerHandoff::clear_wake() {
  eventfd_t ignored = 0;
  (void)::eventfd_read(wake_.get(), &ignored);
}

void WorkerHandoff::dispatch(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(c));
  }
  work_ready_.notify_one();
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
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
}

void WorkerHandoff::work(const Serve& serve) {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (stopping_) {
        return;
      }
      c = std::move(work_.front());
      work_.pop_front();
    }
    if (serve(*c)) {
      hand_back(std::move(c));
    } else {
      closed_by_worker();
    }
  }
}

void WorkerHandoff::hand_back(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mutex_);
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
