#pragma once

#include <exception>
#include <string>

// A failed run.
class RuvoException : public std::exception
{
public:
  explicit RuvoException(std::string message);
  ~RuvoException() override;
  const char* what() const noexcept override;

private:
  std::string m_message;
};

// A run failed and no stage output could be obtained afterwards either.
class NoOutputException : public RuvoException
{
public:
  NoOutputException();
  // The message names the failure of the run.
  explicit NoOutputException(const std::exception& cause);
};
