#include "exporter/server.hpp"

#include <httplib.h>
#include <malloc.h>
#include <sys/resource.h>

#include <kavlo/escape.hpp>
#include <kavlo/failure_kind.hpp>
#include <kavlo/tls_cache.hpp>
#include <kavlo/version.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "config/input.hpp"
#include "exporter/http_front.hpp"
#include "exporter/metrics_text.hpp"
#include "exporter/probe.hpp"
#include "exporter/runtime_metrics.hpp"
#include "exporter/self_metrics.hpp"
#include "exporter/target.hpp"

namespace kavlo::exporter {

namespace {

using Clock = std::chrono::steady_clock;

// A place among the probes under way, given back when destroyed; empty when none was free.
class ProbePlace {
 public:
  ProbePlace(std::atomic<std::size_t>& running, std::size_t most) {
    std::size_t now = running.load();
    while (now < most) {
      if (running.compare_exchange_weak(now, now + 1)) {
        running_ = &running;
        return;
      }
    }
  }
  ProbePlace(const ProbePlace&) = delete;
  ProbePlace& operator=(const ProbePlace&) = delete;
  ~ProbePlace() {
    if (running_ != nullptr) {
      --*running_;
    }
  }
  [[nodiscard]] bool held() const noexcept { return running_ != nullptr; }

 private:
  std::atomic<std::size_t>* running_ = nullptr;
};

std::string html_escape(std::string_view text) {
  std::string result;
  for (const char c : text) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

// Workers besides the probes' places: /metrics, / and refusals always find one.
constexpr std::size_t spare_workers = 4;
// Connections besides one per worker: idle and slow ones hold no worker, only a descriptor.
constexpr std::size_t spare_connections = 512;
// A probe with a reply of this size or more (a group of some 25 devices) has freed enough for a
// trim to be worth its while; glibc's own bound for giving back the top of its heap.
constexpr std::size_t large_reply = 128 * 1024;

// The front's limits for `workers`. Connections may take at most half the descriptors that the
// process may open: the probes need the rest for their devices.
FrontLimits front_limits(std::size_t workers) {
  FrontLimits limits;
  limits.workers = workers;
  limits.max_connections = workers + spare_connections;
  rlimit open_files{};
  if (::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY) {
    limits.max_connections = std::clamp<std::size_t>(
        static_cast<std::size_t>(open_files.rlim_cur) / 2, 16, limits.max_connections);
  }
  return limits;
}

}  // namespace

std::chrono::milliseconds probe_budget(std::optional<std::string_view> header,
                                       const ExporterOptions& options) {
  std::chrono::milliseconds timeout = options.scrape_timeout;
  if (header) {
    double seconds = 0;
    const auto [end, error] =
        std::from_chars(header->data(), header->data() + header->size(), seconds);
    if (error == std::errc{} && end == header->data() + header->size() && std::isfinite(seconds) &&
        seconds > 0 && seconds <= 86400) {
      timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
  }
  return std::max(timeout - options.timeout_offset, timeout / 2);
}

// One load of the configuration file and what is derived from it. A probe holds the one it
// started with to its end, so that a reload meanwhile changes nothing under it.
struct LoadedConfiguration {
  config::Configuration configuration;
  // The outputs that the file's loads name, read once with the file: every probe labels them.
  LoadIndex loads;
};

std::string load_failure(const std::exception& failure) {
  const auto* file = dynamic_cast<const config::ConfigFileError*>(&failure);
  return file == nullptr || file->detail().empty()
             ? failure.what()
             : std::string(failure.what()) + ": " + file->detail();
}

struct Server::State {
  ExporterOptions options;
  std::ostream& log;
  std::mutex log_mutex;
  SelfMetrics metrics;
  std::atomic<std::size_t> probes_running{0};
  std::atomic<bool> memory_to_give_back{false};  // a large probe has ended since the last trim
  std::mutex reload_mutex;                       // one load of the file at a time
  mutable std::mutex current_mutex;
  std::shared_ptr<const LoadedConfiguration> current;
  // The HTTPS devices' TLS contexts and sessions, from one probe to the next. Cleared wherever
  // the configuration is replaced, so that a reloaded one starts every device afresh.
  TlsCache tls;
  HttpFront http;

  State(ExporterOptions given, config::Configuration config, std::ostream& log_stream)
      : options(std::move(given)),
        log(log_stream),
        http(front_limits(options.max_probes + spare_workers)) {
    on_reload(load(std::move(config)));
  }

  [[nodiscard]] std::shared_ptr<const LoadedConfiguration> configuration() const {
    const std::lock_guard lock(current_mutex);
    return current;
  }

  std::shared_ptr<const LoadedConfiguration> load(config::Configuration configuration) {
    auto loaded = std::make_shared<LoadedConfiguration>(
        LoadedConfiguration{.configuration = std::move(configuration), .loads = {}});
    loaded->loads = index_loads(
        loaded->configuration, [this](const std::string& load, const std::string& message) {
          log_line("load " + load + " is left out of kavlo_load_info: " + message);
        });
    return loaded;
  }

  // The one step that puts a newly loaded configuration in place, at the start and at each
  // reload: whatever the server keeps that was derived from the configuration before must be
  // dropped or rebuilt here. Probes under way keep the configuration they hold.
  void on_reload(std::shared_ptr<const LoadedConfiguration> next) {
    {
      const std::lock_guard lock(current_mutex);
      current = std::move(next);
    }
    // A changed file may name other certificates for the same devices: every device starts over.
    tls.clear();
    metrics.config_loaded(true, unix_now());
  }

  static double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Reads the file again, from the path the start read. On failure the configuration stays as it
  // was, and the log and the result say why; the cause names the file and where it broke, never a
  // value of it.
  std::optional<std::string> reload() {
    const std::lock_guard lock(reload_mutex);
    const std::optional<std::string> path = configuration()->configuration.path();
    std::string cause = "no configuration file to read";
    try {
      if (path) {
        on_reload(load(config::Configuration(path, config::process_environment())));
        log_line("configuration reloaded from " + *path);
        return std::nullopt;
      }
    } catch (const std::exception& failure) {
      cause = load_failure(failure);
    }
    metrics.config_loaded(false, unix_now());
    log_line("reload failed, the configuration before it stays: " + cause);
    return cause;
  }

  // A line holds the client's text (a target) and devices' texts: their control characters are
  // shown escaped, so that none can end the line early, forge a further one or act on a
  // terminal.
  void log_line(const std::string& line) {
    const std::string shown = "kavlo-exporter: " + visible_controls(line) + "\n";
    const std::lock_guard lock(log_mutex);
    log << shown << std::flush;
  }

  void refuse(httplib::Response& response, int status, std::string_view reason,
              const std::string& message) {
    metrics.refused(reason);
    response.status = status;
    response.set_content(visible_controls(message) + "\n", "text/plain; charset=utf-8");
  }

  // A load that names an output the device lacks is a fault of the file: the device's other
  // figures are exported, and the log says which output is missing.
  void log_missing_outputs(const DeviceReading& reading) {
    for (const config::SelectedOutput& missing : missing_outputs(reading)) {
      std::string names;
      for (const std::string& load : missing.loads) {
        names += (names.empty() ? "" : ", ") + load;
      }
      log_line("probe " + reading.label + ": the device has no output " +
               std::to_string(missing.id) + " (" +
               (missing.loads.size() == 1 ? "load " : "loads ") + names + ")");
    }
  }

  void probe(const httplib::Request& request, httplib::Response& response) {
    if (!request.has_param("target")) {
      refuse(response, 400, "request", "No target: ask for /probe?target=NAME");
      return;
    }
    const std::string target = request.get_param_value("target");
    const ProbePlace place(probes_running, options.max_probes);
    if (!place.held()) {
      refuse(response, 503, "busy", "Too many probes under way");
      return;
    }
    const Clock::time_point start = Clock::now();
    std::optional<std::string_view> header;
    if (request.has_header("X-Prometheus-Scrape-Timeout-Seconds")) {
      header = request.get_header_value("X-Prometheus-Scrape-Timeout-Seconds");
    }
    const Clock::time_point deadline = start + probe_budget(header, options);

    const std::shared_ptr<const LoadedConfiguration> loaded = configuration();
    ProbePlan plan;
    try {
      plan = plan_probe(loaded->configuration, target, {.allow_urls = options.allow_url_targets});
    } catch (const TargetRefused& refused) {
      log_line(refused.what());
      refuse(response, 403, "target", refused.what());
      return;
    } catch (const std::exception& failure) {
      log_line(std::string("Target ") + failure.what());
      metrics.refused("target");
      response.status = 500;
      response.set_content(std::string(failure.what()) + "\n", "text/plain; charset=utf-8");
      return;
    }

    metrics.probe_started();
    const std::vector<LoadLabel> load_info = load_labels(plan, loaded->loads);
    // Each reading is written as it comes, in order, and goes once its lines are: a group's
    // readings and its text are not held whole at once.
    ProbeText text;
    read_devices(std::move(plan), deadline, &tls, [&](DeviceReading&& reading) {
      if (reading.status) {
        if (!options.quiet) {
          log_missing_outputs(reading);
        }
      } else {
        metrics.device_failed(failure_kind_name(failure_kind(reading.failure)));
        if (!options.quiet) {
          log_line("probe " + reading.label + ": " + failure_message(reading.failure));
        }
      }
      text.add(reading);
    });
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    metrics.probe_ended(elapsed);
    // Moved, not copied as set_content would: the text of a group is large.
    response.body = text.finish(load_info, elapsed);
    response.set_header("Content-Type", metrics_content_type);
  }

  // glibc keeps what a probe freed in its arenas, between blocks still in use, until asked to
  // give it back. After a large probe, the last probe to end asks: the exporter's memory falls
  // back between scrapes, and no trim (it holds each arena while it walks it) slows the probes
  // under way (probes of 256 devices, four at once, ran at half the rate when each trimmed).
  void give_back_memory(std::size_t reply_size) {
    if (reply_size >= large_reply) {
      memory_to_give_back = true;
    }
    if (probes_running.load() == 0 && memory_to_give_back.exchange(false)) {
      malloc_trim(0);
    }
  }

  void index(const httplib::Request&, httplib::Response& response) const {
    std::string page =
        "<!DOCTYPE html>\n<html><head><title>kavlo-exporter</title></head><body>\n"
        "<h1>kavlo-exporter " +
        std::string(kavlo::version) +
        "</h1>\n<p><a href=\"/metrics\">The exporter's own metrics</a></p>\n"
        "<p>Probe a device section, group or load of the configuration: "
        "<code>/probe?target=NAME</code></p>\n<form action=\"/probe\">"
        "<input name=\"target\" placeholder=\"NAME\"> <input type=\"submit\" value=\"Probe\">"
        "</form>\n";
    const std::shared_ptr<const LoadedConfiguration> loaded = configuration();
    if (const auto& path = loaded->configuration.path()) {
      page += "<p>Configuration: " + html_escape(*path) + "</p>\n";
    }
    page += "</body></html>\n";
    response.set_content(page, "text/html; charset=utf-8");
  }
};

Server::Server(ExporterOptions options, config::Configuration configuration, std::ostream& log)
    : state_(std::make_unique<State>(std::move(options), std::move(configuration), log)) {
  State& state = *state_;
  state.http.Get("/probe", [&state](const httplib::Request& request, httplib::Response& response) {
    state.probe(request, response);
    state.give_back_memory(response.body.size());
  });
  state.http.Get("/metrics", [&state](const httplib::Request&, httplib::Response& response) {
    std::vector<Family> runtime = process_families();
    runtime.insert(runtime.begin(), build_info_family());
    response.set_content(state.metrics.text() + render(runtime), metrics_content_type);
  });
  state.http.Get("/", [&state](const httplib::Request& request, httplib::Response& response) {
    state.index(request, response);
  });
  state.http.Post("/-/reload", [&state](const httplib::Request&, httplib::Response& response) {
    if (const std::optional<std::string> cause = state.reload()) {
      response.status = 500;
      response.set_content(visible_controls(*cause) + "\n", "text/plain; charset=utf-8");
    }
  });
  // Every other method on the reload path gets 405 before httplib routes it (or reads a body).
  state.http.set_pre_routing_handler(
      [](const httplib::Request& request, httplib::Response& response) {
        if (request.path != "/-/reload" || request.method == "POST") {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        response.status = 405;
        response.set_header("Allow", "POST");
        response.set_content("Only POST reloads the configuration\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      });
}

Server::~Server() = default;

std::string Server::bind() {
  State& state = *state_;
  const int port = state.http.bind_and_listen(state.options.listen_host, state.options.listen_port);
  const std::string host = state.options.listen_host.find(':') != std::string::npos
                               ? "[" + state.options.listen_host + "]"
                               : state.options.listen_host;
  if (port < 0) {
    throw std::runtime_error("cannot listen on " + host + ":" +
                             std::to_string(state.options.listen_port));
  }
  return host + ":" + std::to_string(port);
}

bool Server::serve() {
  return state_->http.run();
}

void Server::stop() {
  state_->http.request_stop();
}

std::optional<std::string> Server::reload() {
  return state_->reload();
}

}  // namespace kavlo::exporter
