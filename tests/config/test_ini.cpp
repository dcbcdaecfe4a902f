#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <typeinfo>

#include "config/ini.hpp"
#include "support/expect_throw.hpp"
#include "support/temp_dir.hpp"

namespace {

using kavlo::config::IniEncodingError;
using kavlo::config::IniFormatError;
using kavlo::config::IniLookupError;
using kavlo::config::IniStore;

IniStore read(const std::string& text) {
  IniStore store;
  store.read_text(text, "test.ini");
  return store;
}

struct ValueCase {
  const char* what;
  std::string text;
  const char* section;
  const char* key;
  std::string value;
};

TEST(Ini, ValuesAsLookedUp) {
  const ValueCase cases[] = {
      {"equals sign", "[s]\nkey = value\n", "s", "key", "value"},
      {"colon", "[s]\nkey: value\n", "s", "key", "value"},
      {"the first of = and : separates", "[s]\nkey: a=b\nk2 = c:d\n", "s", "key", "a=b"},
      {"the first of = and : separates (2)", "[s]\nkey: a=b\nk2 = c:d\n", "s", "k2", "c:d"},
      {"blanks around key and value go", "[s]\n  key   =   two words  \n", "s", "key", "two words"},
      {"empty value", "[s]\nkey =\n", "s", "key", ""},
      {"no end-of-line comments", "[s]\nkey = a # b ; c\n", "s", "key", "a # b ; c"},
      {"comment lines anywhere", "# top\n[s]\n; one\n   # indented\nkey = v\n", "s", "key", "v"},
      {"keys ignore case", "[s]\nKey = v\n", "s", "KEY", "v"},
      {"rest of a section line ignored", "[s] trailing text\nkey = v\n", "s", "key", "v"},
      // A section's name runs to the last "]": IPv6 host sections keep their brackets.
      {"name up to the last ]", "[s] trailing ]text\nkey = v\n", "s] trailing ", "key", "v"},
      {"IPv6 host section", "[[::1]:8080]\nuser = ro\n", "[::1]:8080", "user", "ro"},
      {"two IPv6 host sections", "[[::1]:8080]\nuser = a\n[[::1]:8081]\nuser = b\n", "[::1]:8081",
       "user", "b"},
      {"IPv6 host section with user info", "[admin@[2001:db8::1]]\nuser = c\n",
       "admin@[2001:db8::1]", "user", "c"},
      {"section lines may be indented", "  [s]\nkey = v\n", "s", "key", "v"},
      {"DEFAULT is inherited", "[DEFAULT]\nkey = d\n[s]\n", "s", "key", "d"},
      {"a section overrides DEFAULT", "[DEFAULT]\nkey = d\n[s]\nkey = own\n", "s", "key", "own"},
      {"DEFAULT may be opened twice", "[DEFAULT]\na = 1\n[s]\n[DEFAULT]\nb = 2\n", "s", "b", "2"},
      // Continuation lines: deeper indentation than the key's line, stripped, joined with line
      // breaks; blank lines inside stay, blank lines at the end and comment lines go.
      {"continuation", "[s]\nkey = one\n  two\n\tthree\n", "s", "key", "one\ntwo\nthree"},
      {"blank lines inside", "[s]\nkey = one\n\n  \n  two\n\n\nnext = x\n", "s", "key",
       "one\n\n\ntwo"},
      {"comment lines inside", "[s]\nkey = one\n  # not part\n  two\n", "s", "key", "one\ntwo"},
      {"continuation after an empty value", "[s]\nkey =\n  one\n", "s", "key", "\none"},
      {"continuation holding = and [", "[s]\nkey = a\n  b = c\n  [t]\n", "s", "key",
       "a\nb = c\n[t]"},
      {"indented key relative to its line", "[s]\n  key = a\n    b\n  other = c\n", "s", "other",
       "c"},
      {"Unicode blanks indent", "[s]\nkey = a\n\u00a0\u3000b\n", "s", "key", "a\nb"},
      {"CRLF line ends", "[s]\r\nkey = a\r\n  b\r\n", "s", "key", "a\nb"},
      {"CR line ends", "[s]\rkey = a\r  b\r", "s", "key", "a\nb"},
      // References: resolved through the section asked, or DEFAULT.
      {"reference", "[s]\nsite = lab\ncert = %(site)s/ca.pem\n", "s", "cert", "lab/ca.pem"},
      {"reference name ignores case", "[s]\nsite = lab\ncert = %(SITE)s\n", "s", "cert", "lab"},
      {"DEFAULT value, section's key",
       "[DEFAULT]\ncert = %(site)s/ca.pem\nsite = any\n[s]\nsite = lab\n", "s", "cert",
       "lab/ca.pem"},
      {"DEFAULT value, DEFAULT's key", "[DEFAULT]\ncert = %(site)s/ca.pem\nsite = any\n[s]\n", "s",
       "cert", "any/ca.pem"},
      {"nested references", "[s]\na = %(b)s-%(c)s\nb = <%(c)s>\nc = x\n", "s", "a", "<x>-x"},
      {"percent signs", "[s]\nkey = 100%% sure, %%(not)s\n", "s", "key", "100% sure, %(not)s"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    const IniStore store = read(c.text);
    EXPECT_TRUE(store.has_option(c.section, c.key));
    EXPECT_EQ(store.get(c.section, c.key), c.value);
  }
}

TEST(Ini, SectionsAndKeysThatExist) {
  const IniStore store = read("[DEFAULT]\nd = 1\n[Office]\nurl = http://h\n");
  EXPECT_TRUE(store.has_section("Office"));
  EXPECT_TRUE(store.has_section("DEFAULT"));
  EXPECT_FALSE(store.has_section("office"));  // section names are exact
  EXPECT_TRUE(store.has_option("Office", "URL"));
  EXPECT_TRUE(store.has_option("Office", "d"));
  EXPECT_TRUE(store.has_option("DEFAULT", "d"));
  EXPECT_FALSE(store.has_option("DEFAULT", "url"));
  EXPECT_FALSE(store.has_option("office", "d"));  // a missing section inherits nothing
}

TEST(Ini, BuiltInDefaultsGiveWayToTheFile) {
  IniStore store({{"user", ""}, {"password", ""}});
  store.read_text("[DEFAULT]\nuser = admin\n[s]\n", "test.ini");
  EXPECT_EQ(store.get("s", "user"), "admin");
  EXPECT_EQ(store.get("s", "password"), "");
}

TEST(Ini, ReferencesNestUpToTenLevels) {
  // k0 refers to k1, ..., k<levels-1> to k<levels>, which holds `last`.
  const auto chain = [](int levels, const std::string& last) {
    std::string text = "[s]\n";
    for (int i = 0; i < levels; ++i) {
      text.append("k").append(std::to_string(i)).append(" = %(k");
      text.append(std::to_string(i + 1)).append(")s\n");
    }
    return text.append("k").append(std::to_string(levels)).append(" = ").append(last) + "\n";
  };
  EXPECT_EQ(read(chain(10, "end")).get("s", "k0"), "end");
  const std::string too_deep =
      "Recursion limit exceeded in value substitution: option 'k10' in section 's' contains an "
      "interpolation key which cannot be substituted in 10 steps";
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(read(chain(11, "end")).get("s", "k0")), IniLookupError,
                         too_deep);
  // A value that holds "%%" takes a level of its own.
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(read(chain(10, "50%%")).get("s", "k0")), IniLookupError,
                         too_deep);
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(read("[s]\na = %(a)s\n").get("s", "a")), IniLookupError,
                         "Recursion limit exceeded in value substitution: option 'a' in section "
                         "'s' contains an interpolation key which cannot be substituted in 10 "
                         "steps");
}

// Ten levels of values that each name the next many times expand exponentially: in length, and
// with empty values in time alone. Both end once the expansion passes its bound.
TEST(Ini, ExpansionIsBounded) {
  const auto fan_out = [](const std::string& last) {
    std::string text = "[DEFAULT]\n";
    for (int i = 0; i < 9; ++i) {
      text.append("v").append(std::to_string(i)).append(" = ");
      for (int copy = 0; copy < 40; ++copy) {
        text.append("%(v").append(std::to_string(i + 1)).append(")s");
      }
      text += "\n";
    }
    return text + "v9 = " + last + "\n[s]\n";
  };
  // The message names the option whose reference crossed the bound, as the depth limit does.
  const std::pair<std::string, const char*> cases[] = {
      {"forty-characters-of-text-in-every-value", "v8"},
      {"", "v7"},
  };
  for (const auto& [last, option] : cases) {
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(read(fan_out(last)).get("s", "v0")), IniLookupError,
                           std::string("Value substitution too large: option '")
                               .append(option)
                               .append("' in section 's' expands to more than 65536 characters "
                                       "and references"));
  }
  // Just within the bound: one referenced value of 64 KiB less the one reference.
  const std::string large(IniStore::max_expansion - 1, 'x');
  EXPECT_EQ(read("[s]\nbig = " + large + "\nref = %(big)s\n").get("s", "ref"), large);
  KAVLO_EXPECT_THROW_MSG(
      static_cast<void>(read("[s]\nbig = " + large + "x\nref = %(big)s\n").get("s", "ref")),
      IniLookupError,
      "Value substitution too large: option 'ref' in section 's' expands to more than 65536 "
      "characters and references");
}

struct LookupFailure {
  std::string text;
  const char* section;
  const char* key;
  const char* message;
};

TEST(Ini, LookupFailuresNameKeyAndSectionButNoValue) {
  const LookupFailure cases[] = {
      {"[DEFAULT]\ncert = %(site)s/ca.pem\n[x]\n", "x", "cert",
       "Bad value substitution: option 'cert' in section 'x' contains an interpolation key "
       "'site' which is not a valid option name"},
      {"[s]\npassword = se%cret\n", "s", "password",
       "Bad interpolation syntax in option 'password' in section 's': '%' must be followed by "
       "'%' or '('"},
      {"[s]\npassword = trailing%\n", "s", "password",
       "Bad interpolation syntax in option 'password' in section 's': '%' must be followed by "
       "'%' or '('"},
      {"[s]\na = %(b)\nb = 1\n", "s", "a",
       "Bad interpolation variable reference in option 'a' in section 's': a reference has the "
       "form %(name)s"},
      {"[s]\na = %()s\n", "s", "a",
       "Bad interpolation variable reference in option 'a' in section 's': a reference has the "
       "form %(name)s"},
      {"[s]\na = %(b)d\nb = 1\n", "s", "a",
       "Bad interpolation variable reference in option 'a' in section 's': a reference has the "
       "form %(name)s"},
      // The failure names the key whose value is bad, also down a chain of references.
      {"[s]\na = <%(b)s>\nb = %(c)s\n", "s", "a",
       "Bad value substitution: option 'b' in section 's' contains an interpolation key 'c' "
       "which is not a valid option name"},
      {"[s]\n", "t", "a", "No section: 't'"},
      {"[s]\n", "s", "Missing", "No option 'missing' in section: 's'"},
      // A host section may be named with a URL's user info, and names come from a file.
      {"[admin:SeCrEt@pdu.example]\npassword = se%cret\n", "admin:SeCrEt@pdu.example", "password",
       "Bad interpolation syntax in option 'password' in section 'admin:***@pdu.example': '%' "
       "must be followed by '%' or '('"},
      {"[s]\na = %(b\x1b[2J)s\n", "s", "a",
       "Bad value substitution: option 'a' in section 's' contains an interpolation key "
       "'b\\x1b[2j' which is not a valid option name"},
      {"[s]\n", "t\x07", "a", "No section: 't\\x07'"},
  };
  for (const LookupFailure& c : cases) {
    SCOPED_TRACE(c.text);
    const IniStore store = read(c.text);
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(store.get(c.section, c.key)), IniLookupError,
                           c.message);
  }
}

TEST(Ini, BadValuesFailOnlyWhenLookedUp) {
  const IniStore store = read("[s]\nbad = 5%\ngood = fine\n");
  EXPECT_EQ(store.get("s", "good"), "fine");
  EXPECT_TRUE(store.has_option("s", "bad"));
}

struct FormatCase {
  std::string text;
  const char* kind;
};

TEST(Ini, FormatErrorsCarryTheirKind) {
  const FormatCase cases[] = {
      {"key = v\n[s]\n", "MissingSectionHeaderError"},
      {"\n# comment\n  key = v\n", "MissingSectionHeaderError"},
      {"[s]\nno separator\n", "ParsingError"},
      {"[s]\n= no key\n", "ParsingError"},
      {"[s]\n[unclosed\n", "ParsingError"},
      {"[s]\n[]\n", "ParsingError"},
      {"[s]\n[t]\n[s]\n", "DuplicateSectionError"},
      {"[[::1]:8080]\n[[::1]:8080]\n", "DuplicateSectionError"},
      {"[s]\nkey = 1\nKEY = 2\n", "DuplicateOptionError"},
      {"[DEFAULT]\nkey = 1\n[s]\n[DEFAULT]\nkey = 2\n", "DuplicateOptionError"},
      // A bad line is reported at the end, so a duplicate found later comes first.
      {"[s]\nbad line\n[s]\n", "DuplicateSectionError"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      static_cast<void>(read(c.text));
      ADD_FAILURE() << "no failure";
    } catch (const IniFormatError& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
  }
}

TEST(Ini, FormatErrorMessagesNameTheLine) {
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(read("[s]\nok = 1\nbad\nworse\n")), IniFormatError,
                         "test.ini: line 3: neither a section, a key nor a comment");
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(read("[s]\nKey = 1\n\n[t]\n[s]\n")), IniFormatError,
                         "test.ini: line 5: section 's' already exists");
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(read("[s]\nKey = 1\nkey: 2\n")), IniFormatError,
                         "test.ini: line 3: key 'key' already set in section 's'");
  KAVLO_EXPECT_THROW_MSG(static_cast<void>(read("\n\nuser = x\n")), IniFormatError,
                         "test.ini: line 3: a key before the first section");
}

TEST(Ini, InvalidUtf8NamesTheOffset) {
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"[s]\nkey = \xff\n", "test.ini: not valid UTF-8: byte 0xff at offset 10"},
      {"[s]\nk = \xc3", "test.ini: not valid UTF-8: byte 0xc3 at offset 8"},          // cut off
      {"[s]\nk = \xc0\x80", "test.ini: not valid UTF-8: byte 0xc0 at offset 8"},      // overlong
      {"[s]\nk = \xed\xa0\x80", "test.ini: not valid UTF-8: byte 0xed at offset 8"},  // surrogate
      {"[s]\nk = \xf4\x90\x80\x80", "test.ini: not valid UTF-8: byte 0xf4 at offset 8"},
      {"[s]\nk = \xe2\x82x", "test.ini: not valid UTF-8: byte 0xe2 at offset 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    KAVLO_EXPECT_THROW_MSG(static_cast<void>(read(c.bytes)), IniEncodingError, c.message);
  }
  EXPECT_EQ(read("[s]\nk = \xe2\x82\xac \xf0\x9f\x94\x8c\n").get("s", "k"),
            "\xe2\x82\xac \xf0\x9f\x94\x8c");
}

TEST(Ini, LargeFilesReadInOnePass) {
  // Many sections, and one value of many lines: a reader that rescans what it has read would
  // take far longer than the test's time limit.
  constexpr int count = 200'000;
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "[s" + std::to_string(i) + "]\nkey = " + std::to_string(i) + "\n";
  }
  text += "[long]\nkey = first\n";
  for (int i = 0; i < count; ++i) {
    text += "  line\n";
  }
  const IniStore store = read(text);
  EXPECT_EQ(store.get("s123456", "key"), "123456");
  const std::string value = store.get("long", "key");
  EXPECT_EQ(value.size(), std::string("first").size() + count * std::string("\nline").size());
}

// A file is read whole whether its length is known ahead (a regular file) or not (a pipe, read
// in pieces that grow), also past the first piece.
TEST(Ini, FilesAreReadWholeWithOrWithoutALength) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "[s" + std::to_string(i) + "]\nkey = " + std::to_string(i) + "\n";
  }
  ASSERT_GT(text.size(), 16u * 1024);
  const kavlo::test::TempDir temp;
  const std::filesystem::path& dir = temp.path();

  const std::string regular = (dir / "devices.ini").string();
  std::ofstream(regular) << text;
  IniStore from_file;
  from_file.read_file(regular);
  EXPECT_EQ(from_file.get("s1999", "key"), "1999");

  const std::string fifo = (dir / "devices.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo) << text; });
  IniStore from_pipe;
  from_pipe.read_file(fifo);
  writer.join();
  EXPECT_EQ(from_pipe.get("s0", "key"), "0");
  EXPECT_EQ(from_pipe.get("s1999", "key"), "1999");
}

}  // namespace
