#pragma once

// TLS material for HTTPS: a certificate authority and a server certificate made at start, or
// a certificate and key loaded from files. OpenSSL objects are held by move-only owners.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::sim {

template <auto Free>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<&X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<&EVP_PKEY_free>>;

/// What the server presents: its certificate, its key, and the certificates to send after its
/// own (intermediates), if any.
struct ServerCredentials {
  X509Ptr certificate;
  KeyPtr key;
  std::vector<X509Ptr> chain;
};

struct GeneratedCredentials {
  ServerCredentials server;
  X509Ptr ca_certificate;  ///< the authority that signed the server certificate
};

/// A new certificate authority and a server certificate that it signed for `host` (an IP
/// address or a DNS name, as a client names the server), valid from an hour ago for 30 days.
/// The server certificate also names localhost, 127.0.0.1 and ::1. Throws TlsError.
[[nodiscard]] GeneratedCredentials generate_credentials(std::string_view host);

/// Loads PEM files: the first certificate of `certificate_file` is the server's, any further
/// ones its chain; the key must match it. Throws TlsError naming the file.
[[nodiscard]] ServerCredentials load_credentials(const std::filesystem::path& certificate_file,
                                                 const std::filesystem::path& key_file);

[[nodiscard]] std::string certificate_pem(X509& certificate);
[[nodiscard]] std::string private_key_pem(EVP_PKEY& key);

/// Puts the credentials into a TLS server context. Throws TlsError.
void use_credentials(SSL_CTX& context, const ServerCredentials& credentials);

}  // namespace kavlo::sim
