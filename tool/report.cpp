#include "tool/report.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <typeinfo>

#include <kavlo/kavlo.hpp>

#include "config/errors.hpp"
#include "config/ini.hpp"
#include "config/url_split.hpp"

namespace kavlo::cli {

namespace {

// The configuration faults that the tool reports as its own, as it reports the library's family:
// their message alone.
bool reported_bare(const std::exception& error) {
  return dynamic_cast<const config::ConfigFileError*>(&error) != nullptr ||
         dynamic_cast<const config::SettingError*>(&error) != nullptr ||
         dynamic_cast<const config::GroupError*>(&error) != nullptr ||
         dynamic_cast<const config::LoadError*>(&error) != nullptr ||
         dynamic_cast<const config::SectionKindError*>(&error) != nullptr;
}

// The kind a trace names a configuration fault by: the names its traces have always shown, from
// when these units were the tool's own, so that -v prints what it printed then; the faults of
// loads, which came later, by their own names.
const char* config_kind(const std::exception& error) {
  if (dynamic_cast<const config::LoadError*>(&error) != nullptr) {
    return "kavlo::config::LoadError";
  }
  if (dynamic_cast<const config::SectionKindError*>(&error) != nullptr) {
    return "kavlo::config::SectionKindError";
  }
  if (reported_bare(error)) {
    return "kavlo::KavloException";
  }
  if (dynamic_cast<const config::IniLookupError*>(&error) != nullptr) {
    return "kavlo::cli::IniLookupError";
  }
  if (dynamic_cast<const config::IniEncodingError*>(&error) != nullptr) {
    return "kavlo::cli::IniEncodingError";
  }
  if (dynamic_cast<const config::IniFileError*>(&error) != nullptr) {
    return "kavlo::cli::IniFileError";
  }
  if (dynamic_cast<const config::IniFormatError*>(&error) != nullptr) {
    return "kavlo::cli::IniFormatError";
  }
  if (dynamic_cast<const config::UrlSplitError*>(&error) != nullptr) {
    return "kavlo::cli::UrlSplitError";
  }
  return nullptr;
}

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

// The failure's kind and message, then each failure it was raised from.
void print_failure(const std::exception_ptr& failure, std::ostream& file, const std::string& lead) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    const char* kind = config_kind(error);
    file << visible_controls(lead + (kind != nullptr ? kind : type_name(typeid(error))) + ": " +
                             error.what())
         << '\n';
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

std::string failure_line(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KavloException& error) {
    return error.what();
  } catch (const std::exception& error) {
    if (reported_bare(error)) {
      return error.what();
    }
    return std::string("Internal error:  ") + error.what();
  } catch (...) {
    return "Internal error:  unknown failure";
  }
}

std::function<void(const ExchangeRecord&)> exchange_log(std::ostream& file) {
  return [&file](const ExchangeRecord& exchange) {
    const auto tenths = (exchange.elapsed.count() + 50) / 100;
    file << "HTTP " << exchange.method << ' ' << visible_controls(exchange.url) << " -> "
         << exchange.status << ", " << exchange.reply_bytes << " bytes, " << tenths / 10 << '.'
         << tenths % 10 << " ms\n";
  };
}

void print_trace(const Trace& trace, const std::exception_ptr& failure, std::ostream& file) {
  file << "Trace (most recent step last):\n";
  for (const std::string& step : trace.steps()) {
    file << "  " << visible_controls(step) << '\n';
  }
  print_failure(failure, file, "");
}

}  // namespace kavlo::cli
