#pragma once

#include <exception>
#include <string>

// Errors of the stage set-up, integration bookkeeping and output of parameters and controls.
// Every message starts with "MetaDataException: "; the kind shows only in the type.
class MetaDataException : public std::exception
{
public:
  explicit MetaDataException(std::string const& text);
  ~MetaDataException() override = default;
  const char* what() const noexcept override;

private:
  std::string m_message;
};

// A saved record's gradients do not match its constraints and sensitivity parameters.
class MissingOutputException : public MetaDataException
{
public:
  MissingOutputException();
};

// The initial section of the model cannot be handled.
class InitialSectionException : public MetaDataException
{
public:
  explicit InitialSectionException(std::string const& text);
};
