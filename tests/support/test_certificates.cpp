/*
 * Makes a fresh set of test certificates in the object's temporary directory: one self-signed CA,
 * two server certificates that it signs, and one self-signed server certificate, each with a new
 * P-256 key. make_identity builds and signs each certificate, add_extension attaches its X.509v3
 * extensions in the context of the issuer, and write_identity and write_certificate store the
 * results as PEM files. An issuer must exist before the certificates it signs, since make_identity
 * reads the issuer's subject name and private key.
 */
#include "support/test_certificates.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/openssl_handles.hpp"

namespace kavlo::test {
namespace {

namespace fs = std::filesystem;

// A key and the certificate that holds its public half; as an issuer, the certificate gives the
// names and extension context and the key does the signing.
struct Identity {
  KeyPtr key;
  CertPtr cert;
};

KeyPtr make_key() {
  // P-256 keys take a fraction of a millisecond, so every test can have fresh ones.
  return owned<KeyPtr>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EVP_PKEY_Q_keygen");
}

// The context names `issuer`, so that authorityKeyIdentifier can take the issuer's subject key
// identifier; for a self-signed certificate the issuer is the certificate itself. An index of -1
// appends the extension after those already present.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  const auto extension = owned<ExtensionPtr>(X509V3_EXT_conf_nid(nullptr, &context, nid, value),
                                             "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, extension.get(), -1), "X509_add_ext");
}

// A CA certificate when `alt_names` is null, else a server certificate for those names;
// self-signed when `issuer` is null.
Identity make_identity(const char* common_name, const char* alt_names, const Identity* issuer,
                       long serial) {
  Identity identity{make_key(), owned<CertPtr>(X509_new(), "X509_new")};
  X509* cert = identity.cert.get();
  // Version value 2 means X.509 v3, which the extensions require.
  check(X509_set_version(cert, 2), "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial), "ASN1_INTEGER_set");
  // Valid from an hour before now, so a small clock difference doesn't make it not yet valid,
  // until a day after now.
  if (X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) == nullptr) {
    throw_openssl_error("X509_gmtime_adj");
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0),
        "X509_NAME_add_entry_by_txt");
  // Self-signed: the certificate names itself as issuer, and later it is signed with its own key.
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "X509_set_issuer_name");
  check(X509_set_pubkey(cert, identity.key.get()), "X509_set_pubkey");

  // A null alt_names marks the CA, which may sign certificates but serve as no server.
  if (alt_names == nullptr) {
    add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert, issuer_cert, NID_subject_alt_name, alt_names);
  }
  // The subject key identifier must come before the authority key identifier, since for a
  // self-signed certificate keyid:always reads it from the certificate itself.
  add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");

  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : identity.key.get();
  // Signing comes last, because any change made after it would not be covered by the signature.
  check(X509_sign(cert, signing_key, EVP_sha256()), "X509_sign");
  return identity;
}

void write_certificate(const fs::path& file, X509* cert) {
  // Opened for writing, which creates or truncates the file; it is closed when the handle is
  // released.
  const auto bio = owned<BioPtr>(BIO_new_file(file.c_str(), "w"), "BIO_new_file");
  check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
}

CertificateFiles write_identity(const fs::path& dir, const char* name, const Identity& identity) {
  CertificateFiles files{dir / (std::string(name) + ".pem"), dir / (std::string(name) + ".key")};
  write_certificate(files.certificate, identity.cert.get());
  const auto bio = owned<BioPtr>(BIO_new_file(files.key.c_str(), "w"), "BIO_new_file");
  // The key is written unencrypted: there is no cipher and no password.
  check(PEM_write_bio_PrivateKey(bio.get(), identity.key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr),
        "PEM_write_bio_PrivateKey");
  return files;
}

}  // namespace

TestCertificates::TestCertificates() {
  // Serials 1 to 4 keep every certificate distinct. self_signed has the same subject as server but
  // its own key, so it cannot be verified against the CA.
  const Identity ca = make_identity("Kavlo Test CA", nullptr, nullptr, 1);
  const Identity server = make_identity("127.0.0.1", "IP:127.0.0.1,DNS:localhost", &ca, 2);
  const Identity other = make_identity("device.test", "IP:127.0.0.2,DNS:device.test", &ca, 3);
  const Identity self_signed = make_identity("127.0.0.1", "IP:127.0.0.1,DNS:localhost", nullptr, 4);

  ca_file_ = dir_.path() / "ca.pem";
  write_certificate(ca_file_, ca.cert.get());
  // What `openssl rehash` makes: the subject hash, then the index of the certificate.
  ca_dir_ = dir_.path() / "ca-dir";
  fs::create_directory(ca_dir_);
  std::array<char, 16> hashed{};
  // The subject hash, printed as at least eight hex digits followed by ".0", is eleven characters
  // plus the terminator, which fits in 16.
  std::snprintf(hashed.data(), hashed.size(), "%08lx.0", X509_subject_name_hash(ca.cert.get()));
  write_certificate(ca_dir_ / hashed.data(), ca.cert.get());

  server_ = write_identity(dir_.path(), "server", server);
  other_host_ = write_identity(dir_.path(), "other-host", other);
  self_signed_ = write_identity(dir_.path(), "self-signed", self_signed);
}

}  // namespace kavlo::test
