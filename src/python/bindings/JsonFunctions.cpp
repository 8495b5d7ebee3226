#include "python/bindings/JsonFunctions.hpp"

#include <string>

#include "python/bindings/RecordBinding.hpp"
#include "python/json_readers/JsonReaders.hpp"
#include "reporting/InputJsonDocument.hpp"
#include "reporting/OutputJsonDocument.hpp"

namespace nb = nanobind;

void ruvopy::bindJsonFunctions(nb::module_& m)
{
  // Every argument is positional. The records read are moved into the new Python objects.
  m.def("getInputFromJson", [](const std::string& path) { return convertUserInputFromXmlJson(path); });
  m.def("getOutputFromJson", [](const std::string& path) {
    UserOutput::Output output;
    convertUserOutputFromXmlJson(path, output);
    return output;
  });
  // The writers take path and record by value: the Python objects are never changed. A path that
  // cannot be written raises.
  m.def("convertInputToJson", [](const std::string& path, const UserInput::Input& input) {
    convertUserInputToXmlJson(path, input);
  });
  m.def("convertOutputToJson", [](const std::string& path, const UserOutput::Output& output) {
    convertUserOutputToXmlJson(path, output);
  });
}
