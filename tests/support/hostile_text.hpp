#pragma once

// A name that a hostile device may send: it sets the terminal's title, clears the screen and
// starts a control sequence with the one-character CSI (U+009B); the tab and the é are text.
// In the forms the tests compare: as the device's JSON writes it, as the device sent it, as a
// terminal is shown it, and as an error line quotes it.

#include <string>

namespace kavlo::test {

inline const std::string hostile_json = R"("\u001b]0;owned\u0007\u001b[2J\tRack \u00e9\u009b2J")";
inline const std::string hostile_sent =
    "\x1b]0;owned\a\x1b[2J\tRack \xc3\xa9\xc2\x9b"
    "2J";
inline const std::string hostile_shown = R"(\x1b]0;owned\x07\x1b[2J)"
                                         "\tRack \xc3\xa9"
                                         R"(\x9b2J)";
inline const std::string hostile_quoted = R"(\x1b]0;owned\x07\x1b[2J\tRack )"
                                          "\xc3\xa9"
                                          R"(\x9b2J)";

}  // namespace kavlo::test
