#pragma once

#include <exception>
#include <string>

// Errors of the optimizer wrappers: "OptimizerException: " followed by the derived class's text.
class OptimizerException : public std::exception
{
public:
  ~OptimizerException() override;
  const char* what() const noexcept override;

protected:
  explicit OptimizerException(std::string const& text);

private:
  std::string m_message;
};

class NonExistingFileException : public OptimizerException
{
public:
  explicit NonExistingFileException(std::string const& fileName);
};

class NoJacobianForSNOPTException : public OptimizerException
{
public:
  NoJacobianForSNOPTException();
};
