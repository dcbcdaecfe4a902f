#pragma once

// Names for the cases of a parameterised test, from a field of each case, so that CTest lists a
// case by what it checks, the same in every build (never by its parameter's bytes):
//
//   INSTANTIATE_TEST_SUITE_P(Texts, Escape, testing::Values(...),
//                            kavlo::test::NameBy<&EscapeCase::what>{});
//
// GoogleTest refuses two cases of one suite with the same name, so a clash shows at the first run.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kavlo::test {

/// `text` as a case name: its ASCII letters and digits, with each run of other characters
/// between them as one '_'; "empty" when it holds none.
[[nodiscard]] inline std::string case_name(std::string_view text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) {
      name += '_';
    }
    gap = false;
    name += c;
  }
  return name.empty() ? "empty" : name;
}

/// The words as one name, as if written with spaces between them.
[[nodiscard]] inline std::string case_name(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    text += word + ' ';
  }
  return case_name(text);
}

/// A name generator for INSTANTIATE_TEST_SUITE_P: each case named by its `Field`, a text or a
/// list of words (see case_name).
template <auto Field>
struct NameBy {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return case_name(info.param.*Field);
  }
};

}  // namespace kavlo::test
