#pragma once

#include "model/InputException.hpp"

#include <string>

// An enumeration value that has no name in a JSON document (when writing), or a name in a JSON
// document that belongs to no member (when reading).
class EnumException : public InputException
{
public:
  EnumException(std::string value, std::string enumName)
      : InputException(value + " is no member of enum " + enumName)
  {
  }
};
