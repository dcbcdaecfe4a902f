#include "protocol.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "kavlo/action.hpp"
#include "kavlo/device.hpp"
#include "kavlo/exceptions.hpp"

namespace kavlo::detail {

using nlohmann::ordered_json;

namespace {

// The value a device sent for a member; null counts as not sent.
JsonField member_value(const ordered_json& element, const char* name) {
  auto found = element.find(name);
  if (found == element.end() || found->is_null()) {
    return std::nullopt;
  }
  return *found;
}

const ordered_json& outputs_member(const ordered_json& document) {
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

// Builds the document like the JSON library's own reader, but keeps numbers that the library can't
// hold exactly: an integer too large for 64 bits keeps its digits (the library would turn it into
// a floating-point number and lose digits), another number beyond a double's range its text.
// It also stops at the first array or object nested deeper than max_document_depth.
class ExactNumberReader : public nlohmann::detail::json_sax_dom_parser<ordered_json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<ordered_json>;
  explicit ExactNumberReader(ordered_json& result) : Base(result, /*allow_exceptions=*/false) {}

  bool number_float(double value, const std::string& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
      auto big = make_big_integer(text);
      return Base::binary(big.get_binary());
    }
    if (!std::isfinite(value)) {
      auto big = make_big_float(text);
      return Base::binary(big.get_binary());
    }
    return Base::number_float(value, text);
  }

  bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
  bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }

 private:
  bool enter() {
    too_deep_ = ++depth_ > max_document_depth;
    return !too_deep_;
  }

  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// Hands the values of `text` to `reader` as the JSON library's own parser does, with that
// library's lexer, so that the same texts are JSON and read the same. That parser refuses a
// number beyond a double's range ("number overflow") before its reader sees it, although it is
// JSON; here the reader gets it with the number's text. False when `text` is not JSON or the
// reader stops.
bool read_json(std::string_view text, ExactNumberReader& reader) {
  auto input = nlohmann::detail::input_adapter(text.data(), text.data() + text.size());
  using Lexer = nlohmann::detail::lexer<ordered_json, decltype(input)>;
  using Token = Lexer::token_type;
  constexpr auto unknown_size = static_cast<std::size_t>(-1);
  Lexer lexer(std::move(input));
  // One entry per open array (true) or object (false), the innermost last.
  std::vector<bool> open_arrays;
  Token token = lexer.scan();
  for (;;) {
    // `token` begins a value.
    switch (token) {
      case Token::begin_object:
        if (!reader.start_object(unknown_size)) {
          return false;
        }
        token = lexer.scan();
        if (token == Token::end_object) {
          if (!reader.end_object()) {
            return false;
          }
          break;
        }
        if (token != Token::value_string || !reader.key(lexer.get_string()) ||
            lexer.scan() != Token::name_separator) {
          return false;
        }
        open_arrays.push_back(false);
        token = lexer.scan();
        continue;
      case Token::begin_array:
        if (!reader.start_array(unknown_size)) {
          return false;
        }
        token = lexer.scan();
        if (token == Token::end_array) {
          if (!reader.end_array()) {
            return false;
          }
          break;
        }
        open_arrays.push_back(true);
        continue;
      case Token::value_string:
        if (!reader.string(lexer.get_string())) {
          return false;
        }
        break;
      case Token::value_unsigned:
        if (!reader.number_unsigned(lexer.get_number_unsigned())) {
          return false;
        }
        break;
      case Token::value_integer:
        if (!reader.number_integer(lexer.get_number_integer())) {
          return false;
        }
        break;
      case Token::value_float:
        if (!reader.number_float(lexer.get_number_float(), lexer.get_string())) {
          return false;
        }
        break;
      case Token::literal_true:
      case Token::literal_false:
        if (!reader.boolean(token == Token::literal_true)) {
          return false;
        }
        break;
      case Token::literal_null:
        if (!reader.null()) {
          return false;
        }
        break;
      default:
        return false;
    }
    // A value has ended: close the containers that end with it, then go on to the next element
    // or member, or to the end of the text.
    for (;;) {
      token = lexer.scan();
      if (open_arrays.empty()) {
        return token == Token::end_of_input;
      }
      if (token == Token::value_separator) {
        break;
      }
      const bool array = open_arrays.back();
      if (token != (array ? Token::end_array : Token::end_object) ||
          !(array ? reader.end_array() : reader.end_object())) {
        return false;
      }
      open_arrays.pop_back();
    }
    token = lexer.scan();
    if (!open_arrays.back()) {
      if (token != Token::value_string || !reader.key(lexer.get_string()) ||
          lexer.scan() != Token::name_separator) {
        return false;
      }
      token = lexer.scan();
    }
  }
}

}  // namespace

ordered_json parse_json(std::string_view text) {
  ordered_json document;
  ExactNumberReader reader(document);
  const bool parsed = read_json(text, reader);
  if (reader.too_deep()) {
    throw DocumentError("Reply nests arrays and objects deeper than " +
                        std::to_string(max_document_depth) + " levels");
  }
  if (!parsed || reader.is_errored()) {
    return ordered_json(ordered_json::value_t::discarded);
  }
  return document;
}

ordered_json parse_response(int status, std::string_view body) {
  // The body is parsed before the status is looked at: a refusal that is not JSON is reported as
  // such, not as the refusal.
  ordered_json document = parse_json(body);
  if (document.is_discarded()) {
    throw CommunicationError("Response does not contain valid json");
  }
  switch (status) {
    case 400:
      throw CommunicationError("Control command syntax error");
    case 401:
      throw AuthError("Invalid Username or Password");
    case 403:
      throw AuthError("Insufficient permissions to write");
    default:
      break;
  }
  if (status >= 400 && status <= 599) {
    throw CommunicationError("Communication with device failed");
  }
  return document;
}

std::vector<OUTPUT> decode_outputs(const ordered_json& document) {
  const ordered_json& outputs = outputs_member(document);
  if (!outputs.is_array()) {
    throw DocumentError("Status document member \"Outputs\" is not an array");
  }
  std::vector<OUTPUT> records;
  records.reserve(outputs.size());
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    const ordered_json& element = outputs[index];
    if (!element.is_object()) {
      throw DocumentError("Element " + std::to_string(index) +
                          " of \"Outputs\" is not a JSON object");
    }
    records.push_back(OUTPUT{
        .ID = member_value(element, "ID"),
        .Name = member_value(element, "Name"),
        .State = member_value(element, "State"),
        .Action = action_from_json(member_value(element, "Action")),
        .Delay = member_value(element, "Delay"),
        .Current = member_value(element, "Current"),
        .PowerFactor = member_value(element, "PowerFactor"),
        .Load = member_value(element, "Load"),
        .Energy = member_value(element, "Energy"),
    });
  }
  return records;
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
