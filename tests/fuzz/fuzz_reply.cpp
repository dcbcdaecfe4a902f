// Checking and decoding a device reply: any status code with any body ends as a document or as
// a typed failure, and every value the tool would print can be printed.
//
// Input: two bytes of status code (little endian, modulo 1000), then the body.

#include <cstdint>
#include <set>
#include <string>

#include <kavlo/kavlo.hpp>

#include "fuzz_check.hpp"
#include "protocol.hpp"
#include "tool/value_text.hpp"

namespace {

using kavlo::fuzz::require;
using nlohmann::ordered_json;

const std::set<std::string> reply_messages = {
    "Response does not contain valid json", "Control command syntax error",
    "Invalid Username or Password", "Insufficient permissions to write",
    "Communication with device failed"};

void print_all(const kavlo::OUTPUT& output) {
  for (const kavlo::JsonField* field :
       {&output.ID, &output.Name, &output.State, &output.Delay, &output.Current,
        &output.PowerFactor, &output.Load, &output.Energy}) {
    (void)kavlo::cli::value_text(*field);
  }
}

void decode(const ordered_json& document) {
  try {
    for (const kavlo::OUTPUT& output : kavlo::detail::decode_outputs(document)) {
      print_all(output);
    }
  } catch (const kavlo::DocumentError&) {
  } catch (const kavlo::InvalidAction&) {
  }
  try {
    const ordered_json& agent = kavlo::detail::decode_agent(document);
    (void)kavlo::detail::decode_num_outputs(agent);
    (void)kavlo::detail::decode_agent_text(agent, "DeviceName");
  } catch (const kavlo::DocumentError&) {
  }
  try {
    const ordered_json info = kavlo::detail::decode_info(document);
    for (const auto& [name, value] : info.items()) {
      if (value.is_object()) {
        for (const auto& [inner_name, inner_value] : value.items()) {
          (void)kavlo::cli::value_text(inner_value);
        }
      }
    }
  } catch (const kavlo::DocumentError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const int status = (data[0] | (data[1] << 8)) % 1000;
  const std::string_view body = kavlo::fuzz::as_text(data + 2, size - 2);
  ordered_json document;
  try {
    document = kavlo::detail::parse_response(status, body);
  } catch (const kavlo::AuthError& error) {
    require(status == 401 || status == 403, "AuthError only for 401 and 403");
    require(reply_messages.contains(error.what()), "AuthError with a known message");
    require(error.http_status() == status, "AuthError with the reply's status");
    return 0;
  } catch (const kavlo::CommunicationError& error) {
    require(reply_messages.contains(error.what()), "CommunicationError with a known message");
    require(error.http_status() == (status == 200 ? 0 : status),
            "CommunicationError with the reply's status, unless 200");
    return 0;
  } catch (const kavlo::DocumentError&) {
    return 0;  // a document nested too deeply
  }
  require(status < 400 || status > 599, "a failed status never passes the check");
  require(!document.is_discarded(), "a passed reply is a document");
  decode(document);
  return 0;
}
