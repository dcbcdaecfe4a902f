#include "config/settings.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <kavlo/escape.hpp>
#include <kavlo/redact.hpp>

#include "config/groups.hpp"
#include "config/url_split.hpp"

namespace kavlo::config {

namespace {

constexpr double max_timeout_seconds = 24.0 * 60 * 60;

}  // namespace

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {};
  }
  std::string head = path.substr(0, slash + 1);
  // Trailing slashes go, unless the head is nothing but slashes (the root).
  if (head.find_first_not_of('/') != std::string::npos) {
    head.erase(head.find_last_not_of('/') + 1);
  }
  return head;
}

std::string join_path(const std::string& base, const std::string& path) {
  if (path.starts_with('/') || base.empty()) {
    return path;
  }
  return base.ends_with('/') ? base + path : base + '/' + path;
}

bool DeviceSettings::warns_unverified() const {
  return !verify.enabled() && cert_warnings && uses_tls();
}

bool DeviceSettings::uses_tls() const {
  return split_url(url).scheme == "https";
}

namespace {

// A number of seconds greater than 0, at most a day, in whole milliseconds rounded up; `what`
// names the setting in the message.
std::chrono::milliseconds parse_seconds(const std::string& text, const std::string& what,
                                        double most = max_timeout_seconds,
                                        const char* most_text = "86400") {
  double seconds = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, seconds);
  if (error != std::errc{} || end != last || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > most) {
    throw SettingError("Invalid " + what + " '" + text +
                       "': expecting a number of seconds greater than 0, at most " + most_text);
  }
  // chrono's own rounding, not std::ceil: the tool has no other use for libm.
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::chrono::milliseconds parse_timeout(const std::string& text) {
  return parse_seconds(text, "timeout");
}

WaitBound parse_wait_timeout(const std::string& text) {
  return {.duration = parse_seconds(text, "wait timeout"), .text = text};
}

std::size_t parse_parallel(const std::string& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > max_parallel) {
    throw SettingError("Invalid parallel '" + text + "': expecting a whole number from 1 to " +
                       std::to_string(max_parallel));
  }
  return value;
}

std::chrono::milliseconds parse_stagger(const std::string& text) {
  return parse_seconds(text, "stagger", max_stagger_seconds, "3600");
}

std::size_t parse_batch(const std::string& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
      value > max_batch) {
    throw SettingError("Invalid batch '" + text + "': expecting a whole number from 1 to " +
                       std::to_string(max_batch));
  }
  return value;
}

AuditLog parse_audit_log(const std::string& text, const std::string& base) {
  if (text.empty() || text == "syslog") {
    return {};
  }
  if (text == "off") {
    return {.kind = AuditLog::Kind::off};
  }
  return {.kind = AuditLog::Kind::file, .path = join_path(base, text)};
}

namespace {

// The keys that name a device's password, one to a section.
constexpr std::array<const char*, 3> password_keys = {"password", "password_command",
                                                      "password_file"};

// The password key that one level of the file sets, with its value.
struct PasswordKey {
  std::string section;  ///< the level: the host section or DEFAULT
  std::string key;
  std::string value;
};

// The password key that `level` sets, if any: the host section's own keys, or DEFAULT's
// (`default_password` says whether the file set DEFAULT's password or it is the built-in one).
// Values are resolved through `host` when that section exists, as look_up resolves them. Throws
// SettingError for a level that sets more than one.
std::optional<PasswordKey> password_key_at(const IniStore& config, const std::string& level,
                                           const std::string& host, bool default_password) {
  const bool is_default = level == IniStore::default_section;
  std::vector<std::string> set;
  for (const char* key : password_keys) {
    const bool sets = is_default ? config.has_option(level, key) &&
                                       (default_password || std::string_view(key) != "password")
                                 : config.sets_option(level, key);
    if (sets) {
      set.emplace_back(key);
    }
  }
  if (set.empty()) {
    return std::nullopt;
  }
  if (set.size() > 1) {
    std::string listed = set.front();
    for (std::size_t i = 1; i < set.size(); ++i) {
      listed += (i + 1 == set.size() ? " and " : ", ") + set[i];
    }
    throw SettingError("Section " + quoted_text(redact_url(level)) + " sets " + listed +
                       ": a section sets at most one of password, password_command and "
                       "password_file");
  }
  const std::string& through = config.has_section(host) ? host : level;
  return PasswordKey{
      .section = level, .key = set.front(), .value = config.get(through, set.front())};
}

}  // namespace

Configuration::Configuration(const std::optional<std::string>& conf, Environment env)
    : path_(conf && !conf->empty() ? conf : env("KAVLO_CONFIG")),
      env_(std::move(env)),
      config_({{"user", ""}, {"no_cert_warning", ""}}) {
  if (path_ && path_->empty()) {
    path_.reset();
  }
  if (path_) {
    try {
      config_.read_file(*path_);
    } catch (const IniFileError& error) {
      throw ConfigFileError("Failed reading config (" + error.kind() + ")", error.what());
    } catch (const IniFormatError& error) {
      throw ConfigFileError("Failed reading config (" + error.kind() + ")", error.what());
    }
  }
  // The built-in empty password, added only now so that a password key of the file's DEFAULT
  // can be told from it; references to %(password)s still find it.
  file_sets_default_password_ = config_.has_option(IniStore::default_section, "password");
  if (!file_sets_default_password_) {
    config_.read_text("[DEFAULT]\npassword =\n", "the built-in defaults");
  }
}

bool Configuration::is_group(const std::string& device) const {
  return config::is_group(config_, device);
}

std::vector<std::string> Configuration::group_members(const std::string& name) const {
  return config::group_members(config_, name);
}

std::size_t Configuration::parallel(const std::string& name, const TypedSettings& typed) const {
  const Sources sources{.config = config_, .section = name, .env = env_};
  const auto text =
      look_up<std::optional<std::string>>({.key = "parallel", .typed = typed.parallel}, sources);
  return text ? parse_parallel(*text) : default_parallel;
}

std::optional<Stagger> Configuration::stagger(const std::string& name,
                                              const TypedSettings& typed) const {
  const Sources sources{.config = config_, .section = name, .env = env_};
  const auto text =
      look_up<std::optional<std::string>>({.key = "stagger", .typed = typed.stagger}, sources);
  if (!text) {
    return std::nullopt;
  }
  const auto batch =
      look_up<std::optional<std::string>>({.key = "batch", .typed = typed.batch}, sources);
  return Stagger{
      .pause = parse_stagger(*text), .text = *text, .batch = batch ? parse_batch(*batch) : 1};
}

DeviceSettings Configuration::resolve(const std::string& device, const TypedSettings& given,
                                      const std::function<void(std::string)>& note) const {
  TypedSettings typed = given;
  if (given.credentials == CredentialSource::host_section_only) {
    // As typed values, they win over the environment and DEFAULT; a key the section lacks stays
    // empty rather than inherited.
    const std::string host = host_key(device);
    typed.user = config_.sets_option(host, "user") ? config_.get(host, "user") : std::string();
  }
  const std::string configured_url =
      config_.has_option(device, "url") ? config_.get(device, "url") : device;
  const std::string host = host_key(configured_url);
  const Sources sources{.config = config_, .section = host, .env = env_};

  const auto cert =
      look_up<CertSetting>({.key = "cert", .typed = typed.cert, .fallback = true}, sources);
  const auto user = look_up<std::optional<std::string>>(
      {.key = "user", .env_name = "KAVLO_USER", .typed = typed.user}, sources);
  // The password as given, else the password key that the file names it by.
  std::optional<std::string> password;
  std::optional<PasswordKey> password_key;
  const bool host_only = given.credentials == CredentialSource::host_section_only;
  if (host_only) {
    password_key = password_key_at(config_, host, host, file_sets_default_password_);
  } else if (typed.password) {
    password = typed.password;
  } else if (std::optional<std::string> from_env = env_("KAVLO_PASSWORD")) {
    password = std::move(from_env);
  } else {
    password_key = password_key_at(config_, host, host, file_sets_default_password_);
    if (!password_key) {
      password_key = password_key_at(config_, std::string(IniStore::default_section), host,
                                     file_sets_default_password_);
    }
  }
  const auto no_cert_warning = look_up<WarningSetting>(
      {.key = "no_cert_warning", .typed = typed.no_cert_warning, .fallback = false}, sources);
  const auto timeout =
      look_up<std::optional<std::string>>({.key = "timeout", .typed = typed.timeout}, sources);
  const auto wait_timeout = look_up<std::optional<std::string>>(
      {.key = "wait_timeout", .typed = typed.wait_timeout}, sources);

  // A typed --parallel is refused as a group refuses it, even where one device has no use for
  // it; the configured key is checked only by the groups that use it.
  if (typed.parallel) {
    static_cast<void>(parse_parallel(*typed.parallel));
  }
  // Not look_up: an empty variable is unset, as for KAVLO_CONFIG, so that a caller can hand the
  // choice back to the configuration file.
  const std::optional<std::string> audit_env = env_("KAVLO_AUDIT_LOG");
  const bool audit_from_env = audit_env && !audit_env->empty();
  const auto audit_log = audit_from_env
                             ? audit_env
                             : look_up<std::optional<std::string>>({.key = "audit_log"}, sources);

  if (note) {
    note("completing the device URL");
  }
  DeviceSettings settings;
  settings.url = complete_url(configured_url);
  settings.shown_url = redact_url(settings.url);
  if (const std::string* path = std::get_if<std::string>(&cert)) {
    settings.verify = join_path(path_ ? directory_of(*path_) : std::string(), *path);
  } else {
    settings.verify = std::get<bool>(cert);
  }
  settings.cert_warnings = !warnings_disabled(no_cert_warning);
  if (timeout) {
    settings.timeout = parse_timeout(*timeout);
  }
  if (audit_log) {
    settings.audit_log = parse_audit_log(
        *audit_log, audit_from_env || !path_ ? std::string() : directory_of(*path_));
  }
  // Checked only where it is used, so that a bad key in a shared DEFAULT section doesn't stop
  // get and info.
  if (wait_timeout && typed.wait) {
    settings.wait_bound = parse_wait_timeout(*wait_timeout);
  }
  // Last, so that a command runs only for a device whose other settings hold.
  if (password_key && password_key->key == "password_command") {
    if (note) {
      note("running the password command of section " +
           quoted_text(redact_url(password_key->section)));
    }
    const CommandTimeout bound{.duration = settings.timeout, .text = timeout.value_or("10")};
    // The exporter's probe of a URL runs it each time: a changed password is taken up, and a
    // failure is that probe's alone.
    password = host_only ? run_password_command(password_key->value, password_key->section, bound)
                         : commands_->password(password_key->value, password_key->section, bound);
  } else if (password_key && password_key->key == "password_file") {
    if (note) {
      note("reading the password file of section " +
           quoted_text(redact_url(password_key->section)));
    }
    password = read_password_file(
        join_path(path_ ? directory_of(*path_) : std::string(), password_key->value),
        password_key->section);
  } else if (password_key) {
    password = password_key->value;
  }
  settings.credentials = Credentials{user.value_or(""), password.value_or("")};
  return settings;
}

}  // namespace kavlo::config
