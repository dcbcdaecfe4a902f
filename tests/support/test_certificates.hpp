#pragma once

// Certificates made afresh for each test, in a temporary directory removed afterwards.

#include <filesystem>

#include "support/temp_dir.hpp"

namespace kavlo::test {

/// A certificate and its private key, as PEM files.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

/// A test CA and the server certificates the TLS tests need:
/// - `server`: signed by the CA, for IP 127.0.0.1 and the name localhost;
/// - `other_host`: signed by the CA, for IP 127.0.0.2 and the name device.test only;
/// - `self_signed`: for IP 127.0.0.1 and localhost, signed by itself.
/// The CA certificate is also in `ca_dir`, under its subject-hash name as OpenSSL looks it up.
class TestCertificates {
 public:
  TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  [[nodiscard]] const std::filesystem::path& ca_dir() const { return ca_dir_; }
  [[nodiscard]] const CertificateFiles& server() const { return server_; }
  [[nodiscard]] const CertificateFiles& other_host() const { return other_host_; }
  [[nodiscard]] const CertificateFiles& self_signed() const { return self_signed_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path ca_dir_;
  CertificateFiles server_;
  CertificateFiles other_host_;
  CertificateFiles self_signed_;
};

}  // namespace kavlo::test
