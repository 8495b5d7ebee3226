/*
 * Declares a base error that holds the text and four kinds derived from it, so that a handler can
 * catch one kind, or all of them through the base.
 */
#pragma once

#include <exception>
#include <string>

// Error of the matrix layer. Every message begins with "MatrixException: ".
class MatrixException : public std::exception
{
public:
  // Pass the text without the prefix, or it appears twice.
  explicit MatrixException(const std::string& text);
  ~MatrixException() override;
  const char* what() const noexcept override;

private:
  std::string m_message;
};

class MatrixNotInitializedException : public MatrixException
{
public:
  MatrixNotInitializedException();
  explicit MatrixNotInitializedException(const std::string& text);
  ~MatrixNotInitializedException() override;
};

class EntryNotInSparseStructureException : public MatrixException
{
public:
  // The position goes into the message only; a handler cannot query row or column.
  EntryNotInSparseStructureException(int row, int col);
  ~EntryNotInSparseStructureException() override;
};

class MatricesNotCompatibleException : public MatrixException
{
public:
  explicit MatricesNotCompatibleException(const std::string& text);
  ~MatricesNotCompatibleException() override;
};

class SingularMatrixException : public MatrixException
{
public:
  SingularMatrixException();
  ~SingularMatrixException() override;
};
