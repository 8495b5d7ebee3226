#pragma once
// Bridges the SUNDIALS 6.x and 7.x differences the benchmark meets: the context constructor.
// Values are always sunrealtype.

#include <sundials/sundials_config.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_types.h>

inline int createSundialsContext(SUNContext* context)
{
#if SUNDIALS_VERSION_MAJOR >= 7
  return SUNContext_Create(SUN_COMM_NULL, context);
#else
  return SUNContext_Create(nullptr, context);
#endif
}
