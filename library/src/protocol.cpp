#include "protocol.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "json_reader.hpp"
#include "kavlo/action.hpp"
#include "kavlo/device.hpp"
#include "kavlo/exceptions.hpp"

namespace kavlo::detail {

using nlohmann::ordered_json;

namespace {

template <class Document>
Document& outputs_member(Document& document) {
  if (!document.is_object()) {
    throw DocumentError("Status document is not a JSON object");
  }
  auto outputs = document.find("Outputs");
  if (outputs == document.end()) {
    throw DocumentError("Status document lacks the member \"Outputs\"");
  }
  return *outputs;
}

const ordered_json& agent_member(const ordered_json& agent, std::string_view name) {
  auto found = agent.find(name);
  if (found == agent.end()) {
    throw DocumentError("Status document lacks the member \"Agent\"/\"" + std::string(name) + "\"");
  }
  return *found;
}

}  // namespace

ordered_json parse_json(std::string_view text, ReplyContent content) {
  JsonRead read = read_json(text, max_document_depth,
                            content == ReplyContent::identity ? "Outputs" : std::string_view());
  if (read.outcome == JsonReading::too_deep) {
    throw DocumentError("Reply nests arrays and objects deeper than " +
                        std::to_string(max_document_depth) + " levels");
  }
  return std::move(read.value);
}

ordered_json parse_response(int status, std::string_view body, ReplyContent content) {
  // The body is parsed before the status is looked at: a refusal that is not JSON is reported as
  // such, not as the refusal.
  // Each failure carries a status other than 200, for callers that sort failures by it.
  const int shown_status = status == 200 ? 0 : status;
  ordered_json document = parse_json(body, content);
  if (document.is_discarded()) {
    throw CommunicationError("Response does not contain valid json", shown_status);
  }
  switch (status) {
    case 400:
      throw CommunicationError("Control command syntax error", status);
    case 401:
      throw AuthError(AuthError::Cause::credentials, "Invalid Username or Password", status);
    case 403:
      throw AuthError(AuthError::Cause::permission, "Insufficient permissions to write", status);
    default:
      break;
  }
  if (status >= 400 && status <= 599) {
    throw CommunicationError("Communication with device failed", status);
  }
  return document;
}

namespace {

// The members of an output element that a record holds, in the record's order.
enum OutputMember : std::size_t {
  id_member,
  name_member,
  state_member,
  action_member,
  delay_member,
  current_member,
  power_factor_member,
  load_member,
  energy_member,
  output_members,
};

// The record member a name stands for; output_members for any other name.
std::size_t output_member(const std::string& name) {
  switch (name.size()) {
    case 2:
      return name == "ID" ? id_member : output_members;
    case 4:
      return name == "Name" ? name_member : name == "Load" ? load_member : output_members;
    case 5:
      return name == "State" ? state_member : name == "Delay" ? delay_member : output_members;
    case 6:
      return name == "Action" ? action_member : name == "Energy" ? energy_member : output_members;
    case 7:
      return name == "Current" ? current_member : output_members;
    case 11:
      return name == "PowerFactor" ? power_factor_member : output_members;
    default:
      return output_members;
  }
}

// One pass over each element's members instead of a search of them per record member; the
// values are copied, or moved out of a document that the caller gives up.
template <class Document>
std::vector<OUTPUT> decode_output_list(Document& document) {
  constexpr bool moved = !std::is_const_v<Document>;
  using Value = std::conditional_t<moved, ordered_json, const ordered_json>;
  using Members = std::conditional_t<moved, ordered_json::object_t&, const ordered_json::object_t&>;
  Value& outputs = outputs_member(document);
  if (!outputs.is_array()) {
    throw DocumentError("Status document member \"Outputs\" is not an array");
  }
  std::vector<OUTPUT> records;
  records.reserve(outputs.size());
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    Value& element = outputs[index];
    if (!element.is_object()) {
      throw DocumentError("Element " + std::to_string(index) +
                          " of \"Outputs\" is not a JSON object");
    }
    std::array<Value*, output_members> found{};
    for (auto& [name, value] : element.template get_ref<Members>()) {
      const std::size_t member = output_member(name);
      // The first of a name counts, as a search finds it.
      if (member != output_members && found[member] == nullptr) {
        found[member] = &value;
      }
    }
    // The value a device sent for a member; null counts as not sent.
    const auto field = [&](std::size_t member) -> JsonField {
      Value* value = found[member];
      if (value == nullptr || value->is_null()) {
        return std::nullopt;
      }
      if constexpr (moved) {
        return std::move(*value);
      } else {
        return *value;
      }
    };
    records.push_back(OUTPUT{
        .ID = field(id_member),
        .Name = field(name_member),
        .State = field(state_member),
        .Action = action_from_json(field(action_member)),
        .Delay = field(delay_member),
        .Current = field(current_member),
        .PowerFactor = field(power_factor_member),
        .Load = field(load_member),
        .Energy = field(energy_member),
    });
    if constexpr (moved) {
      // Emptied here, member by member: the library's own teardown of an object moves each of
      // its members once more before it frees them.
      element.template get_ref<Members>().clear();
    }
  }
  return records;
}

}  // namespace

std::vector<OUTPUT> decode_outputs(const ordered_json& document) {
  return decode_output_list(document);
}

std::vector<OUTPUT> decode_outputs(ordered_json&& document) {
  return decode_output_list(document);
}

const ordered_json& decode_agent(const ordered_json& document) {
  if (!document.is_object()) {
    throw DocumentError("Status document is not a JSON object");
  }
  auto agent = document.find("Agent");
  if (agent == document.end()) {
    throw DocumentError("Status document lacks the member \"Agent\"");
  }
  if (!agent->is_object()) {
    throw DocumentError("Status document member \"Agent\" is not a JSON object");
  }
  return *agent;
}

std::int64_t decode_num_outputs(const ordered_json& agent) {
  const ordered_json& value = agent_member(agent, "NumOutputs");
  // Bounded where it is read: every caller may walk the IDs 1 to this count.
  const bool too_many =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() > std::uint64_t{max_num_outputs}
          : value.is_number_integer() && value.get<std::int64_t>() > max_num_outputs;
  if (too_many) {
    throw DocumentError("Status document member \"Agent\"/\"NumOutputs\" is out of range");
  }
  if (!value.is_number_integer()) {
    throw DocumentError("Status document member \"Agent\"/\"NumOutputs\" is not an integer");
  }
  return value.get<std::int64_t>();
}

std::string decode_agent_text(const ordered_json& agent, std::string_view member) {
  const ordered_json& value = agent_member(agent, member);
  if (!value.is_string()) {
    throw DocumentError("Status document member \"Agent\"/\"" + std::string(member) +
                        "\" is not a text");
  }
  return value.get<std::string>();
}

void decode_identity(const ordered_json& document, std::int64_t& num_outputs,
                     std::string& device_name, std::string& serial_number) {
  const ordered_json& agent = decode_agent(document);
  num_outputs = decode_num_outputs(agent);
  device_name = decode_agent_text(agent, "DeviceName");
  serial_number = decode_agent_text(agent, "SerialNumber");
}

ordered_json decode_info(ordered_json document) {
  outputs_member(document);
  document.erase("Outputs");
  return document;
}

std::string encode_control(const ActionMap& actions) {
  // Written by hand: devices expect ", " and ": " separators, which the JSON writer's compact
  // form doesn't produce, and the document holds only integers.
  std::string body = R"({"Outputs": [)";
  body.reserve(body.size() + actions.size() * 28 + 2);
  bool first = true;
  for (const auto& [id, action] : actions) {
    if (!first) {
      body += ", ";
    }
    first = false;
    body += R"({"ID": )";
    body += std::to_string(id);
    body += R"(, "Action": )";
    body += std::to_string(to_int(action));
    body += '}';
  }
  body += "]}";
  return body;
}

}  // namespace kavlo::detail

namespace kavlo {

std::vector<OUTPUT> status_outputs(const nlohmann::ordered_json& document) {
  return detail::decode_outputs(document);
}

}  // namespace kavlo
