#pragma once

#include <cstddef>

// Calls into Fortran solver libraries pass every argument by address; each character argument
// adds its length, by value and of this type, at the end of the argument list.
using FortranCharLength = std::size_t;
