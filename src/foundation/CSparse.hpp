#pragma once

// CSparse proper. cs.h defines macros such as `cs`, `css`, `csn` and `csd`: include this header
// only from .cpp files, never from a public header.
#include <suitesparse/cs.h>

#include "foundation/CsSparseFwd.hpp"

typedef cs_di cs_sparse;
