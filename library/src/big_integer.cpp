#include "kavlo/big_integer.hpp"

#include <vector>

namespace kavlo {

std::optional<std::string> big_integer_digits(const nlohmann::ordered_json& value) {
  if (!value.is_binary() || !value.get_binary().has_subtype() ||
      value.get_binary().subtype() != big_integer_subtype) {
    return std::nullopt;
  }
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

nlohmann::ordered_json make_big_integer(std::string_view digits) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()),
                                        big_integer_subtype);
}

}  // namespace kavlo
