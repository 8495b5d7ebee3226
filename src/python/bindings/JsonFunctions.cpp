#include "python/bindings/JsonFunctions.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "python/bindings/RecordBinding.hpp"
#include "reporting/InputJsonDocument.hpp"
#include "reporting/OutputJsonDocument.hpp"

namespace nb = nanobind;

void ruvopy::bindJsonFunctions(nb::module_& m)
{
  // The writers take path and record by value: the Python objects are never changed. A path that
  // cannot be written raises.
  m.def("convertInputToJson", [](const std::string& path, const UserInput::Input& input) {
    convertUserInputToXmlJson(path, input);
  });
  m.def("convertOutputToJson", [](const std::string& path, const UserOutput::Output& output) {
    convertUserOutputToXmlJson(path, output);
  });
}
