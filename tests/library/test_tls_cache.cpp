// Fleets that share a TlsCache, against a scripted HTTPS server on 127.0.0.1 that tells full
// handshakes from resumed ones: which later fleet resumes which session, and when none may.

#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <atomic>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_server.hpp"
#include "support/test_certificates.hpp"

namespace kavlo {
namespace {

using test::RawConnection;
using test::RawServer;
using test::TestCertificates;

const Credentials admin{"admin", "admin"};

const std::string document =
    R"({"Agent": {"DeviceName": "tls", "SerialNumber": "SN-1", "NumOutputs": 1},)"
    R"( "Outputs": [{"ID": 1, "Name": "a", "State": 1, "Action": 1}]})";

// An HTTPS device on 127.0.0.1 presenting `identity` that counts the exchanges that resumed a
// session.
struct CountingDevice {
  explicit CountingDevice(const test::CertificateFiles& identity)
      : server(
            [this](RawConnection& c) {
              c.read_request();
              resumed += c.resumed_tls_session() ? 1 : 0;
              c.send(test::http_reply(200, "OK", document));
            },
            identity) {}
  std::atomic<int> resumed{0};
  RawServer server;  // after what its script uses: stopped first
};

// One read of `url` by a fleet of its own: its failure, or null.
std::exception_ptr read_once(TlsCache& cache, const std::string& url, const Verify& verify) {
  Fleet fleet({{.url = url, .options = {.auth_rw = admin, .verify = verify}}},
              {.tls_cache = &cache});
  return fleet.read_status().front().failure;
}

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
}

// Each fleet lives for one read; what one made, a later one resumes, only for the same URL under
// the same certificate setting, and each of those keeps a session of its own.
TEST(TlsCache, ALaterFleetResumesOnlyTheSameUrlUnderTheSameSetting) {
  TestCertificates certs;
  CountingDevice device(certs.server());
  const std::string url = device.server.url();
  const std::string other_path = device.server.url("/other.json");
  const Verify file = certs.ca_file().string();
  const Verify dir = certs.ca_dir().string();
  struct Step {
    const char* what;
    std::string url;
    Verify verify;
    bool resumes;
  };
  const std::vector<Step> steps{
      {"first read", url, file, false},
      {"again", url, file, true},
      {"certificate not checked", url, false, false},
      {"another trust store of the same authority", url, dir, false},
      {"another path on the same server", other_path, file, false},
      {"again, after the others", url, file, true},
      {"unchecked again", url, false, true},
      {"the other path again", other_path, file, true},
  };
  TlsCache cache;
  for (const Step& step : steps) {
    const int resumed = device.resumed.load();
    const std::exception_ptr failure = read_once(cache, step.url, step.verify);
    ASSERT_EQ(failure, nullptr) << step.what << ": " << message_of(failure);
    EXPECT_EQ(device.resumed.load() - resumed, step.resumes ? 1 : 0) << step.what;
  }
  EXPECT_EQ(device.server.connections(), static_cast<int>(steps.size()));
  EXPECT_EQ(cache.sessions(), 4U);
}

// clear() and a changed certificate file each start afresh: the trusted certificates are read
// again and checked in a full handshake, so that a file that no longer trusts the device fails.
// A setting that failed is tried again by the next fleet.
TEST(TlsCache, ClearAndAChangedCertificateFileStartAfresh) {
  TestCertificates certs;
  CountingDevice device(certs.server());
  const std::string url = device.server.url();
  const std::filesystem::path trust = certs.dir() / "trust.pem";
  // Written beside, then renamed over, as certificates are replaced.
  const auto install = [&](const std::filesystem::path& from) {
    const std::filesystem::path next = certs.dir() / "trust.pem.new";
    std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(next, trust);
  };
  TlsCache cache;

  const std::exception_ptr missing = read_once(cache, url, trust.string());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(message_of(missing),
            "Certificate file or directory '" + trust.string() + "' does not exist");
  EXPECT_EQ(device.server.connections(), 0);
  install(certs.ca_file());
  ASSERT_EQ(read_once(cache, url, trust.string()), nullptr);
  ASSERT_EQ(read_once(cache, url, trust.string()), nullptr);
  EXPECT_EQ(device.resumed.load(), 1);

  cache.clear();
  EXPECT_EQ(cache.sessions(), 0U);
  ASSERT_EQ(read_once(cache, url, trust.string()), nullptr);
  EXPECT_EQ(device.resumed.load(), 1) << "resumed a session after clear()";
  ASSERT_EQ(read_once(cache, url, trust.string()), nullptr);
  EXPECT_EQ(device.resumed.load(), 2);

  // Now a file of a certificate that signed nothing: the kept session must not get past it.
  install(certs.self_signed().certificate);
  const std::exception_ptr rejected = read_once(cache, url, trust.string());
  ASSERT_NE(rejected, nullptr);
  EXPECT_TRUE(message_of(rejected).starts_with("Invalid certificate")) << message_of(rejected);
  install(certs.ca_file());
  ASSERT_EQ(read_once(cache, url, trust.string()), nullptr);
  ASSERT_EQ(read_once(cache, url, trust.string()), nullptr);
  EXPECT_EQ(device.resumed.load(), 3) << "only the last read may resume";
  EXPECT_EQ(device.server.connections(), 7);
}

// Fleets on several threads reading one device through one cache: every read succeeds, and a
// session goes to one connection at a time.
TEST(TlsCache, FleetsOnSeveralThreadsShareOneCache) {
  TestCertificates certs;
  CountingDevice device(certs.server());
  TlsCache cache;
  constexpr int threads = 4;
  constexpr int reads = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> running;
  running.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int i = 0; i < reads; ++i) {
        if (read_once(cache, device.server.url(), certs.ca_file().string()) != nullptr) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : running) {
    thread.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(device.server.connections(), threads * reads);
  // A thread's second read finds the session of its first unless another thread took it, which
  // then resumed it.
  EXPECT_GE(device.resumed.load(), 1);
  EXPECT_EQ(cache.sessions(), 1U);
  const int resumed = device.resumed.load();
  ASSERT_EQ(read_once(cache, device.server.url(), certs.ca_file().string()), nullptr);
  EXPECT_EQ(device.resumed.load(), resumed + 1);
}

}  // namespace
}  // namespace kavlo
