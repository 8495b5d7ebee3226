#pragma once
// Bridges the SUNDIALS 6.x and 7.x interfaces. The one difference the integrators meet is the
// context constructor: 7 takes a communicator of type SUNComm (MPI_COMM_NULL in builds with MPI,
// whose headers then include <mpi.h>), 6 a void pointer. Both name values sunrealtype, flags
// sunbooleantype and sizes sunindextype, which is all the code uses.

#include <sundials/sundials_config.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_types.h>

#if SUNDIALS_VERSION_MAJOR < 6
#error "SUNDIALS 6 or newer is required"
#endif

// A context without a communicator; returns 0 on success.
inline int createSundialsContext(SUNContext* context)
{
#if SUNDIALS_VERSION_MAJOR >= 7
  return SUNContext_Create(SUN_COMM_NULL, context);
#else
  return SUNContext_Create(nullptr, context);
#endif
}
