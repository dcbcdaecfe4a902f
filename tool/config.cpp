/*
 * Fills in parsed command-line options from an environment lookup and an INI configuration file.
 * process_environment supplies the lookup through getenv. load_config picks the file from the
 * command line or KAVLO_CONFIG, reads it, and swaps a configured device name for its url. It then
 * resolves each setting against the device's host section with get_arg, and finally rebases a
 * configured certificate path on the file's directory using directory_of and join_path.
 */
#include "config.hpp"

#include <kavlo/kavlo.hpp>

#include <cstdlib>

#include "url_split.hpp"

namespace kavlo::cli {

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The tool is single-threaded, and nothing changes the environment while it runs.
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    // A variable that isn't set gives nothing, but one set to an empty string still counts as set
    // for get_arg.
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {};
  }
  std::string head = path.substr(0, slash + 1);
  // Trailing slashes go, unless the head is nothing but slashes (the root).
  if (head.find_first_not_of('/') != std::string::npos) {
    // For "a/b//c", the head "a/b//" becomes "a/b"; for "/etc", the head "/" stays as it is.
    head.erase(head.find_last_not_of('/') + 1);
  }
  return head;
}

std::string join_path(const std::string& base, const std::string& path) {
  // An absolute path, or a path with no base to join it to, is returned unchanged.
  if (path.starts_with('/') || base.empty()) {
    return path;
  }
  return base.ends_with('/') ? base + path : base + '/' + path;
}

Options load_config(Options args, const Environment& env) {
  IniStore config({{"user", ""}, {"password", ""}, {"no_cert_warning", ""}});

  // An empty --conf counts as none, so KAVLO_CONFIG is looked up; if that is also empty or unset,
  // no file is read.
  if (!args.conf || args.conf->empty()) {
    args.conf = env("KAVLO_CONFIG");
  }
  if (args.conf && !args.conf->empty()) {
    try {
      config.read_file(*args.conf);
    } catch (const IniFileError& error) {
      throw KavloException("Failed reading config (" + error.kind() + ")");
    } catch (const IniFormatError& error) {
      throw KavloException("Failed reading config (" + error.kind() + ")");
    }
  }

  // The host key comes from the replaced value, so host sections are looked up by the URL's host
  // rather than by the name that was typed.
  if (config.has_option(args.device, "url")) {
    args.device = config.get(args.device, "url");
  }
  const std::string host = host_key(args.device);

  args.cert = get_arg<CertSetting>(args.cert, config, "cert", std::nullopt, host, true, env);
  args.user = get_arg<std::optional<std::string>>(args.user, config, "user", "KAVLO_USER", host,
                                                  std::nullopt, env);
  args.password = get_arg<std::optional<std::string>>(args.password, config, "password",
                                                      "KAVLO_PASSWORD", host, std::nullopt, env);
  args.no_cert_warning = get_arg<WarningSetting>(args.no_cert_warning, config, "no_cert_warning",
                                                 std::nullopt, host, false, env);
  args.timeout = get_arg<std::optional<std::string>>(args.timeout, config, "timeout", std::nullopt,
                                                     host, std::nullopt, env);

  // Only a string certificate path is rebased: with conf "/etc/k/k.ini", "c.pem" becomes
  // "/etc/k/c.pem".
  if (const std::string* cert = std::get_if<std::string>(&args.cert)) {
    args.cert = join_path(args.conf ? directory_of(*args.conf) : std::string(), *cert);
  }
  return args;
}

}  // namespace kavlo::cli
