#pragma once

#include <gtest/gtest.h>

#include <string>

// Expects `statement` to throw exactly `exception_type` (or a type derived from it) whose what()
// equals `message`.
#define KAVLO_EXPECT_THROW_MSG(statement, exception_type, message)           \
  do {                                                                       \
    bool kavlo_thrown_ = false;                                              \
    try {                                                                    \
      statement;                                                             \
    } catch (const exception_type& kavlo_error_) {                           \
      kavlo_thrown_ = true;                                                  \
      EXPECT_EQ(std::string(kavlo_error_.what()), std::string(message));     \
    } catch (const std::exception& kavlo_other_) {                           \
      ADD_FAILURE() << "threw another type (" << typeid(kavlo_other_).name() \
                    << "): " << kavlo_other_.what();                         \
      kavlo_thrown_ = true;                                                  \
    }                                                                        \
    if (!kavlo_thrown_) {                                                    \
      ADD_FAILURE() << "expected " #exception_type " from: " #statement;     \
    }                                                                        \
  } while (false)
