#include "kavlo/big_integer.hpp"

#include <vector>

namespace kavlo {

namespace {

// The text a binary value of `subtype` carries, or nothing for any other value.
std::optional<std::string> carried_text(const nlohmann::ordered_json& value,
                                        std::uint64_t subtype) {
  if (!value.is_binary() || !value.get_binary().has_subtype() ||
      value.get_binary().subtype() != subtype) {
    return std::nullopt;
  }
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

nlohmann::ordered_json carrier(std::string_view text, std::uint64_t subtype) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                        subtype);
}

}  // namespace

std::optional<std::string> big_integer_digits(const nlohmann::ordered_json& value) {
  return carried_text(value, big_integer_subtype);
}

nlohmann::ordered_json make_big_integer(std::string_view digits) {
  return carrier(digits, big_integer_subtype);
}

std::optional<std::string> big_float_text(const nlohmann::ordered_json& value) {
  return carried_text(value, big_float_subtype);
}

nlohmann::ordered_json make_big_float(std::string_view text) {
  return carrier(text, big_float_subtype);
}

}  // namespace kavlo
