/*
 * Pins the what() text of MetaDataException and two derived kinds, built directly or caught
 * through a base class.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "parameterization/MetaDataException.hpp"

TEST(MetaDataException, MessagesCarryThePrefixWhateverTheKind)
{
  EXPECT_STREQ(MetaDataException("stage grid is empty").what(), "MetaDataException: stage grid is empty");
  EXPECT_STREQ(MetaDataException("").what(), "MetaDataException: ");

  // Catching by the standard base also proves the derivation and that the text survives it.
  try {
    throw MissingOutputException();
  } catch (std::exception const& e) {
    EXPECT_STREQ(e.what(), "MetaDataException: output fields had fewer entries than expected.");
  }
  try {
    throw InitialSectionException("initial section failed");
  } catch (MetaDataException const& e) {
    EXPECT_STREQ(e.what(), "MetaDataException: initial section failed");
  }
}
