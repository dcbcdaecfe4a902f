#pragma once

// The JSON M2M protocol: checking replies, decoding status documents and encoding control
// documents. Knows nothing of HTTP; everything here works on status codes, texts and JSON values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavlo/action_map.hpp"
#include "kavlo/output.hpp"

namespace kavlo::detail {

/// How deeply arrays and objects may nest in a reply. Copying, comparing and writing a JSON value
/// recurse once per level, in the library and in every caller that gets the value, so a deeper
/// reply is refused where it is read, before any such step can overflow the stack. Devices nest
/// three levels deep.
inline constexpr std::size_t max_document_depth = 512;

/// What of a reply's document is kept: all of it, or, for a read of the device's identity alone,
/// all but the outputs, whose text is read with the same outcomes but not kept ("Outputs" is null).
enum class ReplyContent { whole, identity };

/// The JSON value of `text`, or a discarded value when it is not JSON. Integers too large for 64
/// bits keep their digits (see big_integer_subtype), other numbers beyond a double's range their
/// text (see big_float_subtype). Throws DocumentError "Reply nests arrays and objects deeper than
/// 512 levels" for a text that does, whether or not the rest is JSON.
[[nodiscard]] nlohmann::ordered_json parse_json(std::string_view text,
                                                ReplyContent content = ReplyContent::whole);

/// Checks one reply: its body must be JSON (CommunicationError "Response does not contain valid
/// json", whatever the status) nested at most max_document_depth levels (DocumentError), then 400,
/// 401, 403 and other 4xx/5xx statuses map to their family errors, each carrying the status
/// when it is not 200 (KavloException::http_status). Returns the parsed body; its shape is not
/// checked. `content` as for parse_json.
[[nodiscard]] nlohmann::ordered_json parse_response(int status, std::string_view body,
                                                    ReplyContent content = ReplyContent::whole);

/// One record per element of the document's "Outputs", in array order. Throws DocumentError for a
/// document that is not an object, lacks "Outputs" or has a non-object element, and InvalidAction
/// for an element whose "Action" is missing or not 0 to 6; no partial list is returned.
[[nodiscard]] std::vector<OUTPUT> decode_outputs(const nlohmann::ordered_json& document);

/// As above, moving the values out of `document`, whose content is then unspecified.
[[nodiscard]] std::vector<OUTPUT> decode_outputs(nlohmann::ordered_json&& document);

/// The document's "Agent" object; throws DocumentError when it is missing or not an object.
[[nodiscard]] const nlohmann::ordered_json& decode_agent(const nlohmann::ordered_json& document);

/// "Agent"/"NumOutputs" as an integer; throws DocumentError when missing, not an integer, or
/// above max_num_outputs ("... is out of range").
[[nodiscard]] std::int64_t decode_num_outputs(const nlohmann::ordered_json& agent);

/// An "Agent" member that must be a text ("DeviceName", "SerialNumber"); throws DocumentError
/// when missing or not a text.
[[nodiscard]] std::string decode_agent_text(const nlohmann::ordered_json& agent,
                                            std::string_view member);

/// The identity in the document's "Agent": "NumOutputs" (decode_num_outputs), then "DeviceName",
/// then "SerialNumber" (decode_agent_text), each stored before the next is read, so that a later
/// failure leaves the earlier ones stored.
void decode_identity(const nlohmann::ordered_json& document, std::int64_t& num_outputs,
                     std::string& device_name, std::string& serial_number);

/// The device information: the document without "Outputs", other members in document order.
/// Throws DocumentError when the document is not an object or lacks "Outputs".
[[nodiscard]] nlohmann::ordered_json decode_info(nlohmann::ordered_json document);

/// The control document's text, byte for byte as devices expect it:
/// {"Outputs": [{"ID": 1, "Action": 1}, {"ID": 3, "Action": 0}]}
[[nodiscard]] std::string encode_control(const ActionMap& actions);

}  // namespace kavlo::detail
