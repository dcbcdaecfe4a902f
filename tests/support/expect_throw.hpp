#pragma once

// KAVLO_EXPECT_THROW_MSG(statement, type, message): `statement` throws exactly `type` (not a
// derived type) whose what() is `message`. A statement form of kavlo::test::expect_failure.

#include "support/expect_failure.hpp"

#define KAVLO_EXPECT_THROW_MSG(statement, exception_type, message) \
  ::kavlo::test::expect_failure<exception_type>([&] { statement; }, message)
