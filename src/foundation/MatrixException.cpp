/*
 * Completes the message of a matrix error at construction: the derived classes choose the text and
 * the base puts the common prefix in front.
 */
#include "foundation/MatrixException.hpp"

#include <sstream>

MatrixException::MatrixException(const std::string& text) : m_message("MatrixException: " + text) {}

MatrixException::~MatrixException() = default;

const char* MatrixException::what() const noexcept
{
  // The pointer is into this object's string, so copy the text if it must outlive the exception.
  return m_message.c_str();
}

MatrixNotInitializedException::MatrixNotInitializedException()
    : MatrixException("Matrix has not been properly initialized (cs struct is Null pointer")
{
}

// The given text replaces the default one entirely; only the prefix is still added.
MatrixNotInitializedException::MatrixNotInitializedException(const std::string& text)
    : MatrixException(text)
{
}

MatrixNotInitializedException::~MatrixNotInitializedException() = default;

namespace {
// The base constructor needs the finished text, so it is built in a function; row 2, column 5 ends
// in ":(2,5)".
std::string entryText(int row, int col)
{
  std::ostringstream out;
  out << "The given point could not be found in the sparsity structure" << ":(" << row << ","
      << col << ")";
  return out.str();
}
} // namespace

EntryNotInSparseStructureException::EntryNotInSparseStructureException(int row, int col)
    : MatrixException(entryText(row, col))
{
}

EntryNotInSparseStructureException::~EntryNotInSparseStructureException() = default;

MatricesNotCompatibleException::MatricesNotCompatibleException(const std::string& text)
    : MatrixException(text)
{
}

MatricesNotCompatibleException::~MatricesNotCompatibleException() = default;

SingularMatrixException::SingularMatrixException() : MatrixException("Matrix is singular") {}

SingularMatrixException::~SingularMatrixException() = default;
