#pragma once

#include <string>
#include <string_view>

namespace kavlo {

/// `text` between two `quote` characters, as a message shows a text from outside the program (a
/// word typed by the user, a text sent by a device): the quote character and backslashes get a
/// backslash, newline, tab and carriage return read `\n`, `\t`, `\r`, and every other control
/// character reads `\xNN`: C0 (below 0x20), DEL (0x7f) and C1 (U+0080 to U+009F in UTF-8, and a
/// byte 0x80 to 0x9F outside any UTF-8 sequence). The message stays one line, and no control
/// character reaches the terminal that shows it. All other bytes, other UTF-8 text included, are
/// kept.
///
///     kavlo::quoted_text("it's \x1b[2J");     // 'it\'s \x1b[2J'
///     kavlo::quoted_text("Rack \"4\"", '"');  // "Rack \"4\""
[[nodiscard]] std::string quoted_text(std::string_view text, char quote = '\'');

/// `text` with its control characters written as `quoted_text` writes them, except tab, which
/// stays; everything else (backslashes, quotes, other UTF-8 text) is kept. For device texts shown
/// on a terminal, where a control character would act on the terminal instead of being seen.
///
///     kavlo::visible_controls("\x1b]0;owned\a\tRack");  // \x1b]0;owned\x07<tab>Rack
[[nodiscard]] std::string visible_controls(std::string_view text);

}  // namespace kavlo
