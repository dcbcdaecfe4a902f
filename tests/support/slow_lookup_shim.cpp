// A stand-in for a misbehaving name server, preloaded (LD_PRELOAD) into the processes of tests:
// getaddrinfo takes its time for a few made-up names and the names under them, then finds
// 127.0.0.1, and hands every other name to the real getaddrinfo at once.

#include <dlfcn.h>

#include <chrono>
#include <string_view>
#include <thread>

struct addrinfo;

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

struct SlowName {
  const char* name;
  std::chrono::milliseconds delay;
};

// Kept in step with tests/support/slow_lookup.hpp.
constexpr SlowName slow_names[] = {
    {"slow.kavlo.test", std::chrono::seconds(8)},
    {"late.kavlo.test", std::chrono::seconds(1)},
};

// Whether `node` is `name` or a name under it.
bool names(std::string_view node, std::string_view name) {
  if (node.size() < name.size() || node.substr(node.size() - name.size()) != name) {
    return false;
  }
  return node.size() == name.size() || node[node.size() - name.size() - 1] == '.';
}

}  // namespace

extern "C" {

// Tests look this symbol up to tell that the shim is loaded.
__attribute__((visibility("default"))) int kavlo_test_slow_lookup_shim = 1;

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                       const addrinfo* hints, addrinfo** result) {
  static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr) {
    for (const SlowName& slow : slow_names) {
      if (names(node, slow.name)) {
        std::this_thread::sleep_for(slow.delay);
        node = "127.0.0.1";
        break;
      }
    }
  }
  return real(node, service, hints, result);
}
}
