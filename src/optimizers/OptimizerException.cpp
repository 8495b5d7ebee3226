/*
 * Builds the full message in the base class constructor, so what() only returns a pointer into the
 * exception object, which stays valid as long as that object lives and is not assigned to.
 */
#include "optimizers/OptimizerException.hpp"

OptimizerException::OptimizerException(std::string const& text) : m_message("OptimizerException: " + text) {}

OptimizerException::~OptimizerException() = default;

const char* OptimizerException::what() const noexcept { return m_message.c_str(); }

NonExistingFileException::NonExistingFileException(std::string const& fileName)
    : OptimizerException("A file named " + fileName + " does not exist.")
{
}

NoJacobianForSNOPTException::NoJacobianForSNOPTException()
    : OptimizerException("Defined constraints do not have parameters with sensitivity information on that timepoint. "
                         "To fix this, set senstype of parameters from NO to FRACTIONAL")
{
}
