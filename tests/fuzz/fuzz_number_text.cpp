// The text of a number: printed, then read back, it is the same number (-0.0 included), in
// positional form from 0.0001 up to 1e16 and in exponent form otherwise.
//
// Input: eight bytes of a double; longer inputs are also read as a number's text.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <kavlo/kavlo.hpp>

#include "fuzz_check.hpp"
#include "protocol.hpp"
#include "tool/value_text.hpp"

namespace {

using kavlo::fuzz::require;

void check(double value) {
  if (!std::isfinite(value)) {
    return;  // JSON has no such numbers
  }
  const std::string text = kavlo::cli::number_text(value);
  double back = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
  require(error == std::errc{} && end == text.data() + text.size(), "the text reads as a number");
  require(std::memcmp(&back, &value, sizeof value) == 0, "the text reads back as the same number");

  const double magnitude = std::fabs(value);
  const bool positional = value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  if (positional) {
    require(text.find('.') != std::string::npos && text.find('e') == std::string::npos,
            "positional form with a point");
  } else {
    const auto e = text.find('e');
    require(e != std::string::npos && e + 3 < text.size() + 1 &&
                (text[e + 1] == '+' || text[e + 1] == '-') && text.size() - e - 2 >= 2,
            "exponent form with a sign and at least two digits");
  }

  // The way a device's value reaches the table: read by the device reader, printed by the tool.
  const nlohmann::ordered_json parsed = kavlo::detail::parse_json(text);
  require(parsed.is_number_float() && kavlo::cli::value_text(parsed) == text,
          "a number the tool printed prints the same when a device sends it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(double)) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    check(value);
  }
  const std::string_view text = kavlo::fuzz::as_text(data, size);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc{}) {
    check(value);
  }
  return 0;
}
