#pragma once

// Checks that a call fails with exactly one error type and message: a TimeoutError must not pass
// for a TransportError, nor the reverse.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kavlo::test {

/// Whether `error` is of type `Expected` itself, or a nested-exception wrapper around it.
template <class Expected>
[[nodiscard]] bool is_exactly(const std::exception& error) {
  if (typeid(error) == typeid(Expected)) {
    return true;
  }
  return dynamic_cast<const Expected*>(&error) != nullptr &&
         dynamic_cast<const std::nested_exception*>(&error) != nullptr;
}

/// Expects `call` to throw exactly `Expected` with the message `message`.
template <class Expected, class Call>
void expect_failure(Call&& call, std::string_view message) {
  try {
    call();
    ADD_FAILURE() << "no failure; expected " << typeid(Expected).name() << ": " << message;
  } catch (const std::exception& error) {
    EXPECT_TRUE(is_exactly<Expected>(error))
        << "threw " << typeid(error).name() << " (" << error.what() << "), expected "
        << typeid(Expected).name();
    EXPECT_EQ(std::string_view(error.what()), message);
  }
}

}  // namespace kavlo::test
