#pragma once

// A group's reads spread over threads: the members dealt out to one fleet per thread, their
// results put back into the group's order as they end.

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <kavlo/kavlo.hpp>

namespace kavlo::cli {

/// How many threads a read of `members` fleet members uses: one per CPU the process may run on,
/// at most 8, at most `parallel`, and no more than one per 32 members, as a small group gains
/// nothing from threads; at least 1.
[[nodiscard]] std::size_t read_threads(std::size_t members, std::size_t parallel);

/// Reads `members` on `threads` fleets of their own, each on a thread of its own: member i goes to
/// fleet i % threads, and `parallel` is shared out between the fleets, so that no more exchanges
/// than that are under way at once. `stream(fleet, global, sink)` runs one streamed read on a
/// fleet, `global(local)` naming a member of it by its index in `members`. Each result goes to
/// `take` with its index in `members`, in their order, one at a time (under a lock, on whichever
/// thread ended it), as soon as it and every one before it have ended. A failure of `take` ends
/// nothing early: it is rethrown once every thread has ended, as is a failure of `stream`.
template <class Value, class Stream>
void read_on_threads(std::vector<FleetMember> members, std::size_t parallel, std::size_t threads,
                     const Stream& stream, const Fleet::ResultSink<Value>& take) {
  const std::size_t count = members.size();
  std::vector<std::vector<FleetMember>> parts(threads);
  for (std::size_t index = 0; index < count; ++index) {
    parts[index % threads].push_back(std::move(members[index]));
  }
  std::mutex mutex;
  std::vector<std::optional<MemberResult<Value>>> ended(count);  // before their turn
  std::size_t due = 0;
  std::exception_ptr take_failure;
  const auto deposit = [&](std::size_t index, MemberResult<Value>&& result) {
    const std::lock_guard lock(mutex);
    ended[index].emplace(std::move(result));
    for (; due < count && ended[due]; ++due) {
      MemberResult<Value> next = std::move(*ended[due]);
      ended[due].reset();
      if (take_failure) {
        continue;
      }
      try {
        take(due, std::move(next));
      } catch (...) {
        take_failure = std::current_exception();
      }
    }
  };
  std::vector<std::exception_ptr> failures(threads);
  {
    std::vector<std::jthread> runners;
    runners.reserve(threads);
    for (std::size_t part = 0; part < threads; ++part) {
      runners.emplace_back([&, part] {
        try {
          const auto global = [part, threads](std::size_t local) { return local * threads + part; };
          const std::size_t share = parallel / threads + (part < parallel % threads ? 1 : 0);
          Fleet fleet(std::move(parts[part]),
                      {.parallel = std::max<std::size_t>(share, 1), .keep_tls_sessions = false});
          stream(fleet, global, [&](std::size_t local, MemberResult<Value>&& result) {
            deposit(global(local), std::move(result));
          });
        } catch (...) {
          failures[part] = std::current_exception();
        }
      });
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
  if (take_failure) {
    std::rethrow_exception(take_failure);
  }
}

}  // namespace kavlo::cli
