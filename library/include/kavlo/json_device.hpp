#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kavlo/device.hpp"
#include "kavlo/exchange.hpp"

namespace kavlo {

namespace detail {
class LookupPool;
class TlsContexts;

/// The TLS contexts and sessions of one device object, made when its first HTTPS exchange needs
/// them. A copy starts without any, so that copies stay usable from different threads.
class DeviceTls {
 public:
  DeviceTls() noexcept;
  DeviceTls(const DeviceTls&) noexcept;
  DeviceTls(DeviceTls&&) noexcept;
  DeviceTls& operator=(const DeviceTls&) noexcept;
  DeviceTls& operator=(DeviceTls&&) noexcept;
  ~DeviceTls();

  [[nodiscard]] TlsContexts& contexts();

 private:
  std::unique_ptr<TlsContexts> contexts_;
};
}  // namespace detail

/// Options of a JsonDevice, for designated initialisers (every member has a default, so that
/// leaving members out draws no warning):
///
///     kavlo::Kavlo device(url, {.auth_rw = kavlo::Credentials{"admin", "secret"},
///                               .verify = "ca.pem", .timeout = std::chrono::seconds(3)});
struct JsonDeviceOptions {
  std::optional<Credentials> auth_r{};   ///< Credentials for reading only.
  std::optional<Credentials> auth_rw{};  ///< Credentials for reading and writing; win over auth_r.
  Verify verify{};                       ///< The certificate setting.
  bool skip_init = false;                ///< Don't read the identity at construction.
  /// One deadline for a whole exchange: resolve, connect, handshake, request and reply. A host
  /// name lookup still running at the deadline is left behind on its own thread. A lookup of a
  /// name whose lookup is under way joins it; a process runs at most 256 lookup threads, and
  /// when every one of them hangs in a lookup left behind, lookups of other names fail at once.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  /// Called after each exchange that got a reply; never sees credentials.
  std::function<void(const ExchangeRecord&)> on_exchange{};
  /// Called once for each control document sent, when its outcome is known (accepted, refused,
  /// failed or interrupted; with switch_and_confirm, once the outputs are confirmed or not), for
  /// an audit trail; never sees credentials. Not called for a document that was never sent (no
  /// write access, a failure before sending, a stop before it started). An exception it throws
  /// is dropped: the switch's outcome stays what it was.
  std::function<void(const ControlRecord&)> on_control{};
};

/// A Kavlo device reached over HTTP or HTTPS with the JSON M2M protocol. Every operation is one
/// self-contained exchange on a fresh connection: nothing is cached and nothing is retried.
///
///     #include <kavlo/kavlo.hpp>
///
///     kavlo::Kavlo device("http://192.0.2.10/kavlo.json",
///                         {.auth_rw = kavlo::Credentials{"admin", "secret"}});
///     for (const kavlo::OUTPUT& output : device.get_outputs()) { /* ... */ }
///     device.set_output(1, kavlo::Kavlo::ON);
///
/// Besides the reply errors of the family, an exchange throws AuthError "Invalid certificate" when
/// the TLS handshake fails, InvalidUrl for a URL it can't use, CertificateSettingError for a
/// certificate path that names nothing, TransportError (TimeoutError, ReplyTooLarge among them)
/// for any other failure below HTTP, and DocumentError for a reply nested more than 512 levels
/// deep; none of these messages holds a password.
///
/// Each exchange runs the same asynchronous operation as a Fleet's, on an event loop of its own
/// in the calling thread. Its TLS context (its trust store loaded) is built at the first HTTPS
/// exchange and kept, and each later exchange resumes the TLS session of the one before, when the
/// device allows it. To reach many devices at once, use a Fleet instead of a thread per device.
///
/// Thread safety: a JsonDevice is used from one thread at a time; distinct devices (copies
/// included) may be used from different threads at once. `on_exchange` and `on_control` are called
/// on the thread of the operation, before the operation returns.
class JsonDevice : public Device {
 public:
  /// Stores the URL, the credentials and the certificate setting, then reads the identity unless
  /// `skip_init`. Throws AuthError "No auth provided." when neither credential pair is given.
  explicit JsonDevice(std::string url, JsonDeviceOptions options = {});

  /// One read exchange: sets NumOutputs, then DeviceName, then SerialNumber from "Agent". Throws
  /// DocumentError "Status document member "Agent"/"NumOutputs" is out of range" for a count above
  /// max_num_outputs.
  void init();

  /// One read exchange: the status document without "Outputs", members in document order.
  [[nodiscard]] nlohmann::ordered_json get_info();

  /// The device URL, used unchanged for every exchange.
  [[nodiscard]] const std::string& url() const noexcept { return _url; }
  /// Whether this device was made with write credentials.
  [[nodiscard]] bool write_access() const noexcept { return _write_access; }

 protected:
  [[nodiscard]] std::vector<OUTPUT> _get_outputs() override;
  void _set_outputs(const ActionMap& actions) override;

  /// The read exchange; returns the checked status document.
  [[nodiscard]] nlohmann::ordered_json _get();
  /// The control exchange with `body`; returns the checked reply document.
  nlohmann::ordered_json _post(const std::string& body);

  std::string _url;   ///< The device URL.
  Verify _verify;     ///< The certificate setting.
  std::string _user;  ///< The user name sent with every request.

 private:
  // get_identity: a GET whose reply's outputs are read as JSON but not kept, for init().
  enum class Method { get, get_identity, post };
  [[nodiscard]] nlohmann::ordered_json exchange(Method method, const std::string& body,
                                                const ActionMap* actions = nullptr);

  std::string password_;  // private: only the exchange itself reads it
  std::chrono::milliseconds timeout_;
  std::function<void(const ExchangeRecord&)> on_exchange_;
  std::function<void(const ControlRecord&)> on_control_;
  bool identity_read_ = false;                   // whether SerialNumber is the device's
  std::shared_ptr<detail::LookupPool> lookups_;  // shared by copies of this device
  detail::DeviceTls tls_;                        // each copy its own
};

}  // namespace kavlo
