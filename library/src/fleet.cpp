#include "kavlo/fleet.hpp"

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_exchange.hpp"
#include "http_operation.hpp"
#include "kavlo/escape.hpp"
#include "kavlo/redact.hpp"
#include "lookup.hpp"
#include "output_index.hpp"
#include "protocol.hpp"
#include "url.hpp"
#include "write_access.hpp"

namespace kavlo {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// A counting bound on the exchanges under way, for the coroutines of one event loop: each waits
// for a free place, in the order they asked, and gives it back when done.
class ExchangeSlots {
 public:
  explicit ExchangeSlots(std::size_t count) : free_(std::max<std::size_t>(count, 1)) {}
  ExchangeSlots(const ExchangeSlots&) = delete;
  ExchangeSlots& operator=(const ExchangeSlots&) = delete;

  // One place, given back when destroyed.
  class Held {
   public:
    explicit Held(ExchangeSlots& slots) : slots_(&slots) {}
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_ != nullptr) {
        slots_->release();
      }
    }

   private:
    ExchangeSlots* slots_;
  };

  asio::awaitable<Held> acquire() {
    if (free_ > 0) {
      --free_;
      co_return Held(*this);
    }
    Waiter waiter(*this, co_await asio::this_coro::executor);
    while (!waiter.granted) {
      boost::system::error_code ignored;
      co_await waiter.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return Held(*this);
  }

 private:
  // A coroutine waiting for a place; the place is handed over by cancelling its timer.
  struct Waiter {
    Waiter(ExchangeSlots& owner, const asio::any_io_executor& executor)
        : slots(owner), wake(executor, asio::steady_timer::time_point::max()) {
      slots.waiters_.push_back(this);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (!granted) {
        std::erase(slots.waiters_, this);
      }
    }
    ExchangeSlots& slots;
    asio::steady_timer wake;
    bool granted = false;
  };

  void release() {
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->wake.cancel();
  }

  std::size_t free_;
  std::deque<Waiter*> waiters_;
};

// A member as its exchanges need it.
struct Member {
  detail::DeviceLink link;
  bool write_access = false;
  std::function<void(const ExchangeRecord&)> on_exchange;  // what `link` refers to
  std::function<void(const ControlRecord&)> on_control;    // and this
  std::exception_ptr unusable;  // the failure of a member that no JsonDevice could be made for
};

DeviceIdentity identity_of(const ordered_json& document) {
  DeviceIdentity identity;
  detail::decode_identity(document, identity.NumOutputs, identity.DeviceName,
                          identity.SerialNumber);
  return identity;
}

[[noreturn]] void throw_past_deadline(const std::string& url) {
  throw TimeoutError("Exchange with " + redact_url(url) + " did not end before the deadline");
}

// "SIGTERM", as people name signals.
std::string signal_name(int signal) {
  if (const char* abbreviation = ::sigabbrev_np(signal)) {
    return std::string("SIG") + abbreviation;
  }
  return "signal " + std::to_string(signal);
}

// An exchange that a stop signal kept from starting.
class NotStarted : public std::runtime_error {
 public:
  NotStarted() : std::runtime_error("not started: stopped") {}
};

// One operation's event loop, its bound on exchanges, and the signals that stop it.
struct Operation {
  Operation(std::size_t parallel, const std::vector<int>& signals) : slots(parallel) {
    // Without signals to watch, no signal machinery at all.
    if (!signals.empty()) {
      stop_signals.emplace(loop);
      for (const int signal : signals) {
        stop_signals->add(signal);
      }
    }
  }
  // Declared before the loop: they outlive its coroutines, which refer to them.
  ExchangeSlots slots;
  detail::ExchangeStop stop;
  asio::io_context loop;
  std::optional<asio::signal_set> stop_signals;
  std::optional<int> caught{};
};

// Every index of a fleet of `size` members, in order.
std::vector<std::size_t> all_of(std::size_t size) {
  std::vector<std::size_t> indexes(size);
  for (std::size_t index = 0; index < size; ++index) {
    indexes[index] = index;
  }
  return indexes;
}

// Throws std::out_of_range for an index past the members, std::invalid_argument for one given
// twice: a member's job runs at most once per operation.
void check_indexes(std::size_t size, const std::vector<std::size_t>& indexes) {
  std::vector<bool> seen(size);
  for (const std::size_t index : indexes) {
    if (index >= size) {
      throw std::out_of_range("Fleet of " + std::to_string(size) + " members has no member " +
                              std::to_string(index));
    }
    if (seen[index]) {
      throw std::invalid_argument("Fleet member " + std::to_string(index) + " is named twice");
    }
    seen[index] = true;
  }
}

// The results of `indexes`, in that order, out of the results of every member.
template <class Value>
std::vector<MemberResult<Value>> picked(std::vector<MemberResult<Value>> all,
                                        const std::vector<std::size_t>& indexes) {
  if (indexes.size() == all.size()) {
    bool in_order = true;
    for (std::size_t k = 0; k < indexes.size() && in_order; ++k) {
      in_order = indexes[k] == k;
    }
    if (in_order) {
      return all;
    }
  }
  std::vector<MemberResult<Value>> results;
  results.reserve(indexes.size());
  for (const std::size_t index : indexes) {
    results.push_back(std::move(all[index]));
  }
  return results;
}

// What a member to be switched told of itself before anything is sent.
struct Prepared {
  ActionMap actions{};
  std::string serial_number{};
  std::string peer{};  // where its identity read connected, and the path
};

}  // namespace

struct StopSignals::State {
  explicit State(std::vector<int> given) : watched(std::move(given)) {
    for (const int signal : watched) {
      signals.add(signal);
    }
    signals.async_wait([this](const boost::system::error_code& error, int signal) {
      if (error) {
        return;
      }
      first = signal;
      if (timer) {
        timer->cancel();
      }
    });
  }
  std::vector<int> watched;
  asio::io_context loop;
  asio::signal_set signals{loop};
  std::optional<int> first{};
  asio::steady_timer* timer = nullptr;  // the wait under way, which a signal ends
};

StopSignals::StopSignals(std::vector<int> signals)
    : state_(std::make_unique<State>(std::move(signals))) {}

StopSignals::~StopSignals() = default;

const std::vector<int>& StopSignals::signals() const noexcept {
  return state_->watched;
}

std::optional<int> StopSignals::caught() {
  if (!state_->first) {
    state_->loop.restart();
    state_->loop.poll();
  }
  return state_->first;
}

std::optional<int> StopSignals::wait_until(std::chrono::steady_clock::time_point until) {
  if (caught()) {
    return state_->first;
  }
  asio::steady_timer timer(state_->loop, until);
  bool ended = false;
  timer.async_wait([&ended](const boost::system::error_code&) { ended = true; });
  state_->timer = &timer;
  state_->loop.restart();
  while (!ended) {
    state_->loop.run_one();
  }
  state_->timer = nullptr;
  return state_->first;
}

Interrupted::Interrupted(int signal, bool switching, bool under_way)
    : KavloException("Stopped by " + signal_name(signal) +
                     (!switching  ? ""
                      : under_way ? " while switching: it may or may not have switched"
                                  : ": not switched")),
      signal_(signal),
      under_way_(under_way) {}

namespace {

std::string evidence_text_of(SameDevice::Evidence evidence, const std::string& shared) {
  return evidence == SameDevice::Evidence::address
             ? "both reach " + shared
             : "both report serial number " + quoted_text(shared);
}

}  // namespace

SameDevice::SameDevice(std::size_t first, std::size_t second, Evidence evidence, std::string shared,
                       std::string first_url, std::string second_url)
    : KavloException(first_url + " and " + second_url +
                     (evidence == Evidence::address ? " are" : " may be") + " one device (" +
                     evidence_text_of(evidence, shared) + "): nothing was switched"),
      first_(first),
      second_(second),
      evidence_(evidence),
      shared_(std::move(shared)),
      first_url_(std::move(first_url)),
      second_url_(std::move(second_url)) {}

std::string SameDevice::evidence_text() const {
  return evidence_text_of(evidence_, shared_);
}

struct Fleet::State {
  std::vector<Member> members;
  std::size_t parallel = 1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<int> stop_signals;
  StopSignals* watch = nullptr;
  std::optional<int> stopped_by;
  // The process's: lookups left behind by one operation, or by another fleet, keep their threads
  // counted in the next, and a name that hangs is looked up once.
  std::shared_ptr<detail::LookupPool> lookups = detail::LookupPool::process_wide();
  detail::TlsContexts tls;

  // One exchange of `member`, once a place under the bound is free, unless the operation has
  // been stopped by then. `peer` as for async_device_exchange; `started` is set once the
  // exchange starts. `control` as for async_device_exchange.
  asio::awaitable<ordered_json> exchange(
      Operation& op, const Member& member, detail::HttpMethod method, std::string body = {},
      std::string* peer = nullptr, bool* started = nullptr,
      const detail::ControlSubject* control = nullptr, detail::KeptConnection* connection = nullptr,
      detail::ReplyContent content = detail::ReplyContent::whole) {
    const ExchangeSlots::Held held = co_await op.slots.acquire();
    if (op.stop.stopped()) {
      throw NotStarted();
    }
    if (started != nullptr) {
      *started = true;
    }
    if (!deadline) {
      co_return co_await detail::async_device_exchange(member.link, method, std::move(body), &tls,
                                                       peer, control, connection, content);
    }
    // The deadline becomes the exchange's own timeout whenever it comes first, so that the
    // exchange's proven teardown (sockets closed, lookups left behind) ends it in time.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      throw_past_deadline(member.link.url);
    }
    if (left >= member.link.timeout) {
      co_return co_await detail::async_device_exchange(member.link, method, std::move(body), &tls,
                                                       peer, control, connection, content);
    }
    detail::DeviceLink link = member.link;
    link.timeout = left;
    // A timeout can only be the deadline's here; its own message would name the shortened limit.
    bool timed_out = false;
    ordered_json document;
    try {
      document = co_await detail::async_device_exchange(link, method, std::move(body), &tls, peer,
                                                        control, connection, content);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    if (timed_out) {
      throw_past_deadline(member.link.url);
    }
    co_return document;
  }

  asio::awaitable<ordered_json> read(Operation& op, const Member& member,
                                     std::string* peer = nullptr,
                                     detail::KeptConnection* connection = nullptr,
                                     detail::ReplyContent content = detail::ReplyContent::whole) {
    return exchange(op, member, detail::HttpMethod::get, {}, peer, nullptr, nullptr, connection,
                    content);
  }

  // A new operation: its exchanges end when it is stopped.
  std::unique_ptr<Operation> begin() {
    auto op = std::make_unique<Operation>(parallel, stop_signals);
    for (Member& member : members) {
      member.link.stop = stop_signals.empty() ? nullptr : &op->stop;
    }
    stopped_by.reset();
    // A signal the watch caught before this operation's own signal set was there.
    if (!stop_signals.empty() && watch != nullptr) {
      if (const std::optional<int> signal = watch->caught()) {
        op->caught = signal;
        op->stop.stop();
      }
    }
    return op;
  }

  // Runs `job(op, index, member)`, an awaitable of Value, for every member of `indexes` on the
  // operation's event loop in this thread, to the end of every job, calling
  // `on_end(position, failure, value)` as each ends, `position` its place in `indexes`. At most
  // `parallel` workers take the members in turn, each one member's job at a time: a coroutine
  // frame per worker rather than per member, and members that end roughly in their order.
  template <class Value, class Job, class OnEnd>
  void run(Operation& op, const std::vector<std::size_t>& indexes, const Job& job,
           const OnEnd& on_end) {
    if (indexes.empty()) {
      return;
    }
    std::size_t next = 0;
    std::size_t running = std::min(parallel, indexes.size());
    for (std::size_t worker = running; worker > 0; --worker) {
      asio::co_spawn(op.loop, work<Value>(job, op, indexes, next, on_end),
                     [&running, &op](const std::exception_ptr&) {
                       if (--running == 0 && op.stop_signals) {
                         boost::system::error_code ignored;
                         op.stop_signals->cancel(ignored);
                       }
                     });
    }
    // A signal that came while no operation waited for it is delivered now.
    if (op.stop_signals && !op.caught) {
      op.stop_signals->async_wait([&op](const boost::system::error_code& error, int signal) {
        if (!error) {
          op.caught = signal;
          op.stop.stop();
        }
      });
    }
    op.loop.restart();
    op.loop.run();
  }

  // run() into `results`, indexed by member.
  template <class Value, class Job>
  void run(Operation& op, const std::vector<std::size_t>& indexes,
           std::vector<MemberResult<Value>>& results, const Job& job) {
    run<Value>(op, indexes, job,
               // NOLINTNEXTLINE(performance-unnecessary-value-param): moved, not copied
               [&results, &indexes](std::size_t position, std::exception_ptr failure,
                                    std::optional<Value> value) {
                 MemberResult<Value>& result = results[indexes[position]];
                 result.failure = std::move(failure);
                 result.value = std::move(value);
               });
  }

  // One worker: the next member's job, until none is left.
  template <class Value, class Job, class OnEnd>
  asio::awaitable<void> work(const Job& job, Operation& op, const std::vector<std::size_t>& indexes,
                             std::size_t& next, const OnEnd& on_end) {
    while (next < indexes.size()) {
      const std::size_t position = next++;
      std::exception_ptr failure;
      std::optional<Value> value;
      try {
        value.emplace(co_await run_member<Value>(job, op, indexes[position]));
      } catch (...) {
        failure = std::current_exception();
      }
      on_end(position, std::move(failure), std::move(value));
    }
  }

  // Runs `job`, which sends no control document, for the members of `indexes` (checked), handing
  // each result to `sink` in that order as soon as it and every one before it have ended; a
  // result that ended early waits for those before it. A failure `sink` throws is rethrown once
  // every job has ended; `sink` is not called again after it.
  template <class Value, class Job>
  void stream_some(const std::vector<std::size_t>& indexes, const Job& job,
                   const ResultSink<Value>& sink) {
    check_indexes(members.size(), indexes);
    const std::unique_ptr<Operation> op = begin();
    std::map<std::size_t, MemberResult<Value>> waiting;  // ended, by position, before their turn
    std::size_t due = 0;
    std::exception_ptr sink_failure;
    const auto hand_over = [&](std::size_t position, MemberResult<Value>&& result) {
      if (sink_failure) {
        return;
      }
      settle(*op, result, /*switching=*/false, /*under_way=*/false);
      try {
        sink(indexes[position], std::move(result));
      } catch (...) {
        sink_failure = std::current_exception();
      }
    };
    run<Value>(*op, indexes, job,
               // NOLINTNEXTLINE(performance-unnecessary-value-param): moved, not copied
               [&](std::size_t position, std::exception_ptr failure, std::optional<Value> value) {
                 MemberResult<Value> result{.value = std::move(value),
                                            .failure = std::move(failure)};
                 if (position != due) {
                   waiting.emplace(position, std::move(result));
                   return;
                 }
                 hand_over(due++, std::move(result));
                 for (auto first = waiting.begin(); first != waiting.end() && first->first == due;
                      first = waiting.begin()) {
                   hand_over(due++, std::move(first->second));
                   waiting.erase(first);
                 }
               });
    stopped_by = op->caught;
    if (sink_failure) {
      std::rethrow_exception(sink_failure);
    }
  }

  // stream_some() into a vector, in the order of `indexes`.
  template <class Value, class Job>
  std::vector<MemberResult<Value>> run_some(const std::vector<std::size_t>& indexes,
                                            const Job& job) {
    std::vector<MemberResult<Value>> results;
    results.reserve(indexes.size());
    stream_some<Value>(indexes, job, [&results](std::size_t, MemberResult<Value>&& result) {
      results.push_back(std::move(result));
    });
    return results;
  }

  // A member that a stop ended fails with Interrupted; `under_way` tells that its control
  // document had started.
  template <class Value>
  static void settle(const Operation& op, MemberResult<Value>& result, bool switching,
                     bool under_way) {
    if (!op.caught || !result.failure) {
      return;
    }
    try {
      std::rethrow_exception(result.failure);
    } catch (const detail::ExchangeStopped&) {
    } catch (const NotStarted&) {
    } catch (...) {
      return;  // it had failed by itself
    }
    result.failure = std::make_exception_ptr(Interrupted(*op.caught, switching, under_way));
  }

  // After a stop: each member that the stop ended fails with Interrupted; `under_way` tells the
  // members whose control document had started.
  template <class Value>
  void settle(const Operation& op, std::vector<MemberResult<Value>>& results, bool switching,
              const std::vector<bool>& under_way) {
    stopped_by = op.caught;
    for (std::size_t index = 0; index < results.size(); ++index) {
      settle(op, results[index], switching, index < under_way.size() && under_way[index]);
    }
  }

  template <class Value, class Job>
  asio::awaitable<Value> run_member(const Job& job, Operation& op, std::size_t index) {
    const Member& member = members[index];
    if (member.unusable) {
      std::rethrow_exception(member.unusable);
    }
    co_return co_await job(op, index, member);
  }

  // The jobs of the reads.
  auto status_job() {
    return
        [this](Operation& op, std::size_t, const Member& member) -> asio::awaitable<DeviceStatus> {
          ordered_json document = co_await read(op, member);
          DeviceStatus status;
          status.identity = identity_of(document);
          status.outputs = detail::decode_outputs(document);
          status.info = detail::decode_info(std::move(document));
          co_return status;
        };
  }

  auto info_job() {
    return
        [this](Operation& op, std::size_t, const Member& member) -> asio::awaitable<ordered_json> {
          co_return detail::decode_info(co_await read(op, member));
        };
  }

  auto outputs_job(const SelectOutputs& select) {
    return [this, &select](Operation& op, std::size_t index,
                           const Member& member) -> asio::awaitable<std::vector<OUTPUT>> {
      // Both reads on one connection where the device keeps it open.
      detail::KeptConnection connection;
      connection.keep_open = true;
      const DeviceIdentity identity = identity_of(
          co_await read(op, member, nullptr, &connection, detail::ReplyContent::identity));
      const std::vector<OutputId> ids = select(index, identity);
      connection.keep_open = false;
      co_return detail::select_outputs(
          detail::decode_outputs(co_await read(op, member, nullptr, &connection)), ids);
    };
  }

  // Throws SameDevice for the first two of `ready` that are one device, or may be.
  void refuse_same_devices(const std::vector<std::size_t>& ready,
                           const std::vector<MemberResult<Prepared>>& prepared) const {
    std::map<std::string, std::size_t, std::less<>> by_peer;
    std::map<std::string, std::size_t, std::less<>> by_serial;
    const auto refuse = [&](std::size_t first, std::size_t second, SameDevice::Evidence evidence,
                            const std::string& shared) {
      throw SameDevice(first, second, evidence, shared, redact_url(members[first].link.url),
                       redact_url(members[second].link.url));
    };
    for (const std::size_t index : ready) {
      const Prepared& member = *prepared[index].value;
      if (!member.peer.empty()) {
        if (const auto [seen, added] = by_peer.try_emplace(member.peer, index); !added) {
          refuse(seen->second, index, SameDevice::Evidence::address, member.peer);
        }
      }
      if (!member.serial_number.empty()) {
        if (const auto [seen, added] = by_serial.try_emplace(member.serial_number, index); !added) {
          refuse(seen->second, index, SameDevice::Evidence::serial_number, member.serial_number);
        }
      }
    }
  }
};

Fleet::Fleet(std::vector<FleetMember> members, FleetOptions options)
    : state_(std::make_unique<State>()) {
  state_->parallel = std::max<std::size_t>(options.parallel, 1);
  state_->deadline = options.deadline;
  state_->stop_signals = std::move(options.stop_signals);
  state_->watch = options.watch;
  state_->tls = detail::TlsContexts(options.tls_cache);
  if (!options.keep_tls_sessions) {
    state_->tls.keep_no_sessions();
  }
  state_->members.reserve(members.size());
  for (FleetMember& given : members) {
    Member member;
    member.link.url = std::move(given.url);
    member.link.verify = std::move(given.options.verify);
    member.link.timeout = given.options.timeout;
    member.link.lookups = state_->lookups;
    member.on_exchange = std::move(given.options.on_exchange);
    member.on_control = std::move(given.options.on_control);
    try {
      detail::ChosenCredentials credentials = detail::choose_credentials(
          std::move(given.options.auth_r), std::move(given.options.auth_rw));
      member.link.user = std::move(credentials.user);
      member.link.password = std::move(credentials.password);
      member.write_access = credentials.write_access;
    } catch (const std::exception&) {
      member.unusable = std::current_exception();
    }
    state_->members.push_back(std::move(member));
  }
  // The members stay where they are from here on.
  for (Member& member : state_->members) {
    member.link.on_exchange = &member.on_exchange;
    member.link.on_control = &member.on_control;
  }
}

Fleet::Fleet(Fleet&&) noexcept = default;
Fleet& Fleet::operator=(Fleet&&) noexcept = default;
Fleet::~Fleet() = default;

std::size_t Fleet::size() const noexcept {
  return state_ ? state_->members.size() : 0;
}

std::optional<int> Fleet::stop_signal() const noexcept {
  return state_ ? state_->stopped_by : std::nullopt;
}

std::vector<MemberResult<DeviceStatus>> Fleet::read_status() {
  return read_status(all_of(size()));
}

std::vector<MemberResult<DeviceStatus>> Fleet::read_status(
    const std::vector<std::size_t>& indexes) {
  if (!state_) {
    check_indexes(0, indexes);
    return {};
  }
  return state_->run_some<DeviceStatus>(indexes, state_->status_job());
}

void Fleet::stream_status(const ResultSink<DeviceStatus>& sink) {
  if (state_) {
    state_->stream_some<DeviceStatus>(all_of(size()), state_->status_job(), sink);
  }
}

std::vector<MemberResult<ordered_json>> Fleet::get_info() {
  if (!state_) {
    return {};
  }
  return state_->run_some<ordered_json>(all_of(size()), state_->info_job());
}

void Fleet::stream_info(const ResultSink<ordered_json>& sink) {
  if (state_) {
    state_->stream_some<ordered_json>(all_of(size()), state_->info_job(), sink);
  }
}

std::vector<MemberResult<std::vector<OUTPUT>>> Fleet::get_outputs(const SelectOutputs& select) {
  if (!state_) {
    return {};
  }
  return state_->run_some<std::vector<OUTPUT>>(all_of(size()), state_->outputs_job(select));
}

void Fleet::stream_outputs(const SelectOutputs& select,
                           const ResultSink<std::vector<OUTPUT>>& sink) {
  if (state_) {
    state_->stream_some<std::vector<OUTPUT>>(all_of(size()), state_->outputs_job(select), sink);
  }
}

std::vector<MemberResult<ordered_json>> Fleet::set_outputs(const DecideActions& decide) {
  return set_outputs(decide, all_of(size()));
}

std::vector<MemberResult<ordered_json>> Fleet::set_outputs(
    const DecideActions& decide, const std::vector<std::size_t>& indexes) {
  if (!state_) {
    check_indexes(0, indexes);
    return {};
  }
  State& state = *state_;
  const std::size_t size = state.members.size();
  check_indexes(size, indexes);
  const std::unique_ptr<Operation> operation = state.begin();
  // First every member's identity and actions, nothing sent yet.
  std::vector<MemberResult<Prepared>> prepared(size);
  state.run(*operation, indexes, prepared,
            [&state, &decide](Operation& op, std::size_t index,
                              const Member& member) -> asio::awaitable<Prepared> {
              Prepared ready;
              std::string peer;
              const DeviceIdentity identity = identity_of(co_await state.read(op, member, &peer));
              ready.actions = decide(index, identity);
              detail::check_write_access(member.write_access);
              ready.serial_number = identity.SerialNumber;
              if (!peer.empty()) {
                ready.peer = peer + detail::parse_url(member.link.url).target;
              }
              co_return ready;
            });
  std::vector<MemberResult<ordered_json>> results(size);
  std::vector<std::size_t> ready;
  for (const std::size_t index : indexes) {
    if (prepared[index].ok()) {
      ready.push_back(index);
    } else {
      results[index].failure = prepared[index].failure;
    }
  }
  if (!operation->caught) {
    // In the fleet's order, whatever the order given: the first of a pair is the earlier member.
    std::vector<std::size_t> in_order = ready;
    std::sort(in_order.begin(), in_order.end());
    state.refuse_same_devices(in_order, prepared);
  }
  // Then the control documents.
  std::vector<bool> under_way(size);
  state.run(*operation, ready, results,
            [&state, &prepared, &under_way](Operation& op, std::size_t index,
                                            const Member& member) -> asio::awaitable<ordered_json> {
              bool started = false;
              const Prepared& member_ready = *prepared[index].value;
              const detail::ControlSubject control{.actions = &member_ready.actions,
                                                   .serial_number = member_ready.serial_number};
              try {
                co_return co_await state.exchange(op, member, detail::HttpMethod::post,
                                                  detail::encode_control(member_ready.actions),
                                                  nullptr, &started, &control);
              } catch (...) {
                under_way[index] = started;
                throw;
              }
            });
  state.settle(*operation, results, /*switching=*/true, under_way);
  return picked(std::move(results), indexes);
}

}  // namespace kavlo
