/*
 * Defines the grid record's default constructor out of line; member initializers supply the
 * values.
 */
#include "records/FactoryInput.hpp"

namespace FactoryInput
{

ParameterizationGridInput::ParameterizationGridInput() = default;

} // namespace FactoryInput
