/*
 * Builds the prefixed text once in the base constructor and keeps it, so the pointer from what()
 * stays valid while the exception object lives.
 */
#include "parameterization/MetaDataException.hpp"

MetaDataException::MetaDataException(std::string const& text) : m_message("MetaDataException: " + text) {}

const char* MetaDataException::what() const noexcept { return m_message.c_str(); }

MissingOutputException::MissingOutputException()
    : MetaDataException("output fields had fewer entries than expected.")
{
}

InitialSectionException::InitialSectionException(std::string const& text) : MetaDataException(text) {}
