/*
 * Checks that InputException keeps its message, can be caught as std::runtime_error without losing
 * its own type, and still has its text after a copy.
 */
#include "model/InputException.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(InputExceptionTest, CarriesItsMessageAsARuntimeError)
{
  const std::string text = "Stage 1: no model name given";
  try {
    throw InputException(text);
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), text);
    EXPECT_NE(dynamic_cast<const InputException *>(&e), nullptr);
  }
  const InputException copy = InputException(std::string("copied"));
  EXPECT_STREQ(InputException(copy).what(), "copied");
}
