#include "options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>

namespace kavlo::exporter {

namespace {

// "ADDR:PORT", the address in brackets when it is an IPv6 literal.
void parse_listen(const std::string& value, ExporterOptions& options) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
    throw UsageError("invalid value for --listen: expected ADDR:PORT");
  }
  std::string host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port_text(value.data() + colon + 1, value.size() - colon - 1);
  int port = -1;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    throw UsageError("invalid value for --listen: expected a port from 0 to 65535");
  }
  options.listen_host = std::move(host);
  options.listen_port = port;
}

std::size_t parse_count(const std::string& option, const std::string& text) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc{} || end != text.data() + text.size() || count < 1 || count > 1024) {
    throw UsageError("invalid value for " + option + ": expected a whole number from 1 to 1024");
  }
  return count;
}

}  // namespace

std::chrono::milliseconds parse_seconds(const std::string& option, const std::string& text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > 86400) {
    throw UsageError("invalid value for " + option +
                     ": expected a number of seconds greater than 0, at most 86400");
  }
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

ExporterOptions parse_options(const std::vector<std::string>& args) {
  ExporterOptions options;
  using Setter = std::function<void(const std::string& option, const std::string& value)>;
  const std::map<std::string, Setter, std::less<>> with_value{
      {"--listen", [&](const auto&, const auto& v) { parse_listen(v, options); }},
      {"--config", [&](const auto&, const auto& v) { options.config = v; }},
      {"--max-probes",
       [&](const auto& o, const auto& v) { options.max_probes = parse_count(o, v); }},
      {"--timeout-offset",
       [&](const auto& o, const auto& v) { options.timeout_offset = parse_seconds(o, v); }},
      {"--scrape-timeout",
       [&](const auto& o, const auto& v) { options.scrape_timeout = parse_seconds(o, v); }},
      {"--address-file", [&](const auto&, const auto& v) { options.address_file = v; }},
      {"--stop-after",
       [&](const auto& o, const auto& v) { options.stop_after = parse_seconds(o, v); }},
  };
  const std::map<std::string, std::function<void()>, std::less<>> flags{
      {"--allow-url-targets", [&] { options.allow_url_targets = true; }},
      {"--quiet", [&] { options.quiet = true; }},
      {"--help", [&] { options.help = true; }},
      {"-h", [&] { options.help = true; }},
      {"--version", [&] { options.version = true; }},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (const auto flag = flags.find(name); flag != flags.end() && equals == std::string::npos) {
      flag->second();
      continue;
    }
    const auto setter = with_value.find(name);
    if (setter == with_value.end()) {
      throw UsageError("unknown option " + name);
    }
    if (equals != std::string::npos) {
      setter->second(name, arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      setter->second(name, args[++i]);
    } else {
      throw UsageError("option " + name + " needs a value");
    }
  }
  return options;
}

std::string usage_text() {
  return R"(Usage: kavlo-exporter [options]

Serves the figures of Kavlo devices to Prometheus: GET /probe?target=NAME reads
the device section or group NAME of the configuration file and answers in the
Prometheus text format; /metrics has the exporter's own figures.

Options:
  --listen ADDR:PORT      where to listen (default 127.0.0.1:9750; port 0 picks a
                          free port)
  --config FILE           the configuration file (default: $KAVLO_CONFIG)
  --allow-url-targets     also probe http and https URLs, with credentials from
                          their host's own section only
  --max-probes N          probes under way at once, 1 to 1024 (default 16); more
                          get status 503
  --scrape-timeout S      the scrape timeout when a request names none (default
                          10); Prometheus sends X-Prometheus-Scrape-Timeout-Seconds
  --timeout-offset S      answer this long before the scrape times out (default
                          0.5, at most half the timeout)
  --address-file FILE     write the address listened on to FILE once listening; a
                          regular file appears whole, a device or FIFO is written
                          as it is
  --stop-after S          stop by itself after S seconds
  --quiet                 no log line for each device that a probe could not read
  -h, --help              this help
  --version               the version
)";
}

}  // namespace kavlo::exporter
