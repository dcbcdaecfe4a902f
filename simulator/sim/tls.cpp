/*
 * Makes and loads the TLS material that an HTTPS server presents, and puts it into an OpenSSL
 * server context. Each OpenSSL call goes through check() or check_pointer(), which turn a failure
 * into a TlsError carrying OpenSSL's queued reasons. generate_credentials() builds a P-256
 * authority that signs a server certificate. load_credentials() reads PEM files and checks that
 * the key matches the certificate. Either result feeds use_credentials().
 */
#include "sim/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <utility>

#include "sim/errors.hpp"

namespace kavlo::sim {

namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<&BIO_free_all>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<&EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<&BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<&X509_EXTENSION_free>>;

// 30 days is 2,592,000 seconds, counted from the moment of making.
constexpr long validity_seconds = 30L * 24 * 60 * 60;

// The failure with the reasons that OpenSSL queued for it; the queue is emptied.
[[noreturn]] void fail(const std::string& what) {
  std::string reasons;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    // The first reason is joined with ": " and later ones with "; ", so two queued errors read
    // "what: first; second".
    reasons += reasons.empty() ? ": " : "; ";
    reasons += text.data();
  }
  throw TlsError(what + reasons);
}

// Only a result of exactly 1 counts as success, so both 0 and negative OpenSSL results fail.
void check(int result, const std::string& what) {
  if (result != 1) {
    fail(what);
  }
}

template <class T>
T* check_pointer(T* pointer, const std::string& what) {
  if (pointer == nullptr) {
    fail(what);
  }
  return pointer;
}

// Uses OpenSSL's by-name key API to make an EC key on the P-256 curve. The context is freed by its
// owner even when a check throws.
KeyPtr generate_key() {
  const KeyContextPtr context(
      check_pointer(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "cannot make a key"));
  check(EVP_PKEY_keygen_init(context.get()), "cannot make a key");
  check(EVP_PKEY_CTX_set_group_name(context.get(), "P-256"), "cannot make a key");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_generate(context.get(), &key), "cannot make a key");
  return KeyPtr(key);
}

void set_random_serial(X509& certificate) {
  std::array<unsigned char, 16> bytes{};
  check(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())), "cannot make a serial number");
  // Sixteen random bytes would allow up to 128 bits; clearing the top bit keeps the serial below
  // 2^127.
  bytes[0] &= 0x7FU;  // a positive number
  const BignumPtr number(
      check_pointer(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr),
                    "cannot make a serial number"));
  check_pointer(BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(&certificate)),
                "cannot make a serial number");
}

void set_common_name(X509_NAME& name, std::string_view common_name) {
  check(X509_NAME_add_entry_by_txt(&name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0),
        "cannot name a certificate");
}

void add_extension(X509& certificate, X509& issuer, int nid, const std::string& value) {
  X509V3_CTX context{};
  // Extensions such as "hash" and "keyid:always" read the subject and issuer certificates from
  // this context. A self-signed certificate passes itself as both.
  X509V3_set_ctx(&context, &issuer, &certificate, nullptr, nullptr, 0);
  const ExtensionPtr extension(
      check_pointer(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()),
                    "cannot make extension " + value));
  check(X509_add_ext(&certificate, extension.get(), -1), "cannot add extension " + value);
}

struct Extension {
  int nid;
  std::string value;
};

// A certificate for `key`, signed with `issuer_key`; without `issuer`, self-signed.
X509Ptr make_certificate(EVP_PKEY& key, std::string_view common_name, X509* issuer,
                         EVP_PKEY& issuer_key, const std::vector<Extension>& extensions) {
  X509Ptr certificate(check_pointer(X509_new(), "cannot make a certificate"));
  X509& cert = *certificate;
  check(X509_set_version(&cert, X509_VERSION_3), "cannot make a certificate");
  set_random_serial(cert);
  // Backdated an hour, so a client whose clock runs up to an hour behind still finds it valid.
  check_pointer(X509_gmtime_adj(X509_getm_notBefore(&cert), -60L * 60), "cannot set the validity");
  check_pointer(X509_gmtime_adj(X509_getm_notAfter(&cert), validity_seconds),
                "cannot set the validity");
  check(X509_set_pubkey(&cert, &key), "cannot make a certificate");
  set_common_name(*check_pointer(X509_get_subject_name(&cert), "cannot name a certificate"),
                  common_name);
  // Without an issuer, the certificate names itself as issuer and is signed with its own key.
  X509& signer = issuer != nullptr ? *issuer : cert;
  check(X509_set_issuer_name(&cert, X509_get_subject_name(&signer)), "cannot name the issuer");
  for (const Extension& extension : extensions) {
    add_extension(cert, signer, extension.nid, extension.value);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns a size, so any result above 0 is success.
  if (X509_sign(&cert, &issuer_key, EVP_sha256()) <= 0) {
    fail("cannot sign a certificate");
  }
  return certificate;
}

std::string subject_alt_names(std::string_view host) {
  std::array<unsigned char, 16> address{};
  const std::string text(host);
  // The 16-byte buffer fits both an IPv4 and an IPv6 address. The host decides the "IP:" or "DNS:"
  // prefix, as clients match them separately.
  const bool is_ip = inet_pton(AF_INET, text.c_str(), address.data()) == 1 ||
                     inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
  std::string names = (is_ip ? "IP:" : "DNS:") + text;
  for (const char* loopback : {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}) {
    if (names != loopback) {
      names += std::string(",") + loopback;
    }
  }
  return names;
}

BioPtr open_file(const std::filesystem::path& file) {
  return BioPtr(check_pointer(BIO_new_file(file.c_str(), "r"), "cannot read " + file.string()));
}

std::string bio_text(BIO& bio) {
  char* data = nullptr;
  // The returned pointer points into the BIO's own memory, so the text is copied into the string
  // before the caller frees the BIO.
  const long length = BIO_get_mem_data(&bio, &data);
  if (length < 0 || (length > 0 && data == nullptr)) {
    fail("cannot write PEM text");
  }
  return {data, static_cast<std::size_t>(length)};
}

}  // namespace

GeneratedCredentials generate_credentials(std::string_view host) {
  KeyPtr ca_key = generate_key();
  // The authority may sign certificates but is marked as not usable for TLS itself; its subject
  // key identifier lets the server certificate name it.
  X509Ptr ca = make_certificate(*ca_key, "kavlo-sim certificate authority", nullptr, *ca_key,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
  KeyPtr server_key = generate_key();
  // The server certificate is marked as not an authority and as fit for server authentication
  // only. Its authority key identifier points back to the CA above.
  X509Ptr server = make_certificate(*server_key, host, ca.get(), *ca_key,
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid:always"},
                                     {NID_subject_alt_name, subject_alt_names(host)}});
  GeneratedCredentials generated;
  generated.server.certificate = std::move(server);
  generated.server.key = std::move(server_key);
  generated.ca_certificate = std::move(ca);
  return generated;
}

ServerCredentials load_credentials(const std::filesystem::path& certificate_file,
                                   const std::filesystem::path& key_file) {
  ServerCredentials credentials;
  {
    const BioPtr bio = open_file(certificate_file);
    credentials.certificate.reset(
        check_pointer(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                      "no PEM certificate in " + certificate_file.string()));
    // Every certificate after the first, in file order, is kept as the chain sent after the
    // server's own.
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      credentials.chain.emplace_back(next);
    }
    // Reading stops at the end of the file with a "no start line" error: that is expected.
    const unsigned long last = ERR_peek_last_error();
    // Any reason other than reaching the end of the PEM data means a certificate in the file could
    // not be read.
    if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
      fail("cannot read the certificates in " + certificate_file.string());
    }
    // Clearing the queue keeps the expected end-of-data error from being added to a later fail()
    // message.
    ERR_clear_error();
  }
  {
    const BioPtr bio = open_file(key_file);
    credentials.key.reset(
        check_pointer(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                      "no PEM private key in " + key_file.string()));
  }
  // The key is checked against the first certificate only.
  check(X509_check_private_key(credentials.certificate.get(), credentials.key.get()),
        "the key in " + key_file.string() + " does not match the certificate in " +
            certificate_file.string());
  return credentials;
}

std::string certificate_pem(X509& certificate) {
  const BioPtr bio(check_pointer(BIO_new(BIO_s_mem()), "cannot write PEM text"));
  check(PEM_write_bio_X509(bio.get(), &certificate), "cannot write PEM text");
  return bio_text(*bio);
}

std::string private_key_pem(EVP_PKEY& key) {
  const BioPtr bio(check_pointer(BIO_new(BIO_s_mem()), "cannot write PEM text"));
  check(PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr),
        "cannot write PEM text");
  return bio_text(*bio);
}

void use_credentials(SSL_CTX& context, const ServerCredentials& credentials) {
  check(SSL_CTX_use_certificate(&context, credentials.certificate.get()),
        "cannot use the certificate");
  check(SSL_CTX_use_PrivateKey(&context, credentials.key.get()), "cannot use the key");
  // Checked again on the context, once both the certificate and the key are in it.
  check(SSL_CTX_check_private_key(&context), "the key does not match the certificate");
  for (const X509Ptr& link : credentials.chain) {
    if (SSL_CTX_add1_chain_cert(&context, link.get()) != 1) {
      fail("cannot use the certificate chain");
    }
  }
}

}  // namespace kavlo::sim
