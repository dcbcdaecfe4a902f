#include "driver.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <typeinfo>

#include <kavlo/kavlo.hpp>

#include "commands.hpp"
#include "config.hpp"
#include "grammar.hpp"
#include "output_file.hpp"
#include "url_split.hpp"

namespace kavlo::cli {

namespace {

constexpr double max_timeout_seconds = 24.0 * 60 * 60;

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // std::throw_with_nested wraps the failure in a library type; the user wants the failure's own.
  constexpr std::string_view nested = "std::_Nested_exception<";
  if (name.starts_with(nested) && name.ends_with('>')) {
    name = name.substr(nested.size(), name.size() - nested.size() - 1);
  }
  return name;
}

const char* command_word(Command command) {
  switch (command) {
    case Command::get:
      return "get";
    case Command::set:
      return "set";
    case Command::info:
      return "info";
  }
  return "?";
}

std::string milliseconds_text(std::chrono::microseconds elapsed) {
  const auto tenths = (elapsed.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
}

// The run proper; failures pass out to `run`, which reports them.
int run_steps(const RunContext& context, std::optional<Options>& args, Trace& trace) {
  trace.note("parsing the command line");
  ParseResult parsed = parse_args(context.argv, terminal_width());
  if (!parsed.options) {
    context.out << parsed.out << std::flush;
    context.err << parsed.err << std::flush;
    return parsed.exit_status;
  }
  args = std::move(parsed.options);

  trace.note(args->conf ? "reading the configuration file " + *args->conf
                        : "reading the configuration");
  *args = load_config(std::move(*args), context.environment);

  trace.note("completing the device URL");
  const std::string url = complete_url(args->device);
  const std::string shown_url = redact_url(url);

  const CertSetting& cert = args->cert;
  const bool verify_off = std::holds_alternative<bool>(cert) && !std::get<bool>(cert);
  if (verify_off && split_url(url).scheme == "https" && !warnings_disabled(args->no_cert_warning)) {
    context.err << "Warning: certificate verification is off for " << shown_url
                << ": the device's identity is not checked\n";
  }

  JsonDeviceOptions device_options{
      .auth_rw = Credentials{args->user.value_or(""), args->password.value_or("")},
      .skip_init = true,
  };
  if (const auto* path = std::get_if<std::string>(&cert)) {
    device_options.verify = *path;
  } else {
    device_options.verify = std::get<bool>(cert);
  }
  if (args->timeout) {
    device_options.timeout = parse_timeout(*args->timeout);
  }
  if (args->verbose >= 2) {
    device_options.on_exchange = [&err = context.err](const ExchangeRecord& exchange) {
      err << "HTTP " << exchange.method << ' ' << exchange.url << " -> " << exchange.status << ", "
          << exchange.reply_bytes << " bytes, " << milliseconds_text(exchange.elapsed) << '\n';
    };
  }

  trace.note("creating the device for " + shown_url);
  Kavlo device(url, std::move(device_options));

  const std::string prefix = std::string(command_word(args->func)) + ": ";
  run_command(args->func, device, *args, context.out,
              context.out_is_terminal ? DeviceText::visible_controls : DeviceText::as_sent,
              [&](std::string step) { trace.note(prefix + step + " (" + shown_url + ")"); });
  context.out << std::flush;
  return 0;
}

// The failure's kind and message, then each failure it was raised from.
void print_failure(const std::exception_ptr& failure, std::ostream& file, const std::string& lead) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    file << lead << type_name(typeid(error)) << ": " << error.what() << '\n';
    try {
      std::rethrow_if_nested(error);
    } catch (...) {
      print_failure(std::current_exception(), file, "raised from ");
    }
  } catch (...) {
    file << lead << "unknown failure\n";
  }
}

}  // namespace

std::string redact_url(const std::string& url) {
  UrlParts parts;
  try {
    parts = split_url(url);
  } catch (const UrlSplitError&) {
    return url;
  }
  const auto at = parts.netloc.rfind('@');
  if (at == std::string::npos) {
    return url;
  }
  const auto colon = parts.netloc.find(':');
  if (colon == std::string::npos || colon > at) {
    return url;
  }
  // Cut the password out of the URL as typed, keeping everything else exactly.
  const std::string netloc = parts.netloc;
  const auto start = url.find(netloc);
  if (start == std::string::npos) {
    return url;
  }
  return url.substr(0, start) + netloc.substr(0, colon + 1) + "***" + netloc.substr(at) +
         url.substr(start + netloc.size());
}

std::chrono::milliseconds parse_timeout(const std::string& text) {
  double seconds = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, seconds);
  if (error != std::errc{} || end != last || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > max_timeout_seconds) {
    throw KavloException("Invalid timeout '" + text +
                         "': expecting a number of seconds greater than 0, at most 86400");
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

void print_traceback(const std::optional<Options>& args, const Trace& trace,
                     const std::exception_ptr& failure, std::ostream& file) {
  if (args && args->verbose < 1) {
    return;
  }
  file << "Trace (most recent step last):\n";
  for (const std::string& step : trace.steps()) {
    file << "  " << step << '\n';
  }
  print_failure(failure, file, "");
}

int run(const RunContext& context) {
  std::optional<Options> args;
  Trace trace;
  try {
    return run_steps(context, args, trace);
  } catch (const KavloException& error) {
    context.out << std::flush;
    context.err << error.what() << '\n';
    print_traceback(args, trace, std::current_exception(), context.err);
  } catch (const std::exception& error) {
    context.out << std::flush;
    context.err << "Internal error:  " << error.what() << '\n';
    print_traceback(args, trace, std::current_exception(), context.err);
  } catch (...) {
    context.out << std::flush;
    context.err << "Internal error:  unknown failure\n";
    print_traceback(args, trace, std::current_exception(), context.err);
  }
  context.err << std::flush;
  return 1;
}

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.empty()) {
    arguments.emplace_back("kavlo");
  }
  OutputFile out_file(STDOUT_FILENO);
  std::ostream out(&out_file);
  const RunContext context{
      .argv = std::move(arguments),
      .environment = process_environment(),
      .out = out,
      .err = std::cerr,
      .out_is_terminal = ::isatty(STDOUT_FILENO) == 1,
  };
  const int status = run(context);
  out.flush();
  // A result that didn't reach its file is a failure, as for printf and coreutils; a run that
  // failed already keeps its own message and status.
  if (status == 0 && out_file.error() != 0) {
    std::cerr << "kavlo: write error: " << std::strerror(out_file.error()) << std::endl;
    return 1;
  }
  return status;
}

}  // namespace kavlo::cli
