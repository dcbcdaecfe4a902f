// kavlo-sim over HTTPS: a certificate authority made at start that clients can verify with, or
// a certificate and key from files (made here, at test time).

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/tls.hpp"
#include "sim_client.hpp"
#include "support/process.hpp"
#include "support/simulator_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using kavlo::test::SimulatorProcess;

// A verifying HTTPS client of `host` and `port` that trusts the certificates in `ca_file`.
// Without `ca_file`, it trusts the system's authorities.
std::unique_ptr<httplib::SSLClient> verifying_client(const std::string& host, int port,
                                                     const std::filesystem::path& ca_file) {
  // The timeouts bound how long a test can stall on a server that accepts but never completes the
  // handshake or never answers.
  auto client = std::make_unique<httplib::SSLClient>(host, port);
  client->set_connection_timeout(std::chrono::seconds(5));
  client->set_read_timeout(std::chrono::seconds(10));
  // admin/admin matches the default user that the help text lists ("admin, password admin, rw"),
  // so requests authenticate when no --user is given.
  client->set_basic_auth("admin", "admin");
  // With verification on, a chain that does not lead to a trusted authority fails the request with
  // SSLServerVerification rather than connecting.
  client->enable_server_certificate_verification(true);
  if (!ca_file.empty()) {
    client->set_ca_cert_path(ca_file.c_str());
  }
  return client;
}

// The same, for `sim` (its first device).
std::unique_ptr<httplib::SSLClient> verifying_client(const SimulatorProcess& sim,
                                                     const std::filesystem::path& ca_file) {
  // Only the simulator's own host() and port() are used, so devices after the first need the
  // overload taking a port.
  return verifying_client(sim.host(), sim.port(), ca_file);
}

TEST(SimHttps, TheGeneratedAuthorityVerifiesTheServer) {
  // --tls without --cert and --key makes the simulator generate its own authority, which
  // sim.ca_file() then points to.
  SimulatorProcess sim({"--tls", "--quiet"});
  // rfind(prefix, 0) == 0 is a starts-with test: the search may only match at position 0.
  EXPECT_EQ(sim.url().rfind("https://127.0.0.1:", 0), 0U) << sim.url();
  const auto client = verifying_client(sim, sim.ca_file());
  const httplib::Result result = client->Get(sim.path());
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  // 8 is the default output count, so a parsed body proves the device itself answered.
  EXPECT_EQ(kavlo::test::json_body(result).at("Agent").at("NumOutputs"), 8);
}

TEST(SimHttps, ClientsWithoutThatAuthorityRefuseTheServer) {
  SimulatorProcess sim({"--tls", "--quiet"});
  const kavlo::test::TempDir dir;
  // A fresh, unrelated authority: its certificate is valid PEM but did not sign the simulator's
  // server certificate.
  kavlo::sim::GeneratedCredentials other = kavlo::sim::generate_credentials("127.0.0.1");
  const std::filesystem::path other_ca =
      dir.write("other-ca.pem", kavlo::sim::certificate_pem(*other.ca_certificate));

  // An empty path means system authorities; other_ca is a well-formed but wrong authority. Both
  // must be refused.
  for (const std::filesystem::path& trusted : {std::filesystem::path(), other_ca}) {
    SCOPED_TRACE(trusted.empty() ? "system authorities" : "another authority");
    const auto client = verifying_client(sim, trusted);
    const httplib::Result result = client->Get(sim.path());
    EXPECT_FALSE(result);
    // Checking the error kind tells a trust refusal apart from a plain connection failure or
    // timeout.
    EXPECT_EQ(result.error(), httplib::Error::SSLServerVerification);
  }
  // The refused handshakes never reached the device.
  EXPECT_TRUE(sim.journal().empty());
}

// Connections that never begin their handshake hold up nobody: more of them than there are
// workers.
TEST(SimHttps, SilentConnectionsDoNotDelayAClient) {
  SimulatorProcess sim({"--tls", "--quiet"});
  // The vector keeps all 16 raw connections open until the test ends, so they hold the server
  // while the real client connects.
  std::vector<std::unique_ptr<kavlo::test::RawClient>> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(std::make_unique<kavlo::test::RawClient>(sim.port()));
  }
  const auto client = verifying_client(sim, sim.ca_file());
  // Shorter limits make a server blocked by the silent connections show up as a failed request
  // rather than a slow pass.
  client->set_connection_timeout(std::chrono::seconds(2));
  client->set_read_timeout(std::chrono::seconds(2));
  const httplib::Result result = client->Get(sim.path());
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
}

TEST(SimHttps, OneGeneratedAuthorityVouchesForEveryDevice) {
  SimulatorProcess sim({"--tls", "--devices", "3", "--quiet"});
  ASSERT_EQ(sim.urls().size(), 3U);
  std::set<std::string> serials;
  for (const std::string& url : sim.urls()) {
    const std::string prefix = "https://127.0.0.1:";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const auto client =
        verifying_client("127.0.0.1", std::stoi(url.substr(prefix.size())), sim.ca_file());
    const httplib::Result result = client->Get(sim.path());
    ASSERT_TRUE(result) << url << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    // Collecting serials in a set shows each URL reached a different device, not one device three
    // times.
    serials.insert(nlohmann::json::parse(result->body).at("Agent").at("SerialNumber"));
  }
  // Device n gets serial KS-000000n, counting up from the default KS-0000001.
  EXPECT_EQ(serials, (std::set<std::string>{"KS-0000001", "KS-0000002", "KS-0000003"}));
}

TEST(SimHttps, UsesACertificateAndKeyFromFiles) {
  const kavlo::test::TempDir dir;
  // The certificate, key and authority all come from one generated set, so the server certificate
  // chains to ca.pem.
  kavlo::sim::GeneratedCredentials made = kavlo::sim::generate_credentials("127.0.0.1");
  const std::filesystem::path cert =
      dir.write("server.pem", kavlo::sim::certificate_pem(*made.server.certificate));
  const std::filesystem::path key =
      dir.write("server.key", kavlo::sim::private_key_pem(*made.server.key));
  const std::filesystem::path ca =
      dir.write("ca.pem", kavlo::sim::certificate_pem(*made.ca_certificate));

  SimulatorProcess sim({"--tls", "--cert", cert.string(), "--key", key.string(), "--quiet"});
  // With --cert the simulator generates no authority, so asking for its file is expected to throw.
  EXPECT_THROW((void)sim.ca_file(), kavlo::test::ProcessError);
  const auto client = verifying_client(sim, ca);
  const httplib::Result result = client->Get(sim.path());
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
}

TEST(SimHttps, FailsToStartOnUnusableFiles) {
  const kavlo::test::TempDir dir;
  kavlo::sim::GeneratedCredentials made = kavlo::sim::generate_credentials("127.0.0.1");
  // A second generated set supplies a valid key that does not belong to made's certificate.
  kavlo::sim::GeneratedCredentials other = kavlo::sim::generate_credentials("127.0.0.1");
  const std::filesystem::path cert =
      dir.write("server.pem", kavlo::sim::certificate_pem(*made.server.certificate));
  const std::filesystem::path wrong_key =
      dir.write("other.key", kavlo::sim::private_key_pem(*other.server.key));
  const std::filesystem::path not_pem = dir.write("notes.txt", "not a certificate\n");
  // Only the path is built; the file is never created.
  const std::filesystem::path missing = dir.path() / "missing.pem";

  struct Case {
    std::filesystem::path cert, key;
    std::string message_start;
  };
  // Cases 2 and 3 pair a bad certificate with a readable key, and the message names the
  // certificate. The certificate must therefore be checked first, and any change to that order
  // changes these messages.
  const Case cases[] = {
      {cert, wrong_key,
       "kavlo-sim: the key in " + wrong_key.string() + " does not match the certificate in " +
           cert.string()},
      {not_pem, wrong_key, "kavlo-sim: no PEM certificate in " + not_pem.string()},
      {missing, wrong_key, "kavlo-sim: cannot read " + missing.string()},
      {cert, not_pem, "kavlo-sim: no PEM private key in " + not_pem.string()},
  };
  for (const Case& c : cases) {
    // run_process is used instead of SimulatorProcess because the program must fail to start.
    // --port 0 and --stop-after 5 keep a wrongly started run from blocking the test.
    const kavlo::test::ProcessResult run =
        kavlo::test::run_process({KAVLO_SIM_PATH, "--tls", "--cert", c.cert.string(), "--key",
                                  c.key.string(), "--port", "0", "--stop-after", "5"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind(c.message_start, 0), 0U) << run.err;
    // One line means the first newline is the last character: for "x\n", find gives 1 and size() -
    // 1 gives 1.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
    // No URL was announced, since startup failed before the simulator became ready.
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
