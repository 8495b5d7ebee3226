#pragma once

#include <nanobind/nanobind.h>

namespace ruvopy
{
// getInputFromJson, getOutputFromJson, convertInputToJson and convertOutputToJson.
void bindJsonFunctions(nanobind::module_& m);
} // namespace ruvopy
