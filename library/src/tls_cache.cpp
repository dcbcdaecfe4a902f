#include "tls_cache.hpp"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

namespace kavlo::detail {
namespace {

// The most certificate settings kept: a configuration names a handful; a bound all the same.
constexpr std::size_t max_contexts = 1024;

// A file or directory as it is now: which one it is, its size, when it last changed, and a
// file's contents (a file rewritten within the clock's granularity, same size, reads differently
// all the same). A directory's files are not read: one added, removed or renamed shows in its
// times.
void add_stamp(std::string& stamp, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    stamp += "-;";
    return;
  }
  if (S_ISREG(status.st_mode)) {
    std::ifstream file(path, std::ios::binary);
    const std::string contents{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
    stamp += std::to_string(std::hash<std::string>{}(contents)) + ',';
  }
  for (const long long part :
       {static_cast<long long>(status.st_dev), static_cast<long long>(status.st_ino),
        static_cast<long long>(status.st_size), static_cast<long long>(status.st_mtim.tv_sec),
        static_cast<long long>(status.st_mtim.tv_nsec),
        static_cast<long long>(status.st_ctim.tv_sec),
        static_cast<long long>(status.st_ctim.tv_nsec)}) {
    stamp += std::to_string(part) + ',';
  }
  stamp += ';';
}

// Where the certificates of `verify` come from, as they are now.
std::string trust_stamp(const Verify& verify) {
  std::string stamp;
  if (!verify.enabled()) {
    return stamp;
  }
  if (const std::string* path = verify.path()) {
    add_stamp(stamp, *path);
    return stamp;
  }
  // The system's certificates, where OpenSSL looks for them: its file, and each directory.
  const char* file = std::getenv(X509_get_default_cert_file_env());
  add_stamp(stamp, file != nullptr ? file : X509_get_default_cert_file());
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  std::string_view rest = dirs != nullptr ? dirs : X509_get_default_cert_dir();
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(':'), rest.size());
    add_stamp(stamp, std::string(rest.substr(0, end)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return stamp;
}

}  // namespace

std::shared_ptr<CachedContext> TlsCacheState::context(const Verify& verify) {
  // Taken before the certificates are read: a change while they are read shows next time.
  const std::string stamp = trust_stamp(verify);
  std::shared_ptr<CachedContext> context;
  {
    const std::lock_guard lock(mutex_);
    const auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& candidate) {
      return candidate.verify == verify;
    });
    if (slot != slots_.end() && slot->stamp == stamp) {
      slots_.splice(slots_.begin(), slots_, slot);
      context = slot->context;
    } else {
      if (slot != slots_.end()) {
        drop(slot);
      }
      context = std::make_shared<CachedContext>();
      context->serial = next_serial_++;
      slots_.push_front({.verify = verify, .stamp = stamp, .context = context});
      if (slots_.size() > max_contexts) {
        drop(std::prev(slots_.end()));
      }
    }
  }
  // Built outside the cache's lock: other settings aren't held up while this one loads its
  // certificates, and fleets that need this one wait for it.
  const std::lock_guard building(context->building);
  if (!context->context && !context->failure) {
    try {
      context->context.emplace(make_tls_context(verify));
    } catch (const std::exception&) {
      context->failure = std::current_exception();
      const std::lock_guard lock(mutex_);
      const auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& candidate) {
        return candidate.context == context;
      });
      if (slot != slots_.end()) {
        drop(slot);
      }
    }
  }
  if (context->failure) {
    std::rethrow_exception(context->failure);
  }
  return context;
}

std::string TlsCacheState::session_key(const CachedContext& context, const std::string& url) {
  return std::to_string(context.serial) + ' ' + url;
}

bool TlsCacheState::current(const CachedContext& context) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const Slot& slot) { return slot.context.get() == &context; });
}

void TlsCacheState::drop(std::list<Slot>::iterator slot) {
  const std::string prefix = std::to_string(slot->context->serial) + ' ';
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    if (session->first.starts_with(prefix)) {
      by_key_.erase(session->first);
      session = sessions_.erase(session);
    } else {
      ++session;
    }
  }
  slots_.erase(slot);
}

SessionPtr TlsCacheState::take(const CachedContext& context, const std::string& url) {
  const std::lock_guard lock(mutex_);
  const auto found = by_key_.find(session_key(context, url));
  if (found == by_key_.end()) {
    return nullptr;
  }
  SessionPtr session = std::move(found->second->second);
  sessions_.erase(found->second);
  by_key_.erase(found);
  return session;
}

void TlsCacheState::keep(const CachedContext& context, const std::string& url, SessionPtr session) {
  const std::lock_guard lock(mutex_);
  // A context that was dropped (clear(), or changed certificates) keeps nothing any more.
  if (capacity_ == 0 || !current(context)) {
    return;
  }
  std::string key = session_key(context, url);
  if (const auto found = by_key_.find(key); found != by_key_.end()) {
    found->second->second = std::move(session);
    sessions_.splice(sessions_.begin(), sessions_, found->second);
    return;
  }
  sessions_.emplace_front(key, std::move(session));
  by_key_.emplace(std::move(key), sessions_.begin());
  if (sessions_.size() > capacity_) {
    by_key_.erase(sessions_.back().first);
    sessions_.pop_back();
  }
}

void TlsCacheState::clear() {
  const std::lock_guard lock(mutex_);
  by_key_.clear();
  sessions_.clear();
  slots_.clear();
}

std::size_t TlsCacheState::sessions() {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace kavlo::detail

namespace kavlo {

TlsCache::TlsCache(std::size_t capacity)
    : state_(std::make_unique<detail::TlsCacheState>(capacity)) {}

TlsCache::~TlsCache() = default;

void TlsCache::clear() {
  state_->clear();
}

std::size_t TlsCache::sessions() const {
  return state_->sessions();
}

}  // namespace kavlo
