#pragma once

#include "optimizers/OptimizerOptions.hpp"

// The SNOPT option names and the kinds of value each accepts.
class SNOPTOptions : public OptimizerOptions
{
public:
  SNOPTOptions();
};
