/*
 * Scores each candidate name against a typed word with an edit distance, keeps the candidates tied
 * at the smallest distance that passes the limits, and words them as a "did you mean" clause;
 * closest_names feeds did_you_mean.
 */
#include "config/suggest.hpp"

#include <kavlo/kavlo.hpp>

#include <algorithm>
#include <limits>

namespace kavlo::config {

namespace {

// Serves both as the cap on a suggestion's distance and as the largest length gap worth scoring.
constexpr std::size_t max_suggested_distance = 3;

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table: two back for a swap, one back, and the one being filled.
  std::vector<std::size_t> before_last(b.size() + 1);
  std::vector<std::size_t> last(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  // Row zero: turning an empty prefix of `a` into `j` bytes of `b` takes `j` insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) {
    last[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, substitution});
      // A swap of neighbours costs one: "ab" against "ba" gives 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before_last[j - 2] + 1);
      }
    }
    // Rotates the rows so that `last` holds the row just filled; for an empty `a` it is still row
    // zero, giving `b.size()`.
    std::swap(before_last, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::vector<std::string> closest_names(std::string_view typed,
                                       const std::vector<std::string>& candidates) {
  std::size_t best = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> names;
  for (const std::string& candidate : candidates) {
    // Names far longer or shorter can't be close; this keeps a large file's check cheap.
    const std::size_t length_gap = candidate.size() > typed.size()
                                       ? candidate.size() - typed.size()
                                       : typed.size() - candidate.size();
    if (length_gap > max_suggested_distance) {
      continue;
    }
    const std::size_t distance = edit_distance(typed, candidate);
    // Typed "ab" with distance 1 gives 2 >= 2, so it is skipped.
    if (distance > max_suggested_distance || distance * 2 >= typed.size() || distance > best) {
      continue;
    }
    // A strictly closer name drops the earlier, farther ones.
    if (distance < best) {
      best = distance;
      names.clear();
    }
    names.push_back(candidate);
  }
  return names;
}

std::string did_you_mean(const std::vector<std::string>& names) {
  if (names.empty()) {
    return {};
  }
  std::string text = " (did you mean ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Three names read "'a', 'b' or 'c'".
      text += i + 1 == names.size() ? " or " : ", ";
    }
    text += quoted_text(names[i]);
  }
  return text + "?)";
}

}  // namespace kavlo::config
