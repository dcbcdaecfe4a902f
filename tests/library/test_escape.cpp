#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <string>

#include "support/case_names.hpp"

namespace {

struct EscapeCase {
  const char* what;
  std::string text;
  std::string quoted;   // kavlo::quoted_text(text)
  std::string visible;  // kavlo::visible_controls(text)
};

// Test names show the case's name, not its bytes.
void PrintTo(const EscapeCase& c, std::ostream* out) {
  *out << c.what;
}

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, QuotedForMessagesAndVisibleForTerminals) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(kavlo::quoted_text(c.text), c.quoted);
  EXPECT_EQ(kavlo::visible_controls(c.text), c.visible);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Escape,
    testing::Values(
        EscapeCase{"plain", "Output 1", "'Output 1'", "Output 1"},
        EscapeCase{"empty", "", "''", ""},
        EscapeCase{"quote_and_backslash", R"(it's C:\x)", R"('it\'s C:\\x')", R"(it's C:\x)"},
        EscapeCase{"title_and_clear", "\x1b]0;owned\a\x1b[2J", R"('\x1b]0;owned\x07\x1b[2J')",
                   R"(\x1b]0;owned\x07\x1b[2J)"},
        EscapeCase{"line_ends_and_tab", "a\nb\rc\td", R"('a\nb\rc\td')", "a\\nb\\rc\td"},
        EscapeCase{"nul_and_del", std::string("a\0b\x7f", 4), R"('a\x00b\x7f')", R"(a\x00b\x7f)"},
        // U+009B, the one-character CSI, and U+0085 (NEL): C1 controls in UTF-8.
        EscapeCase{"c1_in_utf8",
                   "\xc2\x9b"
                   "2J\xc2\x85",
                   R"('\x9b2J\x85')", R"(\x9b2J\x85)"},
        // The characters around C1 and longer sequences are text: U+00A0, é, €, 😀.
        EscapeCase{"utf8_text", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                   "'\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'",
                   "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        // Bytes outside UTF-8: one from 0x80 to 0x9F reads as C1 on a terminal that reads
        // bytes; others stay as they are. Here: a lone 0x9B, Latin-1 é, a cut sequence (E2 82),
        // and C0 9B, an overlong form of ESC.
        EscapeCase{"bytes_outside_utf8", "\x9b\xe9\xe2\x82\xc0\x9b",
                   std::string("'\\x9b\xe9\xe2\\x82\xc0\\x9b'"),
                   std::string("\\x9b\xe9\xe2\\x82\xc0\\x9b")}),
    kavlo::test::NameBy<&EscapeCase::what>{});

TEST(Escape, QuotedWithAnotherQuoteEscapesThatOne) {
  EXPECT_EQ(kavlo::quoted_text(R"(say "hi", it's)", '"'), R"("say \"hi\", it's")");
}

}  // namespace
