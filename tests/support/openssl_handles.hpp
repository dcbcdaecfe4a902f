#pragma once

// Owners for the OpenSSL handles the test servers and certificate maker use.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kavlo::test {

template <auto Free>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;
using SslContextPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL_free>>;

/// A failed OpenSSL call in test support, with OpenSSL's reason.
class OpenSslError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_openssl_error(const std::string& what) {
  const unsigned long code = ERR_get_error();
  throw OpenSslError(what + ": " + (code != 0 ? ERR_error_string(code, nullptr) : "unknown"));
}

/// `handle` taken into its owner; throws when the call that made it failed.
template <class Owner, class T>
[[nodiscard]] Owner owned(T* handle, const char* what) {
  if (handle == nullptr) {
    throw_openssl_error(what);
  }
  return Owner(handle);
}

/// Throws unless an OpenSSL call returned 1 (or more, for calls returning counts).
inline void check(int result, const char* what) {
  if (result <= 0) {
    throw_openssl_error(what);
  }
}

}  // namespace kavlo::test
