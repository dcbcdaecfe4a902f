#include <gtest/gtest.h>

#include <kavlo/kavlo.hpp>

#include <string>
#include <vector>

#include "support/expect_throw.hpp"

namespace {

using kavlo::ACTION;
using nlohmann::ordered_json;

TEST(Action, MembersAreTheirIntegersAndReachableThroughEveryDeviceClass) {
  EXPECT_TRUE(kavlo::Device::ON == 1);
  EXPECT_TRUE(kavlo::Kavlo::ACTION::SHORT_ON == 3);
  EXPECT_TRUE(kavlo::JsonDevice::IGNORED == 6);
  EXPECT_FALSE(ACTION::OFF == 1);
  EXPECT_EQ(kavlo::to_int(ACTION::TOGGLE), 4);
}

TEST(Action, NamesInValueOrder) {
  std::vector<std::string> names;
  int expected_value = 0;
  for (ACTION action : kavlo::all_actions) {
    EXPECT_TRUE(action == expected_value++);
    names.emplace_back(kavlo::action_name(action));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"OFF", "ON", "SHORT_OFF", "SHORT_ON", "TOGGLE",
                                             "NOCHANGE", "IGNORED"}));
}

TEST(Action, LookupByExactName) {
  EXPECT_EQ(kavlo::action_from_name("SHORT_OFF"), ACTION::SHORT_OFF);
  EXPECT_EQ(kavlo::action_from_name("on"), std::nullopt);
  EXPECT_EQ(kavlo::action_from_name("ON "), std::nullopt);
  EXPECT_EQ(kavlo::action_from_name(""), std::nullopt);
}

TEST(Action, WrittenIntoJsonAsItsInteger) {
  ordered_json document = {{"ID", 1}, {"Action", ACTION::ON}};
  EXPECT_EQ(document.dump(), R"({"ID":1,"Action":1})");
}

TEST(Action, FromJsonAcceptsTheCodesAlsoWithAZeroFraction) {
  EXPECT_EQ(kavlo::action_from_json(ordered_json(1)), ACTION::ON);
  EXPECT_EQ(kavlo::action_from_json(ordered_json(1.0)), ACTION::ON);
  EXPECT_EQ(kavlo::action_from_json(ordered_json(6u)), ACTION::IGNORED);
  EXPECT_EQ(kavlo::action_from_json(ordered_json(0)), ACTION::OFF);
}

TEST(Action, FromJsonRejectsEverythingElseOutsideTheFamily) {
  struct Case {
    std::optional<ordered_json> value;
    const char* message;
  };
  const Case cases[] = {
      {ordered_json(7), "7 is not a valid ACTION"},
      {ordered_json(-1), "-1 is not a valid ACTION"},
      {ordered_json(1.5), "1.5 is not a valid ACTION"},
      {ordered_json("1"), "'1' is not a valid ACTION"},
      // A device's text reaches the terminal in the message: its control characters are escaped.
      {ordered_json("\x1b]0;owned\a\x1b[2J"), R"('\x1b]0;owned\x07\x1b[2J' is not a valid ACTION)"},
      {ordered_json("\xc2\x9b"
                    "2J it's C:\\"),
       R"('\x9b2J it\'s C:\\' is not a valid ACTION)"},
      {ordered_json::array({"\x1b[2J"}), R"(["\u001b[2J"] is not a valid ACTION)"},
      {ordered_json(true), "true is not a valid ACTION"},
      {ordered_json(18446744073709551615u), "18446744073709551615 is not a valid ACTION"},
      {kavlo::make_big_integer("-18446744073709551617"),
       "-18446744073709551617 is not a valid ACTION"},
      {kavlo::make_big_float("1e400"), "1e400 is not a valid ACTION"},
      {std::nullopt, "None is not a valid ACTION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    KAVLO_EXPECT_THROW_MSG((void)kavlo::action_from_json(c.value), kavlo::InvalidAction, c.message);
    try {
      (void)kavlo::action_from_json(c.value);
    } catch (const kavlo::KavloException&) {
      ADD_FAILURE() << "a bad action code must not be a family error";
    } catch (const std::exception&) {
    }
  }
}

TEST(ErrorFamily, KindsAreCaughtByTheirBaseOnly) {
  EXPECT_THROW(throw kavlo::AuthError("x"), kavlo::KavloException);
  EXPECT_THROW(throw kavlo::CommunicationError("x"), kavlo::KavloException);
  EXPECT_THROW(throw kavlo::UnknownOutputId("x"), std::runtime_error);
  bool caught_as_auth = false;
  try {
    throw kavlo::UnknownOutputId("Invalid output ID");
  } catch (const kavlo::AuthError&) {
    caught_as_auth = true;
  } catch (const kavlo::KavloException& error) {
    EXPECT_STREQ(error.what(), "Invalid output ID");
  }
  EXPECT_FALSE(caught_as_auth);
}

TEST(ErrorFamily, FailuresOutsideTheFamilyAreNotKavloExceptions) {
  static_assert(!std::is_base_of_v<kavlo::KavloException, kavlo::DocumentError>);
  static_assert(!std::is_base_of_v<kavlo::KavloException, kavlo::TransportError>);
  static_assert(!std::is_base_of_v<kavlo::KavloException, kavlo::InvalidUrl>);
  static_assert(!std::is_base_of_v<kavlo::KavloException, kavlo::InvalidAction>);
  static_assert(!std::is_base_of_v<kavlo::KavloException, kavlo::CertificateSettingError>);
  static_assert(std::is_base_of_v<kavlo::TransportError, kavlo::TimeoutError>);
  SUCCEED();
}

}  // namespace
