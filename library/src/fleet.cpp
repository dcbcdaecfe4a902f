#include "kavlo/fleet.hpp"

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>

#include "device_exchange.hpp"
#include "http_operation.hpp"
#include "kavlo/redact.hpp"
#include "lookup.hpp"
#include "output_index.hpp"
#include "protocol.hpp"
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

}  // namespace

struct Fleet::State {
  std::vector<Member> members;
  std::size_t parallel = 1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The process's: lookups left behind by one operation, or by another fleet, keep their threads
  // counted in the next, and a name that hangs is looked up once.
  std::shared_ptr<detail::LookupPool> lookups = detail::LookupPool::process_wide();
  detail::TlsContexts tls;

  // One exchange of `member`, once a place under the bound is free.
  asio::awaitable<ordered_json> exchange(ExchangeSlots& slots, const Member& member,
                                         detail::HttpMethod method, std::string body = {}) {
    const ExchangeSlots::Held held = co_await slots.acquire();
    if (!deadline) {
      co_return co_await detail::async_device_exchange(member.link, method, std::move(body), &tls);
    }
    // The deadline becomes the exchange's own timeout whenever it comes first, so that the
    // exchange's proven teardown (sockets closed, lookups left behind) ends it in time.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      throw_past_deadline(member.link.url);
    }
    if (left >= member.link.timeout) {
      co_return co_await detail::async_device_exchange(member.link, method, std::move(body), &tls);
    }
    detail::DeviceLink link = member.link;
    link.timeout = left;
    // A timeout can only be the deadline's here; its own message would name the shortened limit.
    bool timed_out = false;
    ordered_json document;
    try {
      document = co_await detail::async_device_exchange(link, method, std::move(body), &tls);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    if (timed_out) {
      throw_past_deadline(member.link.url);
    }
    co_return document;
  }

  asio::awaitable<ordered_json> read(ExchangeSlots& slots, const Member& member) {
    return exchange(slots, member, detail::HttpMethod::get);
  }

  // Runs `job(slots, index, member)`, an awaitable of Value, for every member at once on one
  // event loop in this thread, to the end of every job.
  template <class Value, class Job>
  std::vector<MemberResult<Value>> run(const Job& job) {
    std::vector<MemberResult<Value>> results(members.size());
    // Outlives the loop, whose coroutines refer to it.
    ExchangeSlots slots(parallel);
    asio::io_context loop;
    for (std::size_t index = 0; index < members.size(); ++index) {
      asio::co_spawn(loop, run_member<Value>(job, slots, index),
                     [&results, index](std::exception_ptr failure, Value value) {
                       if (failure) {
                         results[index].failure = std::move(failure);
                       } else {
                         results[index].value.emplace(std::move(value));
                       }
                     });
    }
    loop.run();
    return results;
  }

  template <class Value, class Job>
  asio::awaitable<Value> run_member(const Job& job, ExchangeSlots& slots, std::size_t index) {
    const Member& member = members[index];
    if (member.unusable) {
      std::rethrow_exception(member.unusable);
    }
    co_return co_await job(slots, index, member);
  }
};

Fleet::Fleet(std::vector<FleetMember> members, FleetOptions options)
    : state_(std::make_unique<State>()) {
  state_->parallel = std::max<std::size_t>(options.parallel, 1);
  state_->deadline = options.deadline;
  state_->members.reserve(members.size());
  for (FleetMember& given : members) {
    Member member;
    member.link.url = std::move(given.url);
    member.link.verify = std::move(given.options.verify);
    member.link.timeout = given.options.timeout;
    member.link.lookups = state_->lookups;
    member.on_exchange = std::move(given.options.on_exchange);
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
  }
}

Fleet::Fleet(Fleet&&) noexcept = default;
Fleet& Fleet::operator=(Fleet&&) noexcept = default;
Fleet::~Fleet() = default;

std::size_t Fleet::size() const noexcept {
  return state_ ? state_->members.size() : 0;
}

std::vector<MemberResult<DeviceStatus>> Fleet::read_status() {
  if (!state_) {
    return {};
  }
  State& state = *state_;
  return state.run<DeviceStatus>([&state](ExchangeSlots& slots, std::size_t,
                                          const Member& member) -> asio::awaitable<DeviceStatus> {
    ordered_json document = co_await state.read(slots, member);
    DeviceStatus status;
    status.identity = identity_of(document);
    status.outputs = detail::decode_outputs(document);
    status.info = detail::decode_info(std::move(document));
    co_return status;
  });
}

std::vector<MemberResult<ordered_json>> Fleet::get_info() {
  if (!state_) {
    return {};
  }
  State& state = *state_;
  return state.run<ordered_json>([&state](ExchangeSlots& slots, std::size_t,
                                          const Member& member) -> asio::awaitable<ordered_json> {
    co_return detail::decode_info(co_await state.read(slots, member));
  });
}

std::vector<MemberResult<std::vector<OUTPUT>>> Fleet::get_outputs(const SelectOutputs& select) {
  if (!state_) {
    return {};
  }
  State& state = *state_;
  return state.run<std::vector<OUTPUT>>(
      [&state, &select](ExchangeSlots& slots, std::size_t index,
                        const Member& member) -> asio::awaitable<std::vector<OUTPUT>> {
        const DeviceIdentity identity = identity_of(co_await state.read(slots, member));
        const std::vector<OutputId> ids = select(index, identity);
        co_return detail::select_outputs(detail::decode_outputs(co_await state.read(slots, member)),
                                         ids);
      });
}

std::vector<MemberResult<ordered_json>> Fleet::set_outputs(const DecideActions& decide) {
  if (!state_) {
    return {};
  }
  State& state = *state_;
  return state.run<ordered_json>(
      [&state, &decide](ExchangeSlots& slots, std::size_t index,
                        const Member& member) -> asio::awaitable<ordered_json> {
        const DeviceIdentity identity = identity_of(co_await state.read(slots, member));
        const ActionMap actions = decide(index, identity);
        detail::check_write_access(member.write_access);
        co_return co_await state.exchange(slots, member, detail::HttpMethod::post,
                                          detail::encode_control(actions));
      });
}

}  // namespace kavlo
