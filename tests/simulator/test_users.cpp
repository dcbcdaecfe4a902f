/*
 * Tests how the simulator reads its users and checks their credentials: a single
 * NAME:PASSWORD:rights entry, a whole users file, a Basic Authorization header, authentication
 * against a UserTable, and secret comparison. Parameterised suites name each case from one of its
 * fields through NameBy. Failures are checked with KAVLO_EXPECT_THROW_MSG, which needs both the
 * exact exception type and the exact message. The file tests write into a TempDir owned by their
 * fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sim/errors.hpp"
#include "sim/users.hpp"
#include "support/case_names.hpp"
#include "support/expect_throw.hpp"
#include "support/temp_dir.hpp"

namespace {

using kavlo::sim::AuthStatus;
using kavlo::sim::Rights;
using kavlo::sim::User;
using kavlo::sim::UserTable;

// Describes one entry. When `user` is empty, the entry must be refused with a UsageError whose
// message is `error`.
struct UserCase {
  const char* text;
  std::optional<User> user;  // absent: refused with `error`
  const char* error;
};

// GoogleTest prints a failing parameter through this overload, so a failure shows only the entry
// as it was written.
void PrintTo(const UserCase& c, std::ostream* os) {
  *os << c.text;
}

class SimUserEntry : public testing::TestWithParam<UserCase> {};

TEST_P(SimUserEntry, ReadsNamePasswordAndRights) {
  const UserCase& c = GetParam();
  if (c.user) {
    EXPECT_EQ(kavlo::sim::parse_user(c.text), *c.user);
  } else {
    // Inside the lambda that the macro builds, the (void) cast throws away the result, because
    // only the exception matters here.
    KAVLO_EXPECT_THROW_MSG((void)kavlo::sim::parse_user(c.text), kavlo::sim::UsageError, c.error);
  }
}

// These are the two refusal messages. The file test below also checks `rights`, after the
// file:line prefix.
constexpr const char* shape = "expected NAME:PASSWORD:rw or NAME:PASSWORD:ro";
constexpr const char* rights = "the rights after the last colon must be rw or ro";

// The last colon splits off the rights and the first colon ends the name, so "dave:a:b:c:rw" keeps
// every inner colon in the password. "bob:rw" has only one colon and fails on shape. Rights are
// matched by case, so "RW" is refused. An empty name and an empty password are both accepted.
INSTANTIATE_TEST_SUITE_P(
    Entries, SimUserEntry,
    testing::Values(UserCase{"bob:pw:rw", User{"bob", "pw", Rights::read_write}, nullptr},
                    UserCase{"carol:pw:ro", User{"carol", "pw", Rights::read_only}, nullptr},
                    UserCase{"dave:a:b:c:rw", User{"dave", "a:b:c", Rights::read_write}, nullptr},
                    UserCase{"::rw", User{"", "", Rights::read_write}, nullptr},
                    UserCase{"bob", std::nullopt, shape}, UserCase{"bob:rw", std::nullopt, shape},
                    UserCase{"bob:pw:RW", std::nullopt, rights},
                    UserCase{"bob:pw:", std::nullopt, rights},
                    UserCase{"bob:pw:admin", std::nullopt, rights}),
    kavlo::test::NameBy<&UserCase::text>{});

class SimUsersFile : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) { return dir_.write("users", text); }

  kavlo::test::TempDir dir_;
};

TEST_F(SimUsersFile, SkipsCommentsAndBlankLinesAndKeepsTheOrder) {
  // CR before LF is dropped, and lines that are blank, all spaces, or start with '#' after spaces
  // are skipped. The fields themselves are not trimmed: carol's password keeps its spaces.
  const auto file = write("# operators\nbob:pw:rw\r\n\n   \n  # read-only\ncarol: spaced :ro\n");
  EXPECT_EQ(kavlo::sim::read_users_file(file),
            (std::vector<User>{{"bob", "pw", Rights::read_write},
                               {"carol", " spaced ", Rights::read_only}}));
}

TEST_F(SimUsersFile, SkipsAByteOrderMarkAtTheStart) {
  const auto file = write(
      "\xEF\xBB\xBF"
      "bob:pw:rw\n\xEF\xBB\xBF"
      "carol:pw:ro\n");
  // Only at the start of the file: further on, it is part of a name.
  EXPECT_EQ(kavlo::sim::read_users_file(file), (std::vector<User>{{"bob", "pw", Rights::read_write},
                                                                  {"\xEF\xBB\xBF"
                                                                   "carol",
                                                                   "pw", Rights::read_only}}));
  // When a byte order mark sits before a comment line, it is skipped before the comment check, so
  // that line still counts as a comment.
  const auto comment = write("\xEF\xBB\xBF# users\ndora:pw:ro\n");
  EXPECT_EQ(kavlo::sim::read_users_file(comment),
            (std::vector<User>{{"dora", "pw", Rights::read_only}}));
}

TEST_F(SimUsersFile, RefusesAFileWithoutUsers) {
  // A file holding only the byte order mark also counts as holding no user. Note that this is a
  // UsageError, unlike a bad line, which is a SetupError.
  for (const char* text : {"", "\n\n", "# nobody\n  # at all\n", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const auto file = write(text);
    KAVLO_EXPECT_THROW_MSG(
        (void)kavlo::sim::read_users_file(file), kavlo::sim::UsageError,
        "users file " + file.string() +
            " holds no user (expected lines NAME:PASSWORD:rw or NAME:PASSWORD:ro)");
  }
}

TEST_F(SimUsersFile, NamesTheFileAndLineOfABadEntryWithoutRepeatingIt) {
  const auto file = write("bob:pw:rw\n# fine\ncarol:secret-word:admin\n");
  KAVLO_EXPECT_THROW_MSG((void)kavlo::sim::read_users_file(file), kavlo::sim::SetupError,
                         file.string() + ":3: " + rights);
  // A path that does not exist also gives a SetupError, and the message names the path.
  KAVLO_EXPECT_THROW_MSG((void)kavlo::sim::read_users_file(dir_.path() / "missing"),
                         kavlo::sim::SetupError,
                         "cannot read users file " + (dir_.path() / "missing").string());
}

// `name` gives the GoogleTest case name. When `credentials` is empty, the header must be refused.
struct HeaderCase {
  const char* name;
  const char* header;
  std::optional<std::pair<std::string, std::string>> credentials;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << "'" << c.header << "'";
}

class SimBasicHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(SimBasicHeader, DecodesOnlyWellFormedCredentials) {
  const HeaderCase& c = GetParam();
  const auto parsed = kavlo::sim::parse_basic_authorization(c.header);
  // ASSERT stops the test here, so `credentials` is never dereferenced when it is absent.
  ASSERT_EQ(parsed.has_value(), c.credentials.has_value()) << c.header;
  if (parsed) {
    EXPECT_EQ(parsed->name, c.credentials->first);
    EXPECT_EQ(parsed->password, c.credentials->second);
  }
}

// The scheme is matched in any case, surrounding spaces are ignored, and one or more spaces may
// follow the scheme. The first colon of the decoded text separates name from password. Bad length,
// padding inside the text, or characters outside base64 all give no credentials.
INSTANTIATE_TEST_SUITE_P(
    Headers, SimBasicHeader,
    testing::Values(HeaderCase{"basic", "Basic Ym9iOnB3", std::pair{"bob", "pw"}},
                    HeaderCase{"any_case_and_spaces", " bAsIc   Ym9iOnB3  ",
                               std::pair{"bob", "pw"}},
                    HeaderCase{"colon_in_password", "Basic Ym9iOmE6Yg==", std::pair{"bob", "a:b"}},
                    HeaderCase{"empty_password", "Basic Ym9iOg==", std::pair{"bob", ""}},
                    HeaderCase{"empty_name", "Basic OnB3", std::pair{"", "pw"}},
                    HeaderCase{"empty", "", std::nullopt},
                    HeaderCase{"scheme_alone", "Basic", std::nullopt},
                    HeaderCase{"scheme_and_space", "Basic ", std::nullopt},
                    HeaderCase{"no_space", "BasicYm9iOnB3", std::nullopt},
                    HeaderCase{"bearer", "Bearer Ym9iOnB3", std::nullopt},
                    HeaderCase{"no_colon", "Basic Ym9i", std::nullopt},            // no colon
                    HeaderCase{"bad_length", "Basic Ym9iOnB3=", std::nullopt},     // bad length
                    HeaderCase{"padding_inside", "Basic Ym9i=nB3", std::nullopt},  // padding inside
                    HeaderCase{"not_base64", "Basic Ym9*OnB3", std::nullopt}),
    kavlo::test::NameBy<&HeaderCase::name>{});

TEST(SimUserTable, GrantsTheRightsOfTheMatchingUserOnly) {
  const UserTable table({{"bob", "pw", Rights::read_write}, {"carol", "pw", Rights::read_only}});
  struct Case {
    const char* header;
    AuthStatus status;
    std::optional<std::string> name;
    Rights rights;
  };
  // A refused result still carries the name taken from the header and falls back to read_only. A
  // header that is absent or not Basic gives `missing` with no name. An unknown user, a wrong
  // password, or extra text after the password gives `refused`.
  const Case cases[] = {
      {"Basic Ym9iOnB3", AuthStatus::granted, "bob", Rights::read_write},       // bob:pw
      {"Basic Y2Fyb2w6cHc=", AuthStatus::granted, "carol", Rights::read_only},  // carol:pw
      {"Basic Ym9iOndyb25n", AuthStatus::refused, "bob", Rights::read_only},    // bob:wrong
      {"Basic ZXZlOnB3", AuthStatus::refused, "eve", Rights::read_only},        // eve:pw
      {"Basic Ym9iOnB3Ong=", AuthStatus::refused, "bob", Rights::read_only},    // bob:pw:x
      {"", AuthStatus::missing, std::nullopt, Rights::read_only},
      {"Digest username=\"bob\"", AuthStatus::missing, std::nullopt, Rights::read_only},
  };
  for (const Case& c : cases) {
    const kavlo::sim::AuthResult result = table.authenticate(c.header);
    EXPECT_EQ(result.status, c.status) << c.header;
    EXPECT_EQ(result.name, c.name) << c.header;
    EXPECT_EQ(result.rights, c.rights) << c.header;
  }
}

// An empty list is replaced by default_user(). A name given twice makes the constructor throw a
// SetupError.
TEST(SimUserTable, HasTheDefaultAdminWhenEmptyAndRefusesTwiceGivenNames) {
  const UserTable table({});
  EXPECT_EQ(table.users(), std::vector<User>{kavlo::sim::default_user()});
  EXPECT_EQ(table.authenticate("Basic YWRtaW46YWRtaW4=").status, AuthStatus::granted);
  KAVLO_EXPECT_THROW_MSG(
      UserTable({{"bob", "a", Rights::read_only}, {"bob", "b", Rights::read_write}}),
      kavlo::sim::SetupError, "user 'bob' is given more than once");
}

// Secrets of different lengths never compare equal, and this includes the empty secret against a
// non-empty one.
TEST(SimConstantTimeEqual, ComparesWholeSecrets) {
  EXPECT_TRUE(kavlo::sim::constant_time_equal("", ""));
  EXPECT_TRUE(kavlo::sim::constant_time_equal("secret", "secret"));
  EXPECT_FALSE(kavlo::sim::constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(kavlo::sim::constant_time_equal("secret", "secret2"));
  EXPECT_FALSE(kavlo::sim::constant_time_equal("", "x"));
}

}  // namespace
