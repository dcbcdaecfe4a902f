// The least an HTTPS client built like kavlo can do for one read: a GET of one URL over a new
// connection, with the same OpenSSL linked the same way (into a position-independent executable,
// with the system's OpenSSL configuration), blocking I/O, and nothing else: no settings, no event
// loop, no JSON. scripts/bench.sh times it next to kavlo and curl, as the floor that kavlo's own
// start-up can't go below without changing what OpenSSL does.
//
//   tls_floor HOST PORT PATH USER:PASSWORD [CA_FILE]
//
// With CA_FILE the server's certificate is verified against it (and its address or name checked),
// without it not at all. Writes the reply as received to standard output; exits 0 on an exchange
// that ended, 1 otherwise.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kavlo {
namespace {

// Owns a C handle: calls the free function it is given, OpenSSL's or the C library's.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

using ContextPtr = std::unique_ptr<SSL_CTX, FreeWith<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<&SSL_free>>;
using AddressesPtr = std::unique_ptr<addrinfo, FreeWith<&freeaddrinfo>>;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

int fail(const char* what) {
  std::fprintf(stderr, "tls_floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

std::string base64(const std::string& text) {
  std::vector<unsigned char> encoded(4 * ((text.size() + 2) / 3) + 1);
  const int length =
      EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  return {reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length)};
}

int run(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fputs("usage: tls_floor HOST PORT PATH USER:PASSWORD [CA_FILE]\n", stderr);
    return 1;
  }
  const std::string host = argv[1];
  const char* const ca_file = argc == 6 ? argv[5] : nullptr;

  const ContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    return fail("cannot make a TLS context");
  }
  if (ca_file != nullptr) {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context.get(), ca_file, nullptr) != 1) {
      return fail("cannot load the CA file");
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address needs no lookup (no NSS modules, no /etc/hosts): a name does.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  bool address = true;
  if (getaddrinfo(host.c_str(), argv[2], &hints, &found) != 0) {
    address = false;
    hints.ai_flags = 0;
    if (getaddrinfo(host.c_str(), argv[2], &hints, &found) != 0) {
      return fail("cannot resolve the host");
    }
  }
  const AddressesPtr addresses(found);
  const Socket socket(::socket(found->ai_family, found->ai_socktype, found->ai_protocol));
  if (socket.fd() < 0 || ::connect(socket.fd(), found->ai_addr, found->ai_addrlen) != 0) {
    return fail("cannot connect");
  }
  const int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const SslPtr ssl(SSL_new(context.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.fd()) != 1) {
    return fail("cannot set up the connection");
  }
  X509_VERIFY_PARAM* checks = SSL_get0_param(ssl.get());
  if (address) {
    if (ca_file != nullptr) {
      X509_VERIFY_PARAM_set1_ip_asc(checks, host.c_str());
    }
  } else {
    // Names only: an address may not go in the server name.
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));  // SSL_set_tlsext_host_name, without its cast
    if (ca_file != nullptr) {
      X509_VERIFY_PARAM_set1_host(checks, host.c_str(), 0);
    }
  }
  if (SSL_connect(ssl.get()) != 1) {
    return fail("the handshake failed");
  }

  const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + host +
                              "\r\nAuthorization: Basic " + base64(argv[4]) +
                              "\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    return fail("cannot send the request");
  }
  std::array<char, 16384> buffer{};
  int received = 0;
  while ((received = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()))) > 0) {
    std::fwrite(buffer.data(), 1, static_cast<std::size_t>(received), stdout);
  }
  // The server ends the reply by closing the connection.
  if (SSL_get_error(ssl.get(), received) != SSL_ERROR_ZERO_RETURN &&
      SSL_get_error(ssl.get(), received) != SSL_ERROR_SYSCALL) {
    return fail("the reply was cut short");
  }
  return 0;
}

}  // namespace
}  // namespace kavlo

int main(int argc, char** argv) {
  const int status = kavlo::run(argc, argv);
  std::fflush(stdout);
  // As kavlo does: nothing is left to tear down that the system doesn't reclaim.
  std::_Exit(status);
}
