/*
 * Defines the optimizer metadata's default constructor out of line; member initializers apply.
 */
#include "records/ProblemInput.hpp"

namespace FactoryInput
{

OptimizerMetaDataInput::OptimizerMetaDataInput() = default;

} // namespace FactoryInput
