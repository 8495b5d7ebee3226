#pragma once

#include "foundation/OutputFormatter.hpp"

#include <cstdint>

// Formatter of `count` line ends; the stream is flushed after each one.
class Newline : public OutputFormatter
{
public:
  explicit Newline(std::uint32_t count) : m_count(count) {}

  void putDataIntoStream() override;

private:
  std::uint32_t m_count;
};
