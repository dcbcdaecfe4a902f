#include "tool/open_files.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace kavlo::cli {

namespace {

constexpr std::size_t per_exchange = 2;
// The event loop's own descriptors, the signals' pipe, a certificate file being read, and room.
constexpr std::size_t reserve = 16;
// When the descriptors open now can't be counted.
constexpr std::size_t assumed_open = 16;

// Closes the listing of a folder.
struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

// The descriptors open now, the listing's own left out.
std::size_t open_now() {
  const std::unique_ptr<DIR, DirectoryCloser> directory(::opendir("/proc/self/fd"));
  if (!directory) {
    return assumed_open;
  }
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::size_t exchanges_within_open_files(std::size_t wanted) {
  wanted = std::max<std::size_t>(wanted, 1);
  const std::size_t open = open_now();
  const std::size_t needed = open + reserve + per_exchange * wanted;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return wanted;
  }
  if (limit.rlim_cur < needed && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    // An unlimited hard limit still leaves the kernel's own cap: ask for what is needed.
    raised.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(limit.rlim_max, needed);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  const auto allowed = static_cast<std::size_t>(
      std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<std::size_t>::max()));
  if (allowed <= open + reserve) {
    return 1;
  }
  return std::clamp<std::size_t>((allowed - open - reserve) / per_exchange, 1, wanted);
}

}  // namespace kavlo::cli
