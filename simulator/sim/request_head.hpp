#pragma once

// The request head as the connection layer sees it before httplib parses it: where it ends in
// the bytes received, its first line, and the headers taken out of it.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavlo::sim {

/// The size of the request head at the start of `data`, up to and with its empty line, or npos
/// while it hasn't come whole. A request line without CRLF ends the head at once: httplib
/// refuses it without reading on.
[[nodiscard]] std::size_t head_size(std::string_view data);

/// Takes the Range headers out of the whole head of `size` bytes that starts at `start` in
/// `input` and returns its new size; the request line and what follows the head stay as they
/// are. A device document is always sent whole: httplib would otherwise answer with the parts
/// asked for, as many as asked for.
std::size_t drop_range_headers(std::string& input, std::size_t start, std::size_t size);

/// The first line of `data` without its line end (all of `data` if it holds no line end).
[[nodiscard]] std::string first_line(std::string_view data);

}  // namespace kavlo::sim
