#pragma once

// Writing the Prometheus text exposition format, version 0.0.4: metric families with their HELP
// and TYPE lines, then their samples, with label values escaped and made valid UTF-8.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlo::exporter {

/// The content type of a reply in this format.
inline constexpr const char* metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

/// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, one per maximal ill-formed
/// subpart (as Unicode recommends); valid text comes back unchanged.
[[nodiscard]] std::string valid_utf8(std::string_view text);

/// A label value as the format writes it between its quotes: valid UTF-8, with backslash,
/// double quote and line feed escaped.
[[nodiscard]] std::string escape_label_value(std::string_view value);

/// A HELP text as the format writes it: backslash and line feed escaped.
[[nodiscard]] std::string escape_help(std::string_view help);

/// A sample value: integers exactly, other numbers in the shortest form that reads back the same.
[[nodiscard]] std::string sample_value(double value);

using Labels = std::vector<std::pair<std::string, std::string>>;

/// One metric family and its samples.
struct Family {
  std::string name;
  std::string help;
  std::string type;  ///< "gauge", "counter", "histogram", ...
  /// Each sample's name suffix (empty for the family's own name, "_bucket" and the like for a
  /// histogram), labels and value.
  struct Sample {
    std::string suffix;
    Labels labels;
    double value = 0;
  };
  std::vector<Sample> samples;

  void add(Labels labels, double value) { samples.push_back({{}, std::move(labels), value}); }
};

/// The text of `families` in their order. A family without samples is left out entirely.
[[nodiscard]] std::string render(const std::vector<Family>& families);

/// The HELP and TYPE lines of `family`, appended to `text` as render() writes them.
void append_head(std::string& text, const Family& family);

/// One sample line, appended to `text` as render() writes it: `name` (with its suffix), the
/// labels (if any) and the value. For text that is written as its samples come, never kept.
void append_sample(std::string& text, std::string_view name, const Labels& labels, double value);

}  // namespace kavlo::exporter
