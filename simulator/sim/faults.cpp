/*
 * Turns a --fault value into a Fault and fills an httplib response for it. parse_fault accepts
 * status:CODE, with a code from 100 to 599, or one of six names, and throws UsageError for
 * anything else. answer_with_fault writes the reply for every kind except hang and drop, which
 * send nothing and make it throw. A drip reply is written whole, and the connection layer sends it
 * slowly. A huge reply streams the status document with padding and checks the stop signal before
 * each piece.
 */
#include "sim/faults.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "sim/errors.hpp"
#include "sim/stop_signal.hpp"

namespace kavlo::sim {

namespace {

constexpr const char* json_type = "application/json";
constexpr const char* html_type = "text/html; charset=utf-8";

constexpr std::string_view not_json_page =
    "<!DOCTYPE html>\n<html><head><title>Kavlo</title></head>"
    "<body><h1>Kavlo</h1><p>This page is not a JSON document.</p></body></html>\n";

// Streams the status document with a "Padding" member that brings it to `size` bytes, without
// ever holding the padding in memory.
void huge(const std::string& status_document, std::uint64_t size, const StopSignal& stop,
          httplib::Response& response) {
  auto head = std::make_shared<std::string>(status_document);
  head->pop_back();  // the closing brace of the document
  *head += ", \"Padding\": \"";
  const std::string tail = "\"}";
  const std::uint64_t fixed = head->size() + tail.size();
  // A size below the fixed part gets no padding, so the body is then longer than asked: with fixed
  // 300 and size 100, padding is 0 and total is 300.
  const std::uint64_t padding = size > fixed ? size - fixed : 0;
  const std::uint64_t total = fixed + padding;
  auto chunk = std::make_shared<const std::string>(64 * 1024, 'x');
  // httplib calls the provider with the offset reached so far. Each call writes only from the part
  // that offset falls in (head, padding or tail), and the next call continues from the new offset.
  response.set_content_provider(
      static_cast<std::size_t>(total), json_type,
      [head, tail, padding, chunk, &stop](std::size_t offset, std::size_t length,
                                          httplib::DataSink& sink) {
        // Returning false ends the stream, so a stop cuts a long reply off part-way.
        if (stop.requested()) {
          return false;
        }
        if (offset < head->size()) {
          return sink.write(head->data() + offset, head->size() - offset);
        }
        const std::uint64_t in_padding = offset - head->size();
        // Padding goes out one chunk at a time and never exceeds what remains or `length`: with a
        // large `length`, 100000 padding bytes go as 65536 and then 34464.
        if (in_padding < padding) {
          const std::uint64_t n = std::min<std::uint64_t>(
              {padding - in_padding, chunk->size(), static_cast<std::uint64_t>(length)});
          return sink.write(chunk->data(), static_cast<std::size_t>(n));
        }
        const std::size_t in_tail = static_cast<std::size_t>(in_padding - padding);
        return sink.write(tail.data() + in_tail, tail.size() - in_tail);
      });
}

}  // namespace

bool Fault::applies_to(std::string_view request_method) const {
  if (!method) {
    return true;
  }
  // A GET fault also covers HEAD requests, and a fault with no method covers every method.
  return *method == request_method || (*method == "GET" && request_method == "HEAD");
}

Fault parse_fault(std::string_view text) {
  Fault fault;
  constexpr std::string_view status_prefix = "status:";
  if (text.starts_with(status_prefix)) {
    const std::string_view code = text.substr(status_prefix.size());
    int value = 0;
    const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
    // from_chars must consume the whole text, so 'status:404x' and 'status:' are refused, as are
    // values outside 100 to 599.
    if (code.empty() || error != std::errc{} || end != code.data() + code.size() || value < 100 ||
        value > 599) {
      throw UsageError("invalid value for --fault: '" + std::string(text) +
                       "' (the status must be a number from 100 to 599)");
    }
    fault.kind = FaultKind::status;
    fault.status = value;
    return fault;
  }
  static constexpr std::pair<std::string_view, FaultKind> kinds[] = {
      {"not-json", FaultKind::not_json}, {"empty", FaultKind::empty}, {"hang", FaultKind::hang},
      {"drip", FaultKind::drip},         {"huge", FaultKind::huge},   {"drop", FaultKind::drop},
  };
  for (const auto& [name, kind] : kinds) {
    if (text == name) {
      fault.kind = kind;
      return fault;
    }
  }
  throw UsageError("invalid value for --fault: '" + std::string(text) +
                   "' (expected status:CODE, not-json, empty, hang, drip, huge or drop)");
}

std::string status_fault_body(const Fault& fault) {
  if (fault.body) {
    return *fault.body;
  }
  return nlohmann::ordered_json{{"Error", "Simulated fault"}, {"Status", fault.status}}.dump();
}

std::string status_fault_content_type(const Fault& fault) {
  if (fault.content_type) {
    return *fault.content_type;
  }
  // Without an explicit type, a body that parses as JSON is labelled JSON, and anything else HTML.
  return nlohmann::json::accept(status_fault_body(fault)) ? json_type : html_type;
}

void answer_with_fault(const Fault& fault, const std::string& status_document,
                       const StopSignal& stop, httplib::Response& response) {
  switch (fault.kind) {
    case FaultKind::status:
      response.status = fault.status;
      response.set_content(status_fault_body(fault), status_fault_content_type(fault));
      return;
    case FaultKind::not_json:
      response.status = 200;
      response.set_content(std::string(not_json_page), html_type);
      return;
    case FaultKind::empty:
      response.status = 200;
      response.set_content("", json_type);
      return;
    case FaultKind::drip:
      // Whole: the connection layer sends it slowly.
      response.status = 200;
      response.set_content(status_document, json_type);
      return;
    case FaultKind::huge:
      response.status = 200;
      huge(status_document, fault.huge_size, stop, response);
      return;
    case FaultKind::hang:
    case FaultKind::drop:
      break;
  }
  // Reached only for hang and drop; callers must not pass these kinds here.
  throw std::logic_error("this fault sends no reply");
}

}  // namespace kavlo::sim
