// The text exposition format: escaping, UTF-8 repair, sample values and family layout.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "exporter/metrics_text.hpp"

#include "support/case_names.hpp"

namespace kavlo::exporter {
namespace {

// One row of the table-driven escaping test: the raw label value, and the exact bytes
// escape_label_value must return for it.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Googletest calls this overload when it prints a failing parameter, so the report shows the case
// name instead of raw, possibly invalid, bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class LabelValue : public testing::TestWithParam<TextCase> {};

TEST_P(LabelValue, IsEscapedAndValidUtf8) {
  EXPECT_EQ(escape_label_value(GetParam().input), GetParam().expected);
}

// Each bad byte that cannot start or continue a valid sequence gets its own three-byte
// replacement, so overlong and surrogate inputs expand byte for byte, while a truncated prefix at
// the end collapses to one replacement.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelValue,
    testing::Values(TextCase{"plain", "Output 1", "Output 1"},
                    TextCase{"quote", R"(say "hi")", R"(say \"hi\")"},
                    TextCase{"backslash", R"(C:\rack)", R"(C:\\rack)"},
                    TextCase{"newline", "two\nlines", R"(two\nlines)"},
                    TextCase{"tab_stays", "a\tb", "a\tb"},
                    TextCase{"valid_utf8_stays",
                             "K\xC3\xBC"
                             "che \xE2\x82\xAC",
                             "K\xC3\xBC"
                             "che \xE2\x82\xAC"},
                    TextCase{"lone_continuation", "a\x80z", "a\xEF\xBF\xBDz"},
                    TextCase{"truncated_sequence_at_end", "a\xE2\x82", "a\xEF\xBF\xBD"},
                    TextCase{"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    TextCase{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    TextCase{"past_u10ffff", "\xF4\x90\x80\x80",
                             "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    TextCase{"invalid_then_quote", "\xFF\"", "\xEF\xBF\xBD\\\""}),
    kavlo::test::NameBy<&TextCase::name>{});

// Unlike label values, help text keeps double quotes as they are; only the backslash and the
// newline are escaped.
TEST(HelpText, EscapesBackslashAndNewlineOnly) {
  EXPECT_EQ(escape_help("a \\ \"b\"\nc"), "a \\\\ \"b\"\\nc");
}

// Whole numbers print without a decimal point, and fractions print in the shortest form that reads
// back to the same double, e.g. 0.1 + 0.2 gives 0.30000000000000004. At 1e21, the expected output
// switches to exponent form.
TEST(SampleValue, WritesIntegersExactlyAndFractionsShortest) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"},         {1, "1"},
               {230.4, "230.4"}, {0.1 + 0.2, "0.30000000000000004"},
               {-2.5, "-2.5"},   {54000075.6, "54000075.6"},
               {1e21, "1e+21"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sample_value(c.value), c.text);
  }
}

// The empty family produces no HELP or TYPE lines. The sample with no labels is written as the
// bare metric name without braces, and families keep the order they were passed in.
TEST(Render, WritesHelpTypeAndSamplesAndLeavesOutEmptyFamilies) {
  Family up{"kavlo_up", "Up.", "gauge", {}};
  up.add({{"device", "a"}}, 1);
  up.add({{"device", "b\""}}, 0);
  const Family empty{"kavlo_output_state", "State.", "gauge", {}};
  Family duration{"kavlo_probe_duration_seconds", "Duration.", "gauge", {}};
  duration.add({}, 0.25);
  EXPECT_EQ(render({up, empty, duration}),
            "# HELP kavlo_up Up.\n"
            "# TYPE kavlo_up gauge\n"
            "kavlo_up{device=\"a\"} 1\n"
            "kavlo_up{device=\"b\\\"\"} 0\n"
            "# HELP kavlo_probe_duration_seconds Duration.\n"
            "# TYPE kavlo_probe_duration_seconds gauge\n"
            "kavlo_probe_duration_seconds 0.25\n");
}

}  // namespace
}  // namespace kavlo::exporter
