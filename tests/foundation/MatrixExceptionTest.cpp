/*
 * Checks the exact text of the matrix exceptions and that they can be caught by their own type, as
 * MatrixException and as std::exception. The first test runs a table of throwing functions,
 * raising each exception once for each of the two base types. The second checks that the derived
 * kinds stay distinct and that copies keep their text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/MatrixException.hpp"

namespace {

struct Case {
  const char* name;
  std::function<void()> raise;
  std::string message;
};

// Must be given the concrete type: the lambda stores a copy as E and throws that, so the derived
// type is kept. Each call throws a new copy, which lets a table row be raised repeatedly.
template <typename E>
std::function<void()> raising(E e)
{
  return [e]() { throw e; };
}

} // namespace

TEST(MatrixException, EveryKindCarriesItsExactMessageThroughEveryCatchType)
{
  const Case cases[] = {
      {"base", raising(MatrixException("some text")), "MatrixException: some text"},
      {"base empty", raising(MatrixException("")), "MatrixException: "},
      {"not initialised", raising(MatrixNotInitializedException()),
       "MatrixException: Matrix has not been properly initialized (cs struct is Null pointer"},
      {"not initialised text",
       raising(MatrixNotInitializedException("Argument for function vertcat has not been "
                                             "initialized")),
       "MatrixException: Argument for function vertcat has not been initialized"},
      {"entry", raising(EntryNotInSparseStructureException(3, 7)),
       "MatrixException: The given point could not be found in the sparsity structure:(3,7)"},
      {"entry negative", raising(EntryNotInSparseStructureException(-1, 0)),
       "MatrixException: The given point could not be found in the sparsity structure:(-1,0)"},
      {"entry large", raising(EntryNotInSparseStructureException(123456, -20)),
       "MatrixException: The given point could not be found in the sparsity "
       "structure:(123456,-20)"},
      {"not compatible", raising(MatricesNotCompatibleException("a\nb\n")),
       "MatrixException: a\nb\n"},
      {"singular", raising(SingularMatrixException()), "MatrixException: Matrix is singular"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached if raise returns normally; without it a row that throws nothing would pass.
      FAIL() << "nothing thrown";
    } catch (const MatrixException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Needs no such guard, because the first block has already shown that this row throws.
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(MatrixException, DerivedKindsAreDistinctTypes)
{
  EXPECT_THROW(throw SingularMatrixException(), SingularMatrixException);
  EXPECT_THROW(throw EntryNotInSparseStructureException(0, 0), EntryNotInSparseStructureException);
  EXPECT_THROW(throw MatricesNotCompatibleException("x"), MatricesNotCompatibleException);
  EXPECT_THROW(throw MatrixNotInitializedException(), MatrixNotInitializedException);
  // Handlers are tried in order, so the wrong sibling has to stand before the base class, which
  // would otherwise take the exception first.
  try {
    throw SingularMatrixException();
  } catch (const MatricesNotCompatibleException&) {
    FAIL() << "caught as the wrong kind";
  } catch (const MatrixException& e) {
    // Caught by reference, the object is not sliced and its derived type can still be recovered.
    EXPECT_EQ(dynamic_cast<const SingularMatrixException*>(&e) != nullptr, true);
  }
  // A copy keeps the text; what() of the copy is independent of the original.
  std::string text;
  {
    const EntryNotInSparseStructureException original(4, 5);
    const EntryNotInSparseStructureException copy(original);
    text = copy.what();
  }
  EXPECT_EQ(text,
            "MatrixException: The given point could not be found in the sparsity structure:(4,5)");
}
