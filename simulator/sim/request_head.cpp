/*
 * Works on the raw bytes of a request before httplib parses them: head_size finds where the head
 * ends, drop_range_headers cuts its Range headers out in place, and first_line takes its request
 * line for logs and replies.
 */
#include "sim/request_head.hpp"

#include <algorithm>
#include <cctype>

namespace kavlo::sim {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::size_t head_size(std::string_view data) {
  const std::size_t first = data.find('\n');
  if (first == std::string_view::npos) {
    return std::string_view::npos;
  }
  // A request line ending in a bare LF ends the head at once: "GET /\n" gives 6.
  if (first == 0 || data[first - 1] != '\r') {
    return first + 1;
  }
  // The blank line's search starts at the request line's LF, so "GET / HTTP/1.1\r\n\r\n" finds
  // "\n\r\n" at 15 and gives 18, its whole length.
  const std::size_t blank = data.find("\n\r\n", first);
  return blank == std::string_view::npos ? blank : blank + 3;
}

std::size_t drop_range_headers(std::string& input, std::size_t start, std::size_t size) {
  // Starts at the first header, so the request line is never dropped.
  std::size_t line = input.find('\n', start) + 1;
  std::size_t end = start + size;
  while (line < end) {
    const std::size_t next = input.find('\n', line) + 1;
    const std::string_view text(input.data() + line, next - line);
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && equals_ignoring_case(text.substr(0, colon), "range")) {
      input.erase(line, next - line);
      // After an erase, `line` already holds the next header, and `end` moves back by the bytes
      // removed so it still marks the head's end.
      end -= next - line;
    } else {
      line = next;
    }
  }
  return end - start;
}

std::string first_line(std::string_view data) {
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return std::string(line);
}

}  // namespace kavlo::sim
