#pragma once

// The hand-off of connections between the event loops and the worker threads: a loop hands over
// a connection whose request has come whole, a worker of the server's one pool serves it and
// hands it back to that loop, or closes it, and the loop takes back what was handed back. Each
// loop's hand-off also counts the loop's open connections, which either side may close.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sim/connection_state.hpp"
#include "sim/files.hpp"

namespace kavlo::sim {

class WorkerHandoff;

/// The worker threads that every event loop of a server shares.
class WorkerPool {
 public:
  /// What a worker does with a connection handed to it: true to hand it back to its loop, false
  /// when it is done with.
  using Serve = std::function<bool(Connection&)>;

  WorkerPool() = default;
  /// Stops the workers, as stop() does.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Starts `workers` threads (at least one), each serving a connection at a time.
  void start(std::size_t workers, Serve serve);

  /// A connection for a worker to serve, from the loop of `from`.
  void dispatch(WorkerHandoff& from, std::unique_ptr<Connection> c);

  /// Lets the workers end once their connection is served and joins them. What still waits
  /// closes with the pool.
  void stop();

 private:
  void work();

  Serve serve_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::pair<WorkerHandoff*, std::unique_ptr<Connection>>> work_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

class WorkerHandoff {
 public:
  explicit WorkerHandoff(WorkerPool& pool);
  WorkerHandoff(const WorkerHandoff&) = delete;
  WorkerHandoff& operator=(const WorkerHandoff&) = delete;

  /// False when the loop's wake-up descriptor couldn't be made.
  [[nodiscard]] bool usable() const { return wake_.get() >= 0; }

  /// Readable once a worker has handed back or closed a connection; clear_wake() reads it.
  [[nodiscard]] int wake_fd() const { return wake_.get(); }
  void clear_wake();

  /// For the loop: a connection for a worker to serve.
  void dispatch(std::unique_ptr<Connection> c);
  /// For the loop: the connections handed back since the last call.
  [[nodiscard]] std::vector<std::unique_ptr<Connection>> take_returned();

  /// A connection handed back from then on is closed.
  void stop();

  /// Open connections, wherever they are; the loop counts those it opens and closes itself.
  [[nodiscard]] std::size_t open() const { return open_.load(); }
  void opened() { ++open_; }
  void closed() { --open_; }

  /// For a worker: `c` served, back to the loop, or closed.
  void hand_back(std::unique_ptr<Connection> c);
  void closed_by_worker();

 private:
  WorkerPool& pool_;
  FileDescriptor wake_;  // connections handed back
  std::atomic<std::size_t> open_{0};

  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> returned_;
  bool stopping_ = false;
};

}  // namespace kavlo::sim
