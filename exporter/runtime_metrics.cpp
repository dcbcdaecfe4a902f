/*
 * Builds the build-info family and the process families for /metrics from /proc/self/stat,
 * /proc/stat, /proc/self/limits and /proc/self/fd. read_text and number are the shared steps: a
 * file that can't be opened, or a token that doesn't parse whole, becomes nullopt. gauge then
 * turns nullopt into a family with no sample, so an unreadable figure is left out rather than
 * shown as zero. process_families reads /proc/self/stat once and takes CPU time, start time and
 * both memory sizes from that one field list.
 */
#include "exporter/runtime_metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <kavlo/version.hpp>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/build_info.hpp"

namespace kavlo::exporter {

namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream file(path);
  if (!file) {
    return std::nullopt;
  }
  // Reads the whole file; an empty file gives an empty string, not nullopt.
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12 ", "12abc" and an empty view all give nullopt.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The fields of /proc/self/stat that follow the command's name, from the state (field 3) on. The
// name stands in parentheses and may hold spaces and parentheses itself: it ends at the last ")".
std::vector<std::string> stat_fields(const std::string& text) {
  std::vector<std::string> fields;
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) {
    return fields;
  }
  // The text after ")" starts " S 1 …", so the first field pushed is the state, field 3.
  std::istringstream rest(text.substr(name_end + 1));
  for (std::string field; rest >> field;) {
    fields.push_back(field);
  }
  return fields;
}

// The field `field` of /proc/self/stat as proc(5) counts them, from `fields` (see stat_fields).
std::optional<double> stat_field(const std::vector<std::string>& fields, std::size_t field) {
  // Field 14 is fields[11]; fields 1 and 2 (the pid and name) aren't in the list, and they, like
  // any field past its end, give nullopt.
  return field >= 3 && field - 3 < fields.size() ? number(fields[field - 3]) : std::nullopt;
}

// When the machine booted, in seconds since the epoch: the "btime" line of /proc/stat.
std::optional<double> boot_time() {
  const std::optional<std::string> text = read_text("/proc/stat");
  if (!text) {
    return std::nullopt;
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("btime ")) {
      // The rest of the line after "btime " must be the number alone; getline has already dropped
      // the newline.
      return number(std::string_view(line).substr(6));
    }
  }
  return std::nullopt;
}

// The soft limit on open files: the first value of /proc/self/limits' "Max open files" line.
std::optional<double> max_open_files() {
  const std::optional<std::string> text = read_text("/proc/self/limits");
  if (!text) {
    return std::nullopt;
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view heading = "Max open files";
    if (line.starts_with(heading)) {
      std::istringstream values(line.substr(heading.size()));
      std::string soft;
      // >> skips the spaces after the heading and takes the soft column, e.g. "1024" from "Max
      // open files   1024   4096   files".
      values >> soft;
      return number(soft);  // "unlimited" is none
    }
  }
  return std::nullopt;
}

// The entries of /proc/self/fd, the directory's own descriptor among them, as the client
// libraries count them.
std::optional<double> open_files() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) {
    return std::nullopt;
  }
  double count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      ++count;
    }
  }
  ::closedir(directory);
  return count;
}

Family gauge(const char* name, const char* help, std::optional<double> value) {
  Family family{name, help, "gauge", {}};
  if (value) {
    family.add({}, *value);
  }
  return family;
}

}  // namespace

Family build_info_family() {
  Family family{"kavlo_exporter_build_info",
                "A metric with a constant '1' value labeled by the version, revision and "
                "compiler that kavlo-exporter was built from.",
                "gauge",
                {}};
  family.add(
      {{"version", kavlo::version}, {"revision", build::revision}, {"compiler", build::compiler}},
      1);
  return family;
}

std::vector<Family> process_families() {
  const std::optional<std::string> stat = read_text("/proc/self/stat");
  const std::vector<std::string> fields = stat ? stat_fields(*stat) : std::vector<std::string>{};
  // sysconf gives -1 when it fails; the checks on ticks and page_size below then drop the figures
  // that need them.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  std::optional<double> cpu;
  std::optional<double> start;
  if (ticks > 0) {
    const std::optional<double> user = stat_field(fields, 14);
    const std::optional<double> system = stat_field(fields, 15);
    if (user && system) {
      // E.g. 250 user and 50 system ticks at 100 ticks a second make 3 seconds.
      cpu = (*user + *system) / static_cast<double>(ticks);
    }
    const std::optional<double> started = stat_field(fields, 22);  // ticks after the boot
    const std::optional<double> booted = boot_time();
    if (started && booted) {
      // E.g. a boot at 1,000,000 and a start 500 ticks after it, at 100 ticks a second, make
      // 1,000,005.
      start = *booted + *started / static_cast<double>(ticks);
    }
  }
  // E.g. 300 pages of 4096 bytes make 1,228,800 bytes; without a usable page size the figure is
  // dropped rather than given in pages.
  std::optional<double> resident = stat_field(fields, 24);  // pages
  if (resident && page_size > 0) {
    *resident *= static_cast<double>(page_size);
  } else {
    resident.reset();
  }

  // Built by hand because it is a counter, and gauge only makes gauges.
  Family cpu_seconds{"process_cpu_seconds_total",
                     "Total user and system CPU time spent in seconds.",
                     "counter",
                     {}};
  if (cpu) {
    cpu_seconds.add({}, *cpu);
  }
  return {
      cpu_seconds,
      gauge("process_open_fds", "Number of open file descriptors.", open_files()),
      gauge("process_max_fds", "Maximum number of open file descriptors.", max_open_files()),
      gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
            stat_field(fields, 23)),
      gauge("process_resident_memory_bytes", "Resident memory size in bytes.", resident),
      gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            start),
  };
}

}  // namespace kavlo::exporter
