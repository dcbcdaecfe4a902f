#pragma once

// The hand-off of connections between the event loop and the worker threads: the loop hands
// over a connection whose request has come whole, a worker serves it and hands it back, or
// closes it, and the loop takes back what was handed back. It also counts the server's open
// connections, which either side may close.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/connection_state.hpp"
#include "sim/files.hpp"

namespace kavlo::sim {

class WorkerHandoff {
 public:
  /// What a worker does with a connection handed to it: true to hand it back to the loop, false
  /// when it is done with.
  using Serve = std::function<bool(Connection&)>;

  WorkerHandoff();
  /// Stops the workers, as stop() does.
  ~WorkerHandoff();
  WorkerHandoff(const WorkerHandoff&) = delete;
  WorkerHandoff& operator=(const WorkerHandoff&) = delete;

  /// False when the loop's wake-up descriptor couldn't be made: start() must not be called.
  [[nodiscard]] bool usable() const { return wake_.get() >= 0; }

  /// Starts `workers` threads (at least one), each serving a connection at a time.
  void start(std::size_t workers, const Serve& serve);

  /// Readable once a worker has handed back or closed a connection; clear_wake() reads it.
  [[nodiscard]] int wake_fd() const { return wake_.get(); }
  void clear_wake();

  /// For the loop: a connection for a worker to serve.
  void dispatch(std::unique_ptr<Connection> c);
  /// For the loop: the connections handed back since the last call.
  [[nodiscard]] std::vector<std::unique_ptr<Connection>> take_returned();

  /// Lets the workers end once their connection is served and joins them; a connection handed
  /// back from then on is closed. What still waits closes with the hand-off.
  void stop();

  /// Open connections, wherever they are; the loop counts those it opens and closes itself.
  [[nodiscard]] std::size_t open() const { return open_.load(); }
  void opened() { ++open_; }
  void closed() { --open_; }

 private:
  void work(const Serve& serve);
  void hand_back(std::unique_ptr<Connection> c);
  void closed_by_worker();

  FileDescriptor wake_;  // connections handed back
  std::atomic<std::size_t> open_{0};

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::unique_ptr<Connection>> work_;
  std::vector<std::unique_ptr<Connection>> returned_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kavlo::sim
